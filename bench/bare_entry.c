/* The floor for room entries: the least any program pays that records one
 * entry per connection the way the console must. For each of COUNT entries
 * it connects (settings as bare_fetch takes them), runs one prepared insert
 * into sala in one round trip, carrying the same SET STATEMENT clause as the
 * console's (strict mode and the server's lock waits for a read bound of
 * 15 s) and a write key of 128 random bits from the kernel, as the console's
 * does, and closes. User n is recorded as "nome<n>" with id n at hour 8,
 * as bench/run.sh feeds the console.
 *
 *   bare_entry [--slack] COUNT
 *
 * With --slack it first sets the timer slack the console sets (1 ns), so
 * that the library's short sleep in every connect costs both alike.
 *
 * Writes nothing. Exit status 0 when every entry was stored, 1 otherwise. */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>

static const char *setting(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value ? value : fallback;
}

/* One entry on a connection of its own; 0 when it was stored. */
static int entry(long id) {
  char name[32], sql[320], key[33];
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) return 1;
  for (int i = 0; i < 16; ++i) snprintf(key + 2 * i, 3, "%02x", bytes[i]);
  int nameLength = snprintf(name, sizeof name, "nome%ld", id);
  int sqlLength = snprintf(
      sql, sizeof sql,
      "SET STATEMENT sql_mode = 'STRICT_ALL_TABLES', lock_wait_timeout=13, "
      "innodb_lock_wait_timeout=13 FOR INSERT INTO sala (usuario, id, "
      "hora_entrada, chave_escrita) VALUES (?, %ld, 8, X'%s')",
      id, key);
  MYSQL *connection = mysql_init(NULL);
  if (!connection) return 1;
  mysql_options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  int failed = 1;
  if (mysql_real_connect(connection, setting("INTERCOM_DB_HOST", "127.0.0.1"),
                         setting("INTERCOM_DB_USER", "root"),
                         setting("INTERCOM_DB_PASSWORD", ""),
                         setting("INTERCOM_DB_NAME", "meubanco"), 0, NULL, 0)) {
    MYSQL_STMT *stmt = mysql_stmt_init(connection);
    if (stmt) {
      MYSQL_BIND bind;
      unsigned long length = (unsigned long)nameLength;
      unsigned int count = 1;
      memset(&bind, 0, sizeof bind);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = name;
      bind.buffer_length = length;
      bind.length = &length;
      failed = mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count) ||
               mysql_stmt_bind_param(stmt, &bind) ||
               mariadb_stmt_execute_direct(stmt, sql, (size_t)sqlLength);
      if (failed) fprintf(stderr, "bare_entry: %s\n", mysql_stmt_error(stmt));
      mysql_stmt_close(stmt);
    }
  } else {
    fprintf(stderr, "bare_entry: %s\n", mysql_error(connection));
  }
  mysql_close(connection);
  return failed;
}

int main(int argc, char **argv) {
  int slack = argc > 1 && strcmp(argv[1], "--slack") == 0;
  long count = argc > 1 + slack ? strtol(argv[1 + slack], NULL, 10) : 0;
  if (count <= 0) {
    fprintf(stderr, "usage: bare_entry [--slack] COUNT\n");
    return 2;
  }
  if (slack) prctl(PR_SET_TIMERSLACK, 1UL);
  for (long id = 1; id <= count; ++id)
    if (entry(id) != 0) return 1;
  return 0;
}
