#!/usr/bin/env bash
# Runs the whole test suite: installs what it needs, builds, starts a private
# MariaDB server of its own (own folder, free port) and runs ctest against it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/build.sh"

. "$ROOT/scripts/db.sh"
export INTERCOM_DB_DIR=$ROOT/build/test-db
# Tests need no durability; they need speed.
export INTERCOM_DB_EXTRA_OPTIONS="--innodb-flush-log-at-trx-commit=0 --sync-binlog=0 --max-connections=500"
db_stop
rm -rf "$INTERCOM_DB_DIR"
db_start
trap db_stop EXIT
echo "test server on 127.0.0.1:$MYSQL_TCP_PORT"

cd "$ROOT/build"
ctest --output-on-failure -j2 "$@"
