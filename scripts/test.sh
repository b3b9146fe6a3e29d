#!/usr/bin/env bash
# Runs the whole test suite: installs what it needs, builds, starts a private
# MariaDB server of its own (own folder, free port) and runs ctest against it.
# - The package's own build (build-package/, scripts/package.sh: Release with
#   Debian's flags, no test hooks) makes the Debian package and checks the
#   programs as shipped: the package's contents (label package) and the
#   board's page in headless Chromium (label browser).
# - Every other test runs on a build with AddressSanitizer and
#   UndefinedBehaviorSanitizer (build-asan/), where any sanitizer report
#   fails the run.
# - The board's tests (label board) run once more on a build with
#   ThreadSanitizer (build-tsan/, the board and its tests alone: the console
#   runs no threads), where any report fails the run too.
# - The cluster tests run alone on the package's build, against a
#   three-node Galera cluster behind HAProxy that they start
#   (scripts/cluster.sh).
# - The menu's fuzz target (fuzz/) runs for INTERCOM_FUZZ_SECONDS seconds
#   (default 30; 0 skips it) and fails the run on a crash, a hang or a broken
#   assertion. Before it, with INTERCOM_SERVICE_CHECK=1,
#   scripts/service-check.sh boots the package in a Debian container.
# Options go to every ctest run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_SECONDS=${INTERCOM_FUZZ_SECONDS:-30}

. "$ROOT/scripts/packages.sh"
ensure_packages "${FUZZ_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${BROWSER_PACKAGES[@]}"
"$ROOT/scripts/package.sh" build-package -DINTERCOM_TESTS=ON \
  -DINTERCOM_TEST_HOOKS=OFF -DINTERCOM_SHIPPED_TESTS=ON
SHIPPED=$ROOT/build-package
# clang for the sanitizers: with GCC's runtimes an UndefinedBehaviorSanitizer
# report ignores log_path below and could pass unseen.
CLANG=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# The test builds ask for the board's test hooks; no other build has them.
HOOKS=-DINTERCOM_TEST_HOOKS=ON
"$ROOT/scripts/build.sh" build-asan "${CLANG[@]}" -DINTERCOM_SANITIZE=ON "$HOOKS"
INTERCOM_BUILD_TARGET=board_tests "$ROOT/scripts/build.sh" build-tsan \
  "${CLANG[@]}" -DINTERCOM_TSAN=ON "$HOOKS"
# The fuzz target alone: nothing else of that tree runs.
INTERCOM_BUILD_TARGET=menu_fuzzer "$ROOT/scripts/build.sh" build-fuzz \
  "${CLANG[@]}" -DINTERCOM_FUZZ=ON -DINTERCOM_TESTS=OFF -DINTERCOM_BOARD=OFF
FUZZ_DIR=$ROOT/build-fuzz

. "$ROOT/scripts/db.sh"
export INTERCOM_DB_DIR=$SHIPPED/test-db
# Tests need no durability; they need speed.
export INTERCOM_DB_EXTRA_OPTIONS="--innodb-flush-log-at-trx-commit=0 --sync-binlog=0 --max-connections=500"
db_stop
rm -rf "$INTERCOM_DB_DIR"
db_start
trap db_stop EXIT
echo "test server on 127.0.0.1:$MYSQL_TCP_PORT"

# The cluster tests (label cluster) run alone afterwards: a Galera node
# starved of CPU by tests beside it is dropped by the cluster's timeouts.
# Three at a time on two cores: most tests wait on a process, a server or a
# browser far more than they compute.
echo "the programs as shipped: the package and the page in a browser"
(cd "$SHIPPED" && ctest --output-on-failure -j3 -LE cluster "$@")

# Reports go to files, so that one from a process whose standard error a
# test does not look at still fails the run. Runs ctest in BUILD with the
# options after the label, then fails the run on any report.
run_sanitized() {
  local build=$1 what=$2
  shift 2
  local reports=$build/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "$what"
  local status=0
  (
    cd "$build"
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/report"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report"
    ctest --output-on-failure -j3 "$@"
  ) || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "--- $report"
      cat "$report"
    done
    echo "sanitizer reports above ($what)" >&2
    exit 1
  fi
  [ "$status" -eq 0 ] || exit "$status"
}

run_sanitized "$ROOT/build-asan" \
  "the same tests with AddressSanitizer and UndefinedBehaviorSanitizer" \
  -LE 'cluster|browser' "$@"
# The board's I/O, poller, history and login threads: a data race stops the
# process that has it at once, and its report fails the run.
run_sanitized "$ROOT/build-tsan" "the board's tests with ThreadSanitizer" \
  -L board "$@"

echo "the console on a three-node Galera cluster (scripts/cluster.sh)"
(cd "$SHIPPED" && ctest --output-on-failure -L cluster "$@")

# The package that the first build made, installed in a booted Debian
# container: its service through install, upgrade, removal and purge
# (about 2 minutes once the container's root is made, 4 more the first time).
# Asked for only: on a fresh machine it would take a whole run past 25
# minutes.
if [ "${INTERCOM_SERVICE_CHECK:-0}" != 1 ]; then
  echo "the service check is off (INTERCOM_SERVICE_CHECK=1 runs it)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "the service check needs root (systemd-nspawn); skipped"
else
  echo "the board's service in a booted container (scripts/service-check.sh)"
  "$ROOT/scripts/service-check.sh" "$SHIPPED"/intercom_*.deb
fi

if [ "$FUZZ_SECONDS" -gt 0 ]; then
  echo "fuzzing the menu for $FUZZ_SECONDS s (log in $FUZZ_DIR/fuzz.log)"
  # New inputs go to the first folder; the seeds in the repository stay as
  # they are.
  mkdir -p "$FUZZ_DIR/corpus" "$FUZZ_DIR/artifacts"
  if ! "$FUZZ_DIR/fuzz/menu_fuzzer" -max_total_time="$FUZZ_SECONDS" \
    -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$FUZZ_DIR/artifacts/" \
    "$FUZZ_DIR/corpus" "$ROOT/fuzz/corpus" >"$FUZZ_DIR/fuzz.log" 2>&1; then
    tail -40 "$FUZZ_DIR/fuzz.log"
    echo "the fuzz target failed; the input that did it is in $FUZZ_DIR/artifacts/" >&2
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units|stat::peak_rss' "$FUZZ_DIR/fuzz.log"
fi
