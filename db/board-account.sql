-- The room board's account (intercom-board): SELECT on the three tables it
-- reads and nothing else. It cannot write anything, and it cannot read
-- usuario, where the e-mail addresses, CPF and mobile numbers are. Running it
-- again resets the password and takes back anything granted since.
--
-- Expects the same four user variables as db/account.sql:
--   @intercom_user, @intercom_host, @intercom_password, @intercom_database
-- scripts/create-account.sh --board sets them; from an administrator's own
-- session (sudo mariadb), SET them and SOURCE /usr/share/intercom/board-account.sql.

SET @intercom_account =
  CONCAT(QUOTE(@intercom_user), '@', QUOTE(@intercom_host));
-- A table's grant names its database literally (no wildcards), so only the
-- backquote needs escaping.
SET @intercom_table_database =
  CONCAT('`', REPLACE(@intercom_database, '`', '``'), '`');

EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', @intercom_account);
EXECUTE IMMEDIATE CONCAT('ALTER USER ', @intercom_account,
                         ' IDENTIFIED BY ', QUOTE(@intercom_password));
EXECUTE IMMEDIATE CONCAT('REVOKE ALL PRIVILEGES, GRANT OPTION FROM ',
                         @intercom_account);
EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON ', @intercom_table_database,
                         '.sala TO ', @intercom_account);
EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON ', @intercom_table_database,
                         '.sala_saida TO ', @intercom_account);
EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON ', @intercom_table_database,
                         '.sala_historico TO ', @intercom_account);

SET @intercom_password = NULL;
