-- The three tables the console works on. Column order matters: the listings
-- read them with SELECT * and print the first columns by position, so new
-- columns go at the end.
-- utf8mb4 with a binary collation keeps every text exactly as typed.
--
-- Every table has a primary key: a Galera cluster certifies a write by its
-- key, and treats identical key-less rows written on two nodes at once as a
-- conflict.
--
-- chave_escrita: 128 random bits the console chooses for each insert before
-- its first try and sends with every try. When a connection breaks before
-- the answer, the console sends the insert again, on whichever node now takes
-- it; the unique index refuses a second copy, which tells the console that
-- the first was stored. NULL on rows written before the column existed or by
-- anything else than the console. Last and INVISIBLE: SELECT * and an INSERT
-- without a column list see the columns they saw before.

CREATE TABLE IF NOT EXISTS usuario (
  id      INT          NOT NULL,
  nome    VARCHAR(255),
  email   VARCHAR(254),
  CPF     VARCHAR(32),
  celular VARCHAR(32),
  chave_escrita BINARY(16) NULL INVISIBLE,
  PRIMARY KEY (id),
  UNIQUE KEY chave_escrita (chave_escrita)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Who is in the room. A user may be recorded more than once, so the key is a
-- number of the row's own. The typed hour carries no date: the server's own
-- time of the insert, in UTC whatever the node's or session's time zone, tells
-- one day from another; NULL on rows recorded before the column existed.
CREATE TABLE IF NOT EXISTS sala (
  usuario           VARCHAR(255),
  id                INT,
  hora_entrada      INT,
  registro          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  registrado_em_utc DATETIME(6) NULL DEFAULT UTC_TIMESTAMP(6),
  chave_escrita     BINARY(16) NULL INVISIBLE,
  PRIMARY KEY (registro),
  -- A user's removal from the room looks the user's rows up by id.
  INDEX sala_por_id (id),
  UNIQUE KEY chave_escrita (chave_escrita)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Recorded room exits; keyed and timed like sala. Nothing looks exits up by
-- id, so they need no index on it.
CREATE TABLE IF NOT EXISTS sala_saida (
  usuario           VARCHAR(255),
  id                INT,
  horario_saida     INT,
  registro          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  registrado_em_utc DATETIME(6) NULL DEFAULT UTC_TIMESTAMP(6),
  chave_escrita     BINARY(16) NULL INVISIBLE,
  PRIMARY KEY (registro),
  UNIQUE KEY chave_escrita (chave_escrita)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The privacy paths (intercom-privacy, doc/privacy.md). The guards of the
-- history and of the musters refuse every change and removal unless this
-- table has a row. It never has one: its own guard refuses every insert to
-- everyone. Only the privacy procedures (db/privacy-account.sql, SQL
-- SECURITY DEFINER) open the path: they create a TEMPORARY table of this
-- name, which hides this one for their own session alone, put a row in it,
-- make their changes in one transaction and drop it again. Creating a
-- temporary table takes CREATE TEMPORARY TABLES, which the console's, the
-- board's and the privacy accounts do not have; so a plain UPDATE or DELETE
-- is refused to them and to root alike.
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

-- What happened in the room, kept by the server itself: one row per insert
-- into sala (entrada), per delete from sala (remocao) and per insert into
-- sala_saida (saida), written by the triggers below, so every client that
-- writes the room tables is recorded and the console's statements stay as
-- they are. `registro` is the sala or sala_saida row's key; `em_utc` the
-- server's UTC time of the change. Who was in the room at T: the entradas up
-- to T whose registro has no remocao up to T.
--
-- Append-only: the guards below refuse any change to a row once written,
-- whatever the account's privileges on the table, except through the
-- privacy paths above.
--
-- On a Galera cluster the triggers fire on the node that takes the write and
-- the history rows travel with it (row-based replication); appliers do not
-- fire them again.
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

-- A trigger runs with its definer's rights (the administrator who made it),
-- so the console's account needs no privilege on sala_historico; the definer
-- must keep INSERT on it.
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
-- The guards: a change or removal is refused unless it comes through the
-- privacy paths (privacidade_caminho, below), and even then only the name and
-- the id may change, never the times, the kind or the row a change names.
-- A compound body holds semicolons, which the mariadb client would split at:
-- EXECUTE IMMEDIATE hands it to the server whole.
EXECUTE IMMEDIATE 'CREATE TRIGGER IF NOT EXISTS sala_historico_sem_alteracao
  BEFORE UPDATE ON sala_historico FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho)
     OR NOT (NEW.evento <=> OLD.evento AND NEW.registro <=> OLD.registro
             AND NEW.tipo <=> OLD.tipo AND NEW.hora <=> OLD.hora
             AND NEW.em_utc <=> OLD.em_utc) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''sala_historico is append-only'';
  END IF;
END';
EXECUTE IMMEDIATE 'CREATE TRIGGER IF NOT EXISTS sala_historico_sem_remocao
  BEFORE DELETE ON sala_historico FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''sala_historico is append-only'';
  END IF;
END';

-- The roll calls (musters) the room board runs when the alarm sounds: one
-- row per action, in the order the board took them. A muster's start
-- (inicio) carries its kind, note and when the room was last read; each
-- person of the room then (pessoa, situacao 'unknown') follows under the same
-- key, numbered by `linha` from 1; then each mark (marca), person added at
-- the assembly point (adicao) and the close (encerramento). `pessoa` numbers
-- the people within a muster from 1, `passo` the actions. `em_utc` is the
-- board's clock when the action was taken, which may be long before the row
-- reached the database (`registrado_em_utc`): the board keeps a journal
-- while the database is away and writes it here when it is back.
--
-- `chave`: 128 random bits the board chooses for each action before it is
-- written anywhere; a second copy of an action (the board sent it again
-- after a lost answer, or replays its journal) is refused by the unique
-- index, which tells the board that the first was stored. `inicio_de` lets
-- one start only per muster number: a board that numbered a muster while it
-- could not read the database finds out here, and takes the next number.
--
-- Append-only like sala_historico: the guards refuse any change or removal.
-- The board's account may SELECT and INSERT here and nothing more
-- (db/board-account.sql).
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

-- Guarded like sala_historico: through the privacy paths only, and then
-- only the people's names and ids, the marshal's name, address and the note.
EXECUTE IMMEDIATE 'CREATE TRIGGER IF NOT EXISTS chamada_evento_sem_alteracao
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
END';
EXECUTE IMMEDIATE 'CREATE TRIGGER IF NOT EXISTS chamada_evento_sem_remocao
  BEFORE DELETE ON chamada_evento FOR EACH ROW BEGIN
  IF NOT EXISTS (SELECT 1 FROM privacidade_caminho) THEN
    SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''chamada_evento is append-only'';
  END IF;
END';
