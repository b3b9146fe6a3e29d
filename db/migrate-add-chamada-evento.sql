-- Adds the roll calls (musters) that the room board runs when the alarm
-- sounds (chamada_evento, as in db/schema.sql) to a database made before
-- them. Safe to run again: what exists is left alone. Then run
-- db/board-account.sql again (scripts/create-account.sh --board) so that the
-- board's account may add to it.
--
--   mariadb meubanco < db/migrate-add-chamada-evento.sql

CREATE TABLE IF NOT EXISTS chamada_evento (
  evento            BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  chave             BINARY(16) NOT NULL,
  linha             INT UNSIGNED NOT NULL,
  chamada           BIGINT UNSIGNED NOT NULL,
  passo             INT UNSIGNED NOT NULL,
  tipo              ENUM('inicio', 'pessoa', 'marca', 'adicao', 'encerramento') NOT NULL,
  pessoa            INT UNSIGNED NULL,
  id                INT NULL,
  nome              VARCHAR(255) NULL,
  desde_utc         DATETIME(6) NULL,
  situacao          ENUM('unknown', 'safe', 'help', 'absent') NULL,
  modalidade        ENUM('drill', 'real') NULL,
  nota              VARCHAR(200) NULL,
  lista_em_utc      DATETIME(6) NULL,
  por               VARCHAR(255) NOT NULL,
  endereco          VARCHAR(64) NOT NULL,
  em_utc            DATETIME(6) NOT NULL,
  registrado_em_utc DATETIME(6) NOT NULL DEFAULT UTC_TIMESTAMP(6),
  inicio_de         BIGINT UNSIGNED AS (IF(tipo = 'inicio', chamada, NULL)) PERSISTENT,
  PRIMARY KEY (evento),
  UNIQUE KEY chamada_evento_chave (chave, linha),
  UNIQUE KEY chamada_evento_inicio (inicio_de),
  INDEX chamada_evento_por_chamada (chamada, passo, linha)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TRIGGER IF NOT EXISTS chamada_evento_sem_alteracao
  BEFORE UPDATE ON chamada_evento FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'chamada_evento is append-only';
CREATE TRIGGER IF NOT EXISTS chamada_evento_sem_remocao
  BEFORE DELETE ON chamada_evento FOR EACH ROW
  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'chamada_evento is append-only';
