/* The floors for a listing. Connects like the console does (settings from
 * INTERCOM_DB_HOST, INTERCOM_DB_USER, INTERCOM_DB_PASSWORD, INTERCOM_DB_NAME;
 * port 0, so MYSQL_TCP_PORT picks the server), sends one statement and
 * fetches every row unbuffered.
 *
 *   bare_fetch [--lines] [statement]     default: SELECT * FROM usuario
 *
 * Plain, it writes nothing: the cost of fetching alone. With --lines it writes
 * every row as the console's listing does (values joined by blanks, a
 * newline) with one write(2) per row, the moment the row is fetched: the
 * least a program pays that writes each row on its own. (The console writes
 * the rows that came in one read from the network with one write.)
 *
 * With BARE_FETCH_COUNT set, the number of rows goes to standard error.
 * Exit status 0 when every row was fetched, 1 otherwise. */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *setting(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value ? value : fallback;
}

/* One row as a line, written with a single write(2). */
static void write_line(MYSQL_ROW row, const unsigned long *lengths,
                       unsigned columns) {
  static char *line;
  static size_t capacity;
  size_t size = columns + 1;
  for (unsigned i = 0; i < columns; ++i) size += row[i] ? lengths[i] : 4;
  if (size > capacity) {
    capacity = size * 2;
    line = realloc(line, capacity);
    if (!line) exit(1);
  }
  char *p = line;
  for (unsigned i = 0; i < columns; ++i) {
    if (i > 0) *p++ = ' ';
    if (row[i]) {
      memcpy(p, row[i], lengths[i]);
      p += lengths[i];
    } else {
      memcpy(p, "NULL", 4);
      p += 4;
    }
  }
  *p++ = '\n';
  if (write(STDOUT_FILENO, line, (size_t)(p - line)) < 0) exit(1);
}

int main(int argc, char **argv) {
  int lines = argc > 1 && strcmp(argv[1], "--lines") == 0;
  const char *statement =
      argc > 1 + lines ? argv[1 + lines] : "SELECT * FROM usuario";
  MYSQL *connection = mysql_init(NULL);
  if (!connection) return 1;
  mysql_options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(connection, setting("INTERCOM_DB_HOST", "127.0.0.1"),
                          setting("INTERCOM_DB_USER", "root"),
                          setting("INTERCOM_DB_PASSWORD", ""),
                          setting("INTERCOM_DB_NAME", "meubanco"), 0, NULL,
                          0) ||
      mysql_query(connection, statement) != 0) {
    fprintf(stderr, "bare_fetch: %s\n", mysql_error(connection));
    mysql_close(connection);
    return 1;
  }
  MYSQL_RES *result = mysql_use_result(connection);
  unsigned long long rows = 0;
  if (result) {
    unsigned columns = mysql_num_fields(result);
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(result))) {
      ++rows;
      if (lines) write_line(row, mysql_fetch_lengths(result), columns);
    }
    mysql_free_result(result);
  }
  int status = mysql_errno(connection) != 0;
  if (status) fprintf(stderr, "bare_fetch: %s\n", mysql_error(connection));
  if (getenv("BARE_FETCH_COUNT")) fprintf(stderr, "%llu rows\n", rows);
  mysql_close(connection);
  return status;
}
