-- The three tables the console works on. Column order matters: the listings
-- read them with SELECT * and print the columns by position.
-- utf8mb4 with a binary collation keeps every text exactly as typed.

CREATE TABLE IF NOT EXISTS usuario (
  id      INT          NOT NULL,
  nome    VARCHAR(255),
  email   VARCHAR(254),
  CPF     VARCHAR(32),
  celular VARCHAR(32),
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Who is in the room. No keys: a user may be recorded more than once.
CREATE TABLE IF NOT EXISTS sala (
  usuario      VARCHAR(255),
  id           INT,
  hora_entrada INT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Recorded room exits.
CREATE TABLE IF NOT EXISTS sala_saida (
  usuario       VARCHAR(255),
  id            INT,
  horario_saida INT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
