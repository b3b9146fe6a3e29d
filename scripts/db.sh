#!/usr/bin/env bash
# A private MariaDB server for the console: its data lives in a git-ignored
# folder of the project, it listens on 127.0.0.1 only, and its root account
# has an empty password (reachable from this machine only).
#
#   scripts/db.sh start    create if needed, start (or reuse), apply the schema
#   scripts/db.sh stop     shut it down; the data stays
#   scripts/db.sh status   running or not, and where
#   scripts/db.sh port     the TCP port it listens on
#
# Sourced, it offers the same as functions (db_start sets MYSQL_TCP_PORT).
# INTERCOM_DB_DIR chooses another folder (the tests use their own).

DB_ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$DB_ROOT_DIR/scripts/packages.sh"

db_dir() { echo "${INTERCOM_DB_DIR:-$DB_ROOT_DIR/.data/mariadb}"; }

db_pid() {
  local pidfile
  pidfile="$(db_dir)/mariadbd.pid"
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && cat "$pidfile"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# 3306 when free, otherwise a free port picked at random below the kernel's
# ephemeral range (32768 on), where a client's outgoing connection could take
# it between the check and the server's bind.
pick_port() {
  local port=3306 tries=0
  while port_in_use "$port"; do
    port=$((20000 + RANDOM % 12000))
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "no free port found" >&2; return 1; }
  done
  echo "$port"
}

db_client() { mariadb --no-defaults --socket="$(db_dir)/mariadbd.sock" -uroot "$@"; }

# Brings a database made with an older schema to the current one; each
# migration leaves alone what it finds done.
# They run in the order of their names: a migration that needs another's
# columns has a name that sorts after it.
db_migrate() {
  local migration
  for migration in "$DB_ROOT_DIR"/db/migrate-*.sql; do
    db_client "$1" <"$migration" || return 1
  done
}

db_start() {
  ensure_packages mariadb-server mariadb-client || return 1
  local dir me port
  dir=$(db_dir)
  me=$(id -un)
  # Temporary tables stay inside the server's folder: several servers of the
  # project may run at once, and a shared /tmp lets them trip over each other.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$me" \
      --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db \
      >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; return 1; }
  fi
  if db_pid >/dev/null; then
    port=$(cat "$dir/port")
  else
    port=""
    [ -s "$dir/port" ] && ! port_in_use "$(cat "$dir/port")" && port=$(cat "$dir/port")
    [ -n "$port" ] || port=$(pick_port) || return 1
    echo "$port" >"$dir/port"
    # Strict mode: a text that does not fit is refused, never cut.
    mariadbd --no-defaults --datadir="$dir/data" --user="$me" \
      --tmpdir="$dir/tmp" \
      --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
      --socket="$dir/mariadbd.sock" --pid-file="$dir/mariadbd.pid" \
      --log-error="$dir/error.log" --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_bin \
      --sql-mode=STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION \
      ${INTERCOM_DB_EXTRA_OPTIONS:-} >/dev/null 2>&1 &
    local i
    for i in $(seq 1 300); do
      mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" -uroot ping \
        >/dev/null 2>&1 && break
      if [ "$i" -eq 300 ]; then
        echo "the private MariaDB server did not start; see $dir/error.log" >&2
        tail -20 "$dir/error.log" >&2
        return 1
      fi
      sleep 0.1
    done
  fi
  db_client -e "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
    GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
    CREATE DATABASE IF NOT EXISTS meubanco CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" &&
    db_client meubanco <"$DB_ROOT_DIR/db/schema.sql" &&
    db_migrate meubanco || return 1
  export MYSQL_TCP_PORT=$port
}

db_stop() {
  local pid
  pid=$(db_pid) || return 0
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

db_status() {
  local pid
  if pid=$(db_pid); then
    echo "running (pid $pid) on 127.0.0.1:$(cat "$(db_dir)/port"), data in $(db_dir)"
  else
    echo "stopped, data in $(db_dir)"
    return 3
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
  start) db_start && db_status ;;
  stop) db_stop ;;
  status) db_status ;;
  port) cat "$(db_dir)/port" ;;
  *)
    echo "usage: $0 start|stop|status|port" >&2
    exit 2
    ;;
  esac
fi
