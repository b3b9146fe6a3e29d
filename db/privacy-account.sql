-- The privacy account (intercom-privacy, doc/privacy.md) and its two paths.
--
-- The paths are two procedures, made here in the console's database with
-- SQL SECURITY DEFINER: they run with the rights of the administrator who
-- runs this file, and the account may EXECUTE them and do nothing else.
--   privacidade_apagar(id, reason, keep_ids)  one person's erasure
--   privacidade_reter(history_days, musters_days, addresses_days, anonymise)
--                                              the retention run
-- Each opens the guards of the history and the musters (db/schema.sql,
-- privacidade_caminho) for its own transaction only, makes its changes,
-- writes its record in privacidade_registro where the database has it, and
-- closes them again, whatever happened. They find the database's layout as
-- they run: on the bare tables they reach usuario, sala and sala_saida.
--
-- With @intercom_privacy_reader = 1 the account is instead the read-only one
-- that `intercom-privacy export` reads through: SELECT on the tables that
-- hold a person's data, where the database has them, and nothing else.
--
-- Running it again resets the password, takes back anything granted since
-- and makes the procedures anew; run it again after a migration and after
-- an upgrade of the package. Expects the same four user variables as
-- db/account.sql:
--   @intercom_user, @intercom_host, @intercom_password, @intercom_database
-- scripts/create-account.sh --privacy (or --privacy-reader) sets them; from
-- an administrator's own session, SET them and
-- SOURCE /usr/share/intercom/privacy-account.sql.
-- Plain statements only (the bodies go whole to the server through EXECUTE
-- IMMEDIATE), so that the mariadb client, SOURCE and a client library all
-- run it alike.

SET @intercom_account =
  CONCAT(QUOTE(@intercom_user), '@', QUOTE(@intercom_host));
SET @intercom_table_database =
  CONCAT('`', REPLACE(@intercom_database, '`', '``'), '`');
SET @intercom_privacy_reader = IFNULL(@intercom_privacy_reader, 0);

EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', @intercom_account);
EXECUTE IMMEDIATE CONCAT('ALTER USER ', @intercom_account,
                         ' IDENTIFIED BY ', QUOTE(@intercom_password));
EXECUTE IMMEDIATE CONCAT('REVOKE ALL PRIVILEGES, GRANT OPTION FROM ',
                         @intercom_account);

-- The reader's SELECT, table by table where the table is there (a grant on
-- a table that does not exist is refused). Plain statements, one per table:
-- no loop outside a compound block.
SET @intercom_grant = IF(@intercom_privacy_reader,
  CONCAT('GRANT SELECT ON ', @intercom_table_database, '.%s TO ', @intercom_account),
  NULL);
SET @intercom_statement = (SELECT REPLACE(@intercom_grant, '%s', TABLE_NAME)
  FROM information_schema.TABLES WHERE TABLE_SCHEMA = @intercom_database
  AND TABLE_NAME = 'usuario');
EXECUTE IMMEDIATE IFNULL(@intercom_statement, 'DO 0');
SET @intercom_statement = (SELECT REPLACE(@intercom_grant, '%s', TABLE_NAME)
  FROM information_schema.TABLES WHERE TABLE_SCHEMA = @intercom_database
  AND TABLE_NAME = 'sala');
EXECUTE IMMEDIATE IFNULL(@intercom_statement, 'DO 0');
SET @intercom_statement = (SELECT REPLACE(@intercom_grant, '%s', TABLE_NAME)
  FROM information_schema.TABLES WHERE TABLE_SCHEMA = @intercom_database
  AND TABLE_NAME = 'sala_saida');
EXECUTE IMMEDIATE IFNULL(@intercom_statement, 'DO 0');
SET @intercom_statement = (SELECT REPLACE(@intercom_grant, '%s', TABLE_NAME)
  FROM information_schema.TABLES WHERE TABLE_SCHEMA = @intercom_database
  AND TABLE_NAME = 'sala_historico');
EXECUTE IMMEDIATE IFNULL(@intercom_statement, 'DO 0');
SET @intercom_statement = (SELECT REPLACE(@intercom_grant, '%s', TABLE_NAME)
  FROM information_schema.TABLES WHERE TABLE_SCHEMA = @intercom_database
  AND TABLE_NAME = 'chamada_evento');
EXECUTE IMMEDIATE IFNULL(@intercom_statement, 'DO 0');
SET @intercom_statement = (SELECT REPLACE(@intercom_grant, '%s', TABLE_NAME)
  FROM information_schema.TABLES WHERE TABLE_SCHEMA = @intercom_database
  AND TABLE_NAME = 'privacidade_registro');
EXECUTE IMMEDIATE IFNULL(@intercom_statement, 'DO 0');

-- What both procedures check first: a table the database has must be one
-- they can reach. Guards made before the privacy paths refuse them too; the
-- procedure then says which migration opens them, before it changes
-- anything. Kept in a variable: the same text goes into both bodies.
SET @intercom_guards_check = '
  IF EXISTS (SELECT 1 FROM information_schema.TRIGGERS
             WHERE TRIGGER_SCHEMA = DATABASE()
               AND EVENT_OBJECT_TABLE IN (''sala_historico'', ''chamada_evento'')
               AND ACTION_TIMING = ''BEFORE''
               AND EVENT_MANIPULATION IN (''UPDATE'', ''DELETE'')
               AND ACTION_STATEMENT NOT LIKE ''%privacidade_caminho%'') THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT =
      ''the guards of the history or of the musters predate the privacy paths: run db/migrate-privacy-paths.sql'';
  END IF;
  SELECT COUNT(*) > 0 INTO v_historico FROM information_schema.TABLES
    WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ''sala_historico'';
  SELECT COUNT(*) > 0 INTO v_chamadas FROM information_schema.TABLES
    WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ''chamada_evento'';
  SELECT COUNT(*) > 0 INTO v_registro FROM information_schema.TABLES
    WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ''privacidade_registro'';
  IF (v_historico OR v_chamadas OR v_registro) AND NOT EXISTS (
      SELECT 1 FROM information_schema.TABLES
      WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ''privacidade_caminho'') THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT =
      ''this database has no privacy paths yet: run db/migrate-privacy-paths.sql'';
  END IF;';

-- Opening and closing the path: a temporary table that hides the empty
-- privacidade_caminho for this session only (db/schema.sql says why).
SET @intercom_path_open = '
  CREATE TEMPORARY TABLE privacidade_caminho (aberto TINYINT NOT NULL PRIMARY KEY);
  INSERT INTO privacidade_caminho VALUES (1);';
SET @intercom_path_close = '
  DROP TEMPORARY TABLE IF EXISTS privacidade_caminho;
  DROP TEMPORARY TABLE IF EXISTS privacidade_nomes;
  DROP TEMPORARY TABLE IF EXISTS privacidade_pares;
  DROP TEMPORARY TABLE IF EXISTS privacidade_chamadas;';
-- On any error: nothing of the transaction stays, the path is closed, and
-- the error goes to the caller as it was.
SET @intercom_on_error = CONCAT('
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN
    ROLLBACK;', @intercom_path_close, '
    RESIGNAL;
  END;');

-- One person's erasure. Their name becomes the neutral text wherever it is
-- (the account, the room, the exits, the history, the musters' roster and
-- the people added at the assembly point under one of their names); their
-- e-mail address, CPF and mobile go with the account (the row is deleted,
-- or, keeping the ids, emptied); their id becomes NULL unless the ids are
-- kept. Times, kinds and counts stay. A reason that holds any of the
-- person's data is refused, so the record never holds it. Answers the rows
-- changed per table (NULL: the database has no such table) and the record's
-- number, then the names it replaced (for the board's journal).
SET @intercom_erase = CONCAT('CREATE OR REPLACE DEFINER = CURRENT_USER PROCEDURE ',
  @intercom_table_database, '.privacidade_apagar(
    IN p_id INT, IN p_motivo VARCHAR(500), IN p_manter_id BOOLEAN)
  MODIFIES SQL DATA SQL SECURITY DEFINER
  COMMENT ''intercom-privacy erase: one person''''s erasure''
BEGIN
  DECLARE v_neutro VARCHAR(255) DEFAULT ''Pessoa removida'';
  DECLARE v_historico, v_chamadas, v_registro BOOLEAN DEFAULT FALSE;
  DECLARE n_usuario, n_sala, n_saidas INT DEFAULT 0;
  DECLARE n_historico, n_chamadas INT DEFAULT NULL;
  DECLARE v_evento BIGINT UNSIGNED DEFAULT NULL;
  DECLARE v_aviso VARCHAR(300);', @intercom_on_error, '
  IF p_id IS NULL OR p_motivo IS NULL OR TRIM(p_motivo) = '''' THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''an erasure needs an id and a reason'';
  END IF;', @intercom_guards_check, '
  IF NOT IFNULL(p_manter_id, FALSE) AND EXISTS (SELECT 1 FROM sala WHERE id = p_id) THEN
    SET v_aviso = CONCAT(''person '', p_id, '' is in the room now: remove them from the room first (item 10), or keep the ids'');
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = v_aviso;
  END IF;
  CREATE TEMPORARY TABLE privacidade_nomes (nome VARCHAR(255) NOT NULL PRIMARY KEY)
    DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
  INSERT IGNORE INTO privacidade_nomes SELECT nome FROM usuario WHERE id = p_id AND nome IS NOT NULL;
  INSERT IGNORE INTO privacidade_nomes SELECT usuario FROM sala WHERE id = p_id AND usuario IS NOT NULL;
  INSERT IGNORE INTO privacidade_nomes SELECT usuario FROM sala_saida WHERE id = p_id AND usuario IS NOT NULL;
  IF v_historico THEN
    INSERT IGNORE INTO privacidade_nomes SELECT usuario FROM sala_historico WHERE id = p_id AND usuario IS NOT NULL;
  END IF;
  IF v_chamadas THEN
    INSERT IGNORE INTO privacidade_nomes SELECT nome FROM chamada_evento
      WHERE tipo = ''pessoa'' AND id = p_id AND nome IS NOT NULL;
  END IF;
  DELETE FROM privacidade_nomes WHERE nome = v_neutro OR nome = '''';
  IF EXISTS (SELECT 1 FROM privacidade_nomes
             WHERE CHAR_LENGTH(nome) >= 3 AND LOCATE(LOWER(nome), LOWER(p_motivo)) > 0)
     OR EXISTS (SELECT 1 FROM usuario u WHERE u.id = p_id AND (
          (CHAR_LENGTH(u.email) >= 3 AND LOCATE(LOWER(u.email), LOWER(p_motivo)) > 0)
       OR (CHAR_LENGTH(u.CPF) >= 3 AND LOCATE(u.CPF, p_motivo) > 0)
       OR (CHAR_LENGTH(u.celular) >= 3 AND LOCATE(u.celular, p_motivo) > 0))) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT =
      ''the reason holds data of the person erased, which the record must never keep: write it without them'';
  END IF;
  START TRANSACTION;', @intercom_path_open, '
  IF p_manter_id THEN
    UPDATE usuario SET nome = v_neutro, email = NULL, CPF = NULL, celular = NULL WHERE id = p_id;
  ELSE
    DELETE FROM usuario WHERE id = p_id;
  END IF;
  SET n_usuario = ROW_COUNT();
  UPDATE sala SET usuario = v_neutro, id = IF(p_manter_id, id, NULL) WHERE id = p_id;
  SET n_sala = ROW_COUNT();
  UPDATE sala_saida SET usuario = v_neutro, id = IF(p_manter_id, id, NULL) WHERE id = p_id;
  SET n_saidas = ROW_COUNT();
  IF v_historico THEN
    UPDATE sala_historico SET usuario = v_neutro, id = IF(p_manter_id, id, NULL) WHERE id = p_id;
    SET n_historico = ROW_COUNT();
  END IF;
  IF v_chamadas THEN
    UPDATE chamada_evento SET nome = v_neutro, id = IF(p_manter_id, id, NULL)
      WHERE tipo = ''pessoa'' AND id = p_id;
    SET n_chamadas = ROW_COUNT();
    UPDATE chamada_evento SET nome = v_neutro
      WHERE tipo = ''adicao'' AND nome IN (SELECT nome FROM privacidade_nomes);
    SET n_chamadas = n_chamadas + ROW_COUNT();
  END IF;
  IF v_registro AND n_usuario + n_sala + n_saidas + IFNULL(n_historico, 0) + IFNULL(n_chamadas, 0) > 0 THEN
    INSERT INTO privacidade_registro (tipo, em_utc, conta, motivo, id, linhas)
      VALUES (''apagamento'', UTC_TIMESTAMP(6), USER(), p_motivo, IF(p_manter_id, p_id, NULL),
              JSON_OBJECT(''usuario'', n_usuario + 0, ''sala'', n_sala + 0,
                          ''sala_saida'', n_saidas + 0, ''sala_historico'', n_historico + 0,
                          ''chamada_evento'', n_chamadas + 0));
    SET v_evento = LAST_INSERT_ID();
  END IF;
  COMMIT;
  DROP TEMPORARY TABLE privacidade_caminho;
  SELECT n_usuario, n_sala, n_saidas, n_historico, n_chamadas, IF(v_registro, IFNULL(v_evento, 0), NULL);
  SELECT nome FROM privacidade_nomes ORDER BY nome;
  DROP TEMPORARY TABLE privacidade_nomes;
END');

-- The retention run: what is older than each period given (in days; NULL
-- keeps everything of its kind) is removed, or with p_anonimizar kept without
-- the person (the neutral name, no id). The history loses the exits, and the
-- entries together with their removal when both are older than the period:
-- an entry still open at the period's start stays, so the room at any
-- instant inside the period reads as before. The exits list (sala_saida)
-- loses the rows inserted before the period; rows of unknown time (inserted
-- before the column existed) cannot be dated and stay. A muster goes
-- whole once closed before its period; an open one stays. The marshals'
-- addresses older than theirs are emptied. Answers the rows (and musters)
-- changed, what stayed for want of a time or because still open, the cut
-- instants and the record's number.
SET @intercom_retain = CONCAT('CREATE OR REPLACE DEFINER = CURRENT_USER PROCEDURE ',
  @intercom_table_database, '.privacidade_reter(
    IN p_historico INT, IN p_chamadas INT, IN p_enderecos INT, IN p_anonimizar BOOLEAN)
  MODIFIES SQL DATA SQL SECURITY DEFINER
  COMMENT ''intercom-privacy retain: the retention run''
BEGIN
  DECLARE v_neutro VARCHAR(255) DEFAULT ''Pessoa removida'';
  DECLARE v_historico, v_chamadas, v_registro, v_saida_hora BOOLEAN DEFAULT FALSE;
  DECLARE v_agora DATETIME(6) DEFAULT UTC_TIMESTAMP(6);
  DECLARE c_historico, c_chamadas, c_enderecos DATETIME(6) DEFAULT NULL;
  DECLARE n_historico, n_saidas, n_sem_hora, n_chamadas, n_linhas, n_abertas, n_enderecos INT DEFAULT NULL;
  DECLARE v_evento BIGINT UNSIGNED DEFAULT NULL;', @intercom_on_error, '
  IF p_historico < 0 OR p_chamadas < 0 OR p_enderecos < 0 THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''a period is a number of days, 0 or more'';
  END IF;', @intercom_guards_check, '
  SELECT COUNT(*) > 0 INTO v_saida_hora FROM information_schema.COLUMNS
    WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ''sala_saida''
      AND COLUMN_NAME = ''registrado_em_utc'';
  SET c_historico = v_agora - INTERVAL p_historico DAY,
      c_chamadas = v_agora - INTERVAL p_chamadas DAY,
      c_enderecos = v_agora - INTERVAL p_enderecos DAY;
  START TRANSACTION;', @intercom_path_open, '
  IF c_historico IS NOT NULL AND v_historico THEN
    CREATE TEMPORARY TABLE privacidade_pares (registro BIGINT UNSIGNED NOT NULL PRIMARY KEY)
      SELECT r.registro FROM sala_historico r
      WHERE r.tipo = ''remocao'' AND r.em_utc < c_historico
        AND NOT EXISTS (SELECT 1 FROM sala_historico e WHERE e.registro = r.registro
                        AND e.tipo = ''entrada'' AND e.em_utc >= c_historico)
      GROUP BY r.registro;
    IF p_anonimizar THEN
      UPDATE sala_historico SET usuario = v_neutro, id = NULL
        WHERE em_utc < c_historico
          AND (tipo = ''saida'' OR registro IN (SELECT registro FROM privacidade_pares))
          AND NOT (usuario <=> v_neutro AND id IS NULL);
    ELSE
      DELETE FROM sala_historico
        WHERE em_utc < c_historico
          AND (tipo = ''saida'' OR registro IN (SELECT registro FROM privacidade_pares));
    END IF;
    SET n_historico = ROW_COUNT();
  END IF;
  IF c_historico IS NOT NULL AND v_saida_hora THEN
    IF p_anonimizar THEN
      UPDATE sala_saida SET usuario = v_neutro, id = NULL
        WHERE registrado_em_utc < c_historico AND NOT (usuario <=> v_neutro AND id IS NULL);
    ELSE
      DELETE FROM sala_saida WHERE registrado_em_utc < c_historico;
    END IF;
    SET n_saidas = ROW_COUNT();
    SELECT COUNT(*) INTO n_sem_hora FROM sala_saida WHERE registrado_em_utc IS NULL;
  END IF;
  IF c_chamadas IS NOT NULL AND v_chamadas THEN
    CREATE TEMPORARY TABLE privacidade_chamadas (chamada BIGINT UNSIGNED NOT NULL PRIMARY KEY)
      SELECT chamada FROM chamada_evento
      WHERE tipo = ''encerramento'' AND em_utc < c_chamadas GROUP BY chamada;
    IF p_anonimizar THEN
      SELECT COUNT(DISTINCT chamada) INTO n_chamadas FROM chamada_evento
        WHERE chamada IN (SELECT chamada FROM privacidade_chamadas)
          AND NOT ((nome IS NULL OR nome = v_neutro) AND id IS NULL AND por = v_neutro
                   AND endereco = '''' AND nota IS NULL);
      UPDATE chamada_evento SET nome = IF(nome IS NULL, NULL, v_neutro), id = NULL,
          por = v_neutro, endereco = '''', nota = NULL
        WHERE chamada IN (SELECT chamada FROM privacidade_chamadas)
          AND NOT ((nome IS NULL OR nome = v_neutro) AND id IS NULL AND por = v_neutro
                   AND endereco = '''' AND nota IS NULL);
    ELSE
      SELECT COUNT(*) INTO n_chamadas FROM privacidade_chamadas;
      DELETE FROM chamada_evento WHERE chamada IN (SELECT chamada FROM privacidade_chamadas);
    END IF;
    SET n_linhas = ROW_COUNT();
    SELECT COUNT(*) INTO n_abertas FROM chamada_evento s
      WHERE s.tipo = ''inicio'' AND s.em_utc < c_chamadas
        AND NOT EXISTS (SELECT 1 FROM chamada_evento c
                        WHERE c.chamada = s.chamada AND c.tipo = ''encerramento'');
  END IF;
  IF c_enderecos IS NOT NULL AND v_chamadas THEN
    UPDATE chamada_evento SET endereco = '''' WHERE em_utc < c_enderecos AND endereco <> '''';
    SET n_enderecos = ROW_COUNT();
  END IF;
  IF v_registro AND IFNULL(n_historico, 0) + IFNULL(n_saidas, 0) + IFNULL(n_linhas, 0)
                    + IFNULL(n_enderecos, 0) > 0 THEN
    INSERT INTO privacidade_registro (tipo, em_utc, conta, motivo, id, linhas)
      VALUES (''retencao'', v_agora, USER(),
              CONCAT(IF(p_anonimizar, ''anonymise'', ''delete''),
                     '': history '', IFNULL(CONCAT(p_historico, '' days''), ''kept''),
                     '', musters '', IFNULL(CONCAT(p_chamadas, '' days''), ''kept''),
                     '', addresses '', IFNULL(CONCAT(p_enderecos, '' days''), ''kept'')),
              NULL,
              JSON_OBJECT(''sala_historico'', n_historico + 0, ''sala_saida'', n_saidas + 0,
                          ''chamadas'', n_chamadas + 0, ''chamada_evento'', n_linhas + 0,
                          ''enderecos'', n_enderecos + 0));
    SET v_evento = LAST_INSERT_ID();
  END IF;
  COMMIT;', @intercom_path_close, '
  SELECT n_historico, n_saidas, n_sem_hora, n_chamadas, n_linhas, n_abertas, n_enderecos,
         IF(v_registro, IFNULL(v_evento, 0), NULL), v_historico, v_saida_hora, v_chamadas,
         c_historico, c_chamadas, c_enderecos;
END');

-- The maintainer makes the procedures and may run them; the reader neither.
EXECUTE IMMEDIATE IF(@intercom_privacy_reader, 'DO 0', @intercom_erase);
EXECUTE IMMEDIATE IF(@intercom_privacy_reader, 'DO 0', @intercom_retain);
EXECUTE IMMEDIATE IF(@intercom_privacy_reader, 'DO 0',
  CONCAT('GRANT EXECUTE ON PROCEDURE ', @intercom_table_database,
         '.privacidade_apagar TO ', @intercom_account));
EXECUTE IMMEDIATE IF(@intercom_privacy_reader, 'DO 0',
  CONCAT('GRANT EXECUTE ON PROCEDURE ', @intercom_table_database,
         '.privacidade_reter TO ', @intercom_account));

SET @intercom_password = NULL, @intercom_privacy_reader = NULL,
    @intercom_statement = NULL,
    @intercom_grant = NULL,
    @intercom_guards_check = NULL, @intercom_path_open = NULL,
    @intercom_path_close = NULL, @intercom_on_error = NULL,
    @intercom_erase = NULL, @intercom_retain = NULL;
