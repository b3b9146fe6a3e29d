#!/usr/bin/env bash
# Builds the console, starts the project's private MariaDB server (see
# scripts/db.sh) and opens the intercom menu against it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
INTERCOM_BUILD_TARGET=intercom "$ROOT/scripts/build.sh" >&2
. "$ROOT/scripts/db.sh"
db_start >&2
exec "$ROOT/build/intercom"
