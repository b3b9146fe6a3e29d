-- Brings a database made with an older db/schema.sql to the current one: the
-- key of the console's own for each insert (chave_escrita) on usuario, sala
-- and sala_saida, with its unique index, as the last column and INVISIBLE,
-- so that SELECT * and an INSERT without a column list see the columns they
-- saw before. Run it after migrate-add-room-keys-and-insert-times.sql (the
-- file names sort so). Safe to run again: what exists is left alone.
-- Existing rows get no key (NULL), which the unique index allows any number
-- of times.
--
--   mariadb meubanco < db/migrate-add-write-keys.sql

ALTER TABLE usuario
  ADD COLUMN IF NOT EXISTS chave_escrita BINARY(16) NULL INVISIBLE,
  ADD UNIQUE KEY IF NOT EXISTS chave_escrita (chave_escrita);

ALTER TABLE sala
  ADD COLUMN IF NOT EXISTS chave_escrita BINARY(16) NULL INVISIBLE,
  ADD UNIQUE KEY IF NOT EXISTS chave_escrita (chave_escrita);

ALTER TABLE sala_saida
  ADD COLUMN IF NOT EXISTS chave_escrita BINARY(16) NULL INVISIBLE,
  ADD UNIQUE KEY IF NOT EXISTS chave_escrita (chave_escrita);
