-- Brings a database made with an older db/schema.sql to the current one: a
-- row number as primary key, an index on sala(id) and the server's time of
-- the insert on sala and sala_saida. Safe to run again: what exists is left
-- alone. Existing rows keep their order and get numbers 1, 2, ...; their
-- insert time is unknown and stays NULL, rows inserted afterwards get it.
--
--   mariadb meubanco < db/migrate-add-room-keys-and-insert-times.sql

ALTER TABLE sala
  ADD COLUMN IF NOT EXISTS registro BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ADD COLUMN IF NOT EXISTS registrado_em_utc DATETIME(6) NULL DEFAULT NULL,
  ADD INDEX IF NOT EXISTS sala_por_id (id);
ALTER TABLE sala
  MODIFY COLUMN registrado_em_utc DATETIME(6) NULL DEFAULT UTC_TIMESTAMP(6);

ALTER TABLE sala_saida
  ADD COLUMN IF NOT EXISTS registro BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ADD COLUMN IF NOT EXISTS registrado_em_utc DATETIME(6) NULL DEFAULT NULL;
ALTER TABLE sala_saida
  MODIFY COLUMN registrado_em_utc DATETIME(6) NULL DEFAULT UTC_TIMESTAMP(6);
