#!/usr/bin/env bash
# Builds the room board (build/src/board/intercom-board), starts the project's private MariaDB server (see
# scripts/db.sh; it applies the schema and every migration) and serves the
# board on this machine alone, without login (everyone the marshal 'local',
# who may run a muster), until Ctrl-C. The musters' journal is kept in
# .data/board-state/ (git-ignored), so a muster survives a restart of the
# board and goes on while the database is stopped.
# Usage: scripts/board.sh [PORT]   (default 8080, or a free one when taken)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
INTERCOM_BUILD_TARGET=intercom-board "$ROOT/scripts/build.sh" >&2
. "$ROOT/scripts/db.sh"
db_start >&2

port=${1:-8080}
if [ $# -eq 0 ]; then
  while port_in_use "$port"; do
    port=$((port + 1))
    [ "$port" -le 8180 ] || { echo "no free port from 8080 to 8180" >&2; exit 1; }
  done
fi
echo "the room board: open http://127.0.0.1:$port/ (Ctrl-C stops it; the database keeps running, scripts/db.sh stop stops it)"
# The console reaches the same database: scripts/console.sh in another terminal.
STATE=$ROOT/.data/board-state
mkdir -p "$STATE"
exec "$ROOT/build/src/board/intercom-board" --listen "127.0.0.1:$port" \
  --state-dir "$STATE"
