#!/usr/bin/env bash
# Installs what building needs, then configures and builds.
# Usage: scripts/build.sh [folder [cmake options...]]; the folder (relative
# to the project) defaults to build/. INTERCOM_BUILD_TARGET builds one target
# alone (the console needs only `intercom`, not the tests).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
BUILD_DIR=$ROOT/${1:-build}
[ $# -gt 0 ] && shift
generator=()
[ -e "$BUILD_DIR/CMakeCache.txt" ] || generator=("${INTERCOM_GENERATOR[@]}")
cmake -S "$ROOT" -B "$BUILD_DIR" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" \
  ${INTERCOM_BUILD_TARGET:+--target "$INTERCOM_BUILD_TARGET"}
