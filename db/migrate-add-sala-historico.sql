-- Adds the room's history (sala_historico and the triggers that fill it, as
-- in db/schema.sql) to a database made before it. Safe to run again: what
-- exists is left alone. Nothing before the migration is known: the people in
-- the room when it runs get one entrada each, at their insert time when sala
-- has it and at the migration's time otherwise; earlier entries, removals and
-- exits are not in the history.
--
--   mariadb meubanco < db/migrate-add-sala-historico.sql

CREATE TABLE IF NOT EXISTS sala_historico (
  evento   BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  registro BIGINT UNSIGNED NOT NULL,
  id       INT,
  usuario  VARCHAR(255),
  hora     INT,
  tipo     ENUM('entrada', 'remocao', 'saida') NOT NULL,
  em_utc   DATETIME(6) NOT NULL,
  PRIMARY KEY (evento),
  INDEX sala_historico_por_registro (registro, tipo),
  INDEX sala_historico_por_hora (em_utc)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Before the triggers: a row inserted meanwhile gets its entrada from the
-- trigger, and this statement skips it.
INSERT INTO sala_historico (registro, id, usuario, hora, tipo, em_utc)
  SELECT s.registro, s.id, s.usuario, s.hora_entrada, 'entrada',
         COALESCE(s.registrado_em_utc, UTC_TIMESTAMP(6))
  FROM sala s
  WHERE NOT EXISTS (SELECT 1 FROM sala_historico h
                    WHERE h.registro = s.registro AND h.tipo = 'entrada')
  ORDER BY s.registro;

CREATE TRIGGER IF NOT EXISTS sala_historico_entrada AFTER INSERT ON sala
  FOR EACH ROW INSERT INTO sala_historico (registro, id, usuario, hora, tipo, em_utc)
  VALUES (NEW.registro, NEW.id, NEW.usuario, NEW.hora_entrada, 'entrada',
          COALESCE(NEW.registrado_em_utc, UTC_TIMESTAMP(6)));
CREATE TRIGGER IF NOT EXISTS sala_historico_remocao AFTER DELETE ON sala
  FOR EACH ROW INSERT INTO sala_historico (registro, id, usuario, hora, tipo, em_utc)
  VALUES (OLD.registro, OLD.id, OLD.usuario, OLD.hora_entrada, 'remocao',
          UTC_TIMESTAMP(6));
CREATE TRIGGER IF NOT EXISTS sala_historico_saida AFTER INSERT ON sala_saida
  FOR EACH ROW INSERT INTO sala_historico (registro, id, usuario, hora, tipo, em_utc)
  VALUES (NEW.registro, NEW.id, NEW.usuario, NEW.horario_saida, 'saida',
          COALESCE(NEW.registrado_em_utc, UTC_TIMESTAMP(6)));
CREATE TRIGGER IF NOT EXISTS sala_historico_sem_alteracao
  BEFORE UPDATE ON sala_historico FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sala_historico is append-only';
CREATE TRIGGER IF NOT EXISTS sala_historico_sem_remocao
  BEFORE DELETE ON sala_historico FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sala_historico is append-only';
