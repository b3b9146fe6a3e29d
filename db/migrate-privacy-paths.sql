-- Adds the privacy paths (intercom-privacy, doc/privacy.md) to a database
-- made before them: the path's table privacidade_caminho, the record of
-- erasures and retention runs privacidade_registro, and, where the database
-- has the room's history or the musters, their guards as in db/schema.sql:
-- a change or removal refused to everyone unless it comes through the privacy
-- procedures. Run it after the other migrations (the file names sort so),
-- and again after any of them that adds the history or the musters later;
-- then run db/privacy-account.sql (scripts/create-account.sh --privacy),
-- which makes the procedures. Safe to run again.
--
--   mariadb meubanco < db/migrate-privacy-paths.sql

CREATE TABLE IF NOT EXISTS privacidade_caminho (
  aberto TINYINT NOT NULL,
  PRIMARY KEY (aberto)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE TRIGGER IF NOT EXISTS privacidade_caminho_fechado
  BEFORE INSERT ON privacidade_caminho FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'privacidade_caminho opens inside the privacy procedures only';

-- What the privacy paths did: one row per erasure of a person (apagamento)
-- and per retention run that changed anything (retencao): when (the
-- server's UTC time), which database account ran it, the reason given, the
-- person's id only when the site kept the ids, and how many rows of each
-- table changed, as a JSON object. Never the erased data. Written only
-- through the privacy paths, and append-only.
CREATE TABLE IF NOT EXISTS privacidade_registro (
  evento BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  tipo   ENUM('apagamento', 'retencao') NOT NULL,
  em_utc DATETIME(6) NOT NULL,
  conta  VARCHAR(400) NOT NULL,
  motivo VARCHAR(500) NULL,
  id     INT NULL,
  linhas VARCHAR(2000) NOT NULL,
  PRIMARY KEY (evento)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
EXECUTE IMMEDIATE 'CREATE TRIGGER IF NOT EXISTS privacidade_registro_pelos_caminhos
  BEFORE INSERT ON privacidade_registro FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''privacidade_registro is written by the privacy paths only'';
  END IF;
END';
CREATE TRIGGER IF NOT EXISTS privacidade_registro_sem_alteracao
  BEFORE UPDATE ON privacidade_registro FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'privacidade_registro is append-only';
CREATE TRIGGER IF NOT EXISTS privacidade_registro_sem_remocao
  BEFORE DELETE ON privacidade_registro FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'privacidade_registro is append-only';

-- The guards replaced where their tables are; DO 0 where they are not.
-- CREATE OR REPLACE swaps a trigger in one step: no moment without a guard.
SET @intercom_history = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sala_historico');
SET @intercom_musters = EXISTS (SELECT 1 FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'chamada_evento');
EXECUTE IMMEDIATE IF(@intercom_history, 'CREATE OR REPLACE TRIGGER sala_historico_sem_alteracao
  BEFORE UPDATE ON sala_historico FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho)
     OR NOT (NEW.evento <=> OLD.evento AND NEW.registro <=> OLD.registro
             AND NEW.tipo <=> OLD.tipo AND NEW.hora <=> OLD.hora
             AND NEW.em_utc <=> OLD.em_utc) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''sala_historico is append-only'';
  END IF;
END',
  'DO 0');
EXECUTE IMMEDIATE IF(@intercom_history, 'CREATE OR REPLACE TRIGGER sala_historico_sem_remocao
  BEFORE DELETE ON sala_historico FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''sala_historico is append-only'';
  END IF;
END',
  'DO 0');
EXECUTE IMMEDIATE IF(@intercom_musters, 'CREATE OR REPLACE TRIGGER chamada_evento_sem_alteracao
  BEFORE UPDATE ON chamada_evento FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho)
     OR NOT (NEW.evento <=> OLD.evento AND NEW.chave <=> OLD.chave
             AND NEW.linha <=> OLD.linha AND NEW.chamada <=> OLD.chamada
             AND NEW.passo <=> OLD.passo AND NEW.tipo <=> OLD.tipo
             AND NEW.pessoa <=> OLD.pessoa AND NEW.desde_utc <=> OLD.desde_utc
             AND NEW.situacao <=> OLD.situacao
             AND NEW.modalidade <=> OLD.modalidade
             AND NEW.lista_em_utc <=> OLD.lista_em_utc
             AND NEW.em_utc <=> OLD.em_utc
             AND NEW.registrado_em_utc <=> OLD.registrado_em_utc) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''chamada_evento is append-only'';
  END IF;
END',
  'DO 0');
EXECUTE IMMEDIATE IF(@intercom_musters, 'CREATE OR REPLACE TRIGGER chamada_evento_sem_remocao
  BEFORE DELETE ON chamada_evento FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''chamada_evento is append-only'';
  END IF;
END',
  'DO 0');
SET @intercom_history = NULL, @intercom_musters = NULL;
