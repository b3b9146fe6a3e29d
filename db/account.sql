-- The console's own account: what its operations need and nothing more.
-- It reads and writes usuario (SELECT, INSERT, UPDATE: it adds and changes
-- people, never removes one), sala (SELECT, INSERT, DELETE: an entry, and
-- its removal when the person leaves) and sala_saida (SELECT, INSERT: the
-- exits). Nothing on any other table: the history (sala_historico) is
-- filled by triggers, which run with their definer's rights, and the
-- musters (chamada_evento) are the board's. It cannot create, change or
-- drop a table, nor reach another database. Running it again resets the
-- password and takes back anything granted since.
--
-- Each table is granted only where the database has it (a grant on a table
-- that is not there is refused): make the schema first (db/schema.sql, or
-- the site's three tables), then this; run it again should a table come
-- later.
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
-- A table's grant names its database literally (no wildcards), so only the
-- backquote needs escaping.
SET @intercom_table_database =
  CONCAT('`', REPLACE(@intercom_database, '`', '``'), '`');

EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', @intercom_account);
EXECUTE IMMEDIATE CONCAT('ALTER USER ', @intercom_account,
                         ' IDENTIFIED BY ', QUOTE(@intercom_password));
-- Also what an older version of this file granted on the whole database.
EXECUTE IMMEDIATE CONCAT('REVOKE ALL PRIVILEGES, GRANT OPTION FROM ',
                         @intercom_account);

-- Plain statements, no compound block, so that the mariadb client, SOURCE
-- and a client library all run it alike.
SET @intercom_table = 'usuario', @intercom_rights = 'SELECT, INSERT, UPDATE';
SET @intercom_present = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = @intercom_database AND TABLE_NAME = @intercom_table);
EXECUTE IMMEDIATE IF(@intercom_present,
  CONCAT('GRANT ', @intercom_rights, ' ON ', @intercom_table_database, '.',
         @intercom_table, ' TO ', @intercom_account),
  'DO 0');
SET @intercom_table = 'sala', @intercom_rights = 'SELECT, INSERT, DELETE';
SET @intercom_present = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = @intercom_database AND TABLE_NAME = @intercom_table);
EXECUTE IMMEDIATE IF(@intercom_present,
  CONCAT('GRANT ', @intercom_rights, ' ON ', @intercom_table_database, '.',
         @intercom_table, ' TO ', @intercom_account),
  'DO 0');
SET @intercom_table = 'sala_saida', @intercom_rights = 'SELECT, INSERT';
SET @intercom_present = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = @intercom_database AND TABLE_NAME = @intercom_table);
EXECUTE IMMEDIATE IF(@intercom_present,
  CONCAT('GRANT ', @intercom_rights, ' ON ', @intercom_table_database, '.',
         @intercom_table, ' TO ', @intercom_account),
  'DO 0');

SET @intercom_password = NULL, @intercom_table = NULL, @intercom_rights = NULL,
    @intercom_present = NULL;
