-- The console's own account: only what its operations need, the rows of its
-- database (SELECT, INSERT, UPDATE, DELETE), and nothing that could create,
-- change or drop a table or reach another database. Running it again resets
-- the password and takes back anything granted since.
--
-- Expects four user variables, set before this file runs:
--   @intercom_user, @intercom_host   the account, e.g. 'intercom'@'frontdesk.example'
--   @intercom_password               its password
--   @intercom_database               the console's database
-- scripts/create-account.sh sets them without the password ever being on a
-- command line or in a shell's history; an administrator's own session can
-- set them by hand and then `SOURCE db/account.sql`.

SET @intercom_account =
  CONCAT(QUOTE(@intercom_user), '@', QUOTE(@intercom_host));
-- In a grant, _ and % in a database name match any character; escaped, the
-- grant names this one database only.
SET @intercom_grant_database = CONCAT('`',
  REPLACE(REPLACE(REPLACE(REPLACE(@intercom_database, '\\', '\\\\'),
    '_', '\\_'), '%', '\\%'), '`', '``'), '`');

EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', @intercom_account);
EXECUTE IMMEDIATE CONCAT('ALTER USER ', @intercom_account,
                         ' IDENTIFIED BY ', QUOTE(@intercom_password));
EXECUTE IMMEDIATE CONCAT('REVOKE ALL PRIVILEGES, GRANT OPTION FROM ',
                         @intercom_account);
EXECUTE IMMEDIATE CONCAT('GRANT SELECT, INSERT, UPDATE, DELETE ON ',
                         @intercom_grant_database, '.* TO ', @intercom_account);

SET @intercom_password = NULL;
