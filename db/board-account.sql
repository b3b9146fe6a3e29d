-- The room board's account (intercom-board): SELECT on the tables it reads
-- (sala, sala_saida, and sala_historico where the database has it), SELECT
-- and INSERT on the musters it records (chamada_evento, where the database
-- has it), and nothing else. It cannot write any other table, change or
-- remove a row anywhere, and it cannot read usuario, where the e-mail
-- addresses, CPF and mobile numbers are. Running it again resets the password
-- and takes back anything granted since.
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
-- The history only where it is kept (db/migrate-add-sala-historico.sql): a
-- grant on a table that does not exist is refused. Run this again after
-- that migration. Plain statements, no compound block, so that the mariadb
-- client, SOURCE and a client library all run it alike.
SET @intercom_history = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = @intercom_database AND TABLE_NAME = 'sala_historico');
EXECUTE IMMEDIATE IF(@intercom_history,
  CONCAT('GRANT SELECT ON ', @intercom_table_database, '.sala_historico TO ',
         @intercom_account),
  'DO 0');

-- The musters likewise (db/migrate-add-chamada-evento.sql); their guards
-- refuse UPDATE and DELETE to everyone, so INSERT is all the board may do.
SET @intercom_musters = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = @intercom_database AND TABLE_NAME = 'chamada_evento');
EXECUTE IMMEDIATE IF(@intercom_musters,
  CONCAT('GRANT SELECT, INSERT ON ', @intercom_table_database,
         '.chamada_evento TO ', @intercom_account),
  'DO 0');

SET @intercom_password = NULL, @intercom_history = NULL,
    @intercom_musters = NULL;
