#!/usr/bin/env bash
# Failover: one console records room entries through HAProxy on a local
# three-node Galera cluster (scripts/cluster.sh, data in build-bench/cluster/)
# while the node that takes the writes is killed with SIGKILL. Per run:
#
#   - the longest wait the operator sees: from typing an entry to its screen
#     being complete (bench/entry_stream.pl feeds one entry at a time);
#   - the entries with a failure line, or with none (a failed connect);
#   - the time the killed node takes to rejoin (start to Synced);
#   - entries per second through HAProxy without a node loss, against the
#     same console on a single server (build-bench/db/, as bench/run.sh).
#
#   bench/failover.sh [--readme]
#
# Prints medians over BENCH_FAILOVER_RUNS runs (default 3) next to the goals;
# --readme also puts them into README.md. Raw per-entry figures stay in
# bench/results/failover/ (git-ignored). BENCH_STREAM_SECONDS sets the length
# of each stream (default 8; the node dies 2 s in).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
UPDATE_README=false
case "${1:-}" in
--readme) UPDATE_README=true ;;
"") ;;
*)
  echo "usage: $0 [--readme]" >&2
  exit 2
  ;;
esac

RUNS=${BENCH_FAILOVER_RUNS:-3}
SECONDS_PER_STREAM=${BENCH_STREAM_SECONDS:-8}
KILL_AFTER=2
BUILD=$ROOT/build-bench
RESULTS=$ROOT/bench/results/failover
STREAM=$ROOT/bench/entry_stream.pl
mkdir -p "$RESULTS"

. "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" perl
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DINTERCOM_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target intercom >/dev/null
CONSOLE=$BUILD/intercom

# The single server, as bench/run.sh has it.
export INTERCOM_DB_DIR=$BUILD/db
export INTERCOM_DB_EXTRA_OPTIONS="--innodb-flush-log-at-trx-commit=2 --max-connections=200"
. "$ROOT/scripts/db.sh"
mkdir -p "$INTERCOM_DB_DIR"
if ! db_pid >/dev/null; then
  port=$(cat "$INTERCOM_DB_DIR/port" 2>/dev/null || echo 3306)
  while [ "$port" = 3306 ] || port_in_use "$port"; do
    port=$((20000 + RANDOM % 12000))
  done
  echo "$port" >"$INTERCOM_DB_DIR/port"
fi
db_start
SINGLE_PORT=$MYSQL_TCP_PORT

export INTERCOM_CLUSTER_DIR=$BUILD/cluster
. "$ROOT/scripts/cluster.sh"
cleanup() {
  cluster_stop
  db_stop
}
trap cleanup EXIT
echo "starting the cluster (a few tens of seconds)" >&2
cluster_start
CLUSTER_PORT=$(cluster_port haproxy)

export INTERCOM_DB_NAME=failover
fresh_tables() {
  mariadb --no-defaults -h127.0.0.1 -P"$1" -uroot -e "
    DROP DATABASE IF EXISTS failover;
    CREATE DATABASE failover CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" &&
    mariadb --no-defaults -h127.0.0.1 -P"$1" -uroot failover <"$ROOT/db/schema.sql"
}

# stream PORT FILE [entry_stream options]: entries per second on standard
# output.
stream() {
  local port=$1 file=$2
  shift 2
  MYSQL_TCP_PORT=$port perl "$STREAM" --console "$CONSOLE" \
    --seconds "$SECONDS_PER_STREAM" "$@" >"$file"
  awk -v s="$SECONDS_PER_STREAM" '{ n++ } END { printf "%.0f\n", n / s }' "$file"
}

now() { date +%s.%N; }

for run in $(seq 1 "$RUNS"); do
  echo "run $run of $RUNS" >&2
  fresh_tables "$SINGLE_PORT"
  fresh_tables "$CLUSTER_PORT"
  single=$(stream "$SINGLE_PORT" "$RESULTS/single-$run.txt")
  steady=$(stream "$CLUSTER_PORT" "$RESULTS/steady-$run.txt")
  # The node that takes the writes now.
  writer=$(mariadb --no-defaults -h127.0.0.1 -P"$CLUSTER_PORT" -uroot -N -B \
    -e 'SELECT @@wsrep_node_name')
  writer=${writer#node}
  survivor=$((writer % 3 + 1))
  stream "$CLUSTER_PORT" "$RESULTS/loss-$run.txt" --first-id 1000000 \
    --kill-after "$KILL_AFTER" \
    --kill "INTERCOM_CLUSTER_DIR='$INTERCOM_CLUSTER_DIR' '$ROOT/scripts/cluster.sh' kill $writer" \
    >/dev/null
  read -r longest affected < <(awk '
    $2 > max { max = $2 }
    $3 != "ok" { bad++ }
    END { printf "%.3f %d\n", max, bad }' "$RESULTS/loss-$run.txt")
  started=$(now)
  cluster_start_node "$writer" && cluster_wait_synced "$writer"
  rejoin=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  # Every success line is on the survivors; no failure line's row is, but
  # for the entry in flight, whose outcome no client can know.
  lost=$(awk '$3 == "ok" { print $1 }' "$RESULTS/loss-$run.txt" | sort >"$RESULTS/ok-$run.txt"
    node_client "$survivor" -N -B failover -e 'SET SESSION wsrep_sync_wait = 1; SELECT id FROM sala' |
      sort >"$RESULTS/stored-$run.txt"
    comm -23 "$RESULTS/ok-$run.txt" "$RESULTS/stored-$run.txt" | wc -l)
  printf '%s %s %s %s %s %s %s\n' "$run" "$longest" "$affected" "$rejoin" \
    "$steady" "$single" "$lost" >>"$RESULTS/runs.txt.new"
  # HAProxy takes the rejoined node back after its checks pass.
  sleep 2
done
mv "$RESULTS/runs.txt.new" "$RESULTS/runs.txt"

median() {
  awk -v c="$1" '{ print $c }' "$RESULTS/runs.txt" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
}
longest=$(median 2)
affected=$(median 3)
worst_affected=$(awk '$3 > m { m = $3 } END { print m + 0 }' "$RESULTS/runs.txt")
rejoin=$(median 4)
steady=$(median 5)
single=$(median 6)
lost=$(awk '{ s += $7 } END { print s + 0 }' "$RESULTS/runs.txt")
met() { if [ "$1" = 1 ]; then echo yes; else echo "**no**"; fi; }

{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores; load average" \
    "after the runs $(cut -d' ' -f1-3 /proc/loadavg); medians of $RUNS runs" \
    "of $SECONDS_PER_STREAM s, the writing node killed $KILL_AFTER s in."
  echo
  echo "| figure | measured | goal | met |"
  echo "| --- | --- | --- | --- |"
  echo "| longest wait for an entry's screen during a node loss | $longest s | at most 3 s | $(met "$(awk -v l="$longest" 'BEGIN { print (l <= 3) }')") |"
  echo "| entries with a failure line (or none) per node loss | $affected (worst run $worst_affected) | at most 1 | $(met "$([ "$worst_affected" -le 1 ] && echo 1)") |"
  echo "| success lines missing on the survivors, all runs | $lost | 0 | $(met "$([ "$lost" -eq 0 ] && echo 1)") |"
  echo "| time for the killed node to rejoin (start to Synced) | $rejoin s | | |"
  echo "| entries per second, through HAProxy / single server | $steady / $single | | |"
} >"$RESULTS/summary.md"
cat "$RESULTS/summary.md"

if $UPDATE_README; then
  awk -v summary="$RESULTS/summary.md" '
    /<!-- failover:end -->/ { while ((getline line < summary) > 0) print line; skip = 0 }
    !skip { print }
    /<!-- failover:begin -->/ { skip = 1 }
  ' "$ROOT/README.md" >"$RESULTS/README.md"
  cp "$RESULTS/README.md" "$ROOT/README.md"
fi
