/* The floors for a listing. Connects like the console does (settings from
 * INTERCOM_DB_HOST, INTERCOM_DB_USER, INTERCOM_DB_PASSWORD, INTERCOM_DB_NAME;
 * port 0, so MYSQL_TCP_PORT picks the server), sends one statement and
 * fetches every row unbuffered.
 *
 *   bare_fetch [--lines|--buffered] [statement]
 *                                        default: SELECT * FROM usuario
 *
 * Plain, it writes nothing: the cost of fetching alone. With --lines it writes
 * every row as the console's listing does (values joined by blanks, a
 * newline) with one write(2) per row, the moment the row is fetched: the
 * least a program pays that writes each row on its own. With --buffered it
 * gathers the same lines in a buffer of 64 KiB and writes it when full, and
 * at the end: the least any program pays for these bytes. (The console
 * writes its buffer when full, and whenever the next row has not come yet.)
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

/* Lines gathered for --buffered. */
static char gathered[1 << 16];
static size_t gathered_size;

static void write_all(const char *data, size_t size) {
  while (size > 0) {
    ssize_t written = write(STDOUT_FILENO, data, size);
    if (written <= 0) exit(1);
    data += written;
    size -= (size_t)written;
  }
}

static void flush_gathered(void) {
  write_all(gathered, gathered_size);
  gathered_size = 0;
}

/* One row as a line, written with a single write(2), or gathered. */
static void write_line(MYSQL_ROW row, const unsigned long *lengths,
                       unsigned columns, int buffered) {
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
  size_t length = (size_t)(p - line);
  if (!buffered) {
    write_all(line, length);
    return;
  }
  if (length > sizeof gathered - gathered_size) flush_gathered();
  if (length > sizeof gathered) {
    write_all(line, length);
    return;
  }
  memcpy(gathered + gathered_size, line, length);
  gathered_size += length;
}

int main(int argc, char **argv) {
  int buffered = argc > 1 && strcmp(argv[1], "--buffered") == 0;
  int lines = buffered || (argc > 1 && strcmp(argv[1], "--lines") == 0);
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
      if (lines)
        write_line(row, mysql_fetch_lengths(result), columns, buffered);
    }
    mysql_free_result(result);
    if (buffered) flush_gathered();
  }
  int status = mysql_errno(connection) != 0;
  if (status) fprintf(stderr, "bare_fetch: %s\n", mysql_error(connection));
  if (getenv("BARE_FETCH_COUNT")) fprintf(stderr, "%llu rows\n", rows);
  mysql_close(connection);
  return status;
}
