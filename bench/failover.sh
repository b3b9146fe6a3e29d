#!/usr/bin/env bash
# Failover: one console records room entries and item 10 exits through
# HAProxy on a local three-node Galera cluster (scripts/cluster.sh, data in
# build-bench/cluster/) while the node that takes the writes is killed with
# SIGKILL. Per run (one node loss):
#
#   - the longest wait the operator sees: from typing an operation to its
#     screen being complete (bench/entry_stream.pl feeds one at a time);
#   - the operations with a failure line, or with no result line;
#   - the operations stored twice, and the success lines whose write is
#     missing, on every node once the killed one is back;
#   - the time the killed node takes to rejoin (start to Synced);
#   - entries per second through HAProxy without a node loss, and on a
#     single server (build-bench/db/, as bench/run.sh) for this console and
#     for the console before writes carried keys (BENCH_BEFORE, a git
#     revision; by default the parent of the commit that added
#     db/migrate-add-write-keys.sql), each with its own schema, in turns.
#
#   bench/failover.sh [--doc]
#
# Prints medians over BENCH_FAILOVER_RUNS runs (default 3) next to the goals,
# and each run's raw figures; --doc (or its old name --readme) also puts
# them into doc/benchmarks.md, in its section "Failover". Raw
# per-operation figures stay in bench/results/failover/ (git-ignored).
# BENCH_STREAM_SECONDS sets the length of each stream (default 8; the node
# dies 2 s in).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
UPDATE_DOC=false
case "${1:-}" in
--doc | --readme) UPDATE_DOC=true ;;
"") ;;
*)
  echo "usage: $0 [--doc]" >&2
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

# The console before writes carried keys, built from that revision's files.
BEFORE=${BENCH_BEFORE:-$(git -C "$ROOT" log --diff-filter=A --format=%H \
  -- db/migrate-add-write-keys.sql | tail -1)^}
BEFORE_SRC=$BUILD/before-src
rm -rf "$BEFORE_SRC"
mkdir -p "$BEFORE_SRC"
git -C "$ROOT" archive "$BEFORE" | tar -x -C "$BEFORE_SRC"
cmake -S "$BEFORE_SRC" -B "$BUILD/before" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DINTERCOM_TESTS=OFF >/dev/null
cmake --build "$BUILD/before" -j2 --target intercom >/dev/null
BEFORE_CONSOLE=$BUILD/before/intercom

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
# fresh_tables PORT [SCHEMA]: an empty database with that schema (default:
# db/schema.sql).
fresh_tables() {
  mariadb --no-defaults -h127.0.0.1 -P"$1" -uroot -e "
    DROP DATABASE IF EXISTS failover;
    CREATE DATABASE failover CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" &&
    mariadb --no-defaults -h127.0.0.1 -P"$1" -uroot failover \
      <"${2:-$ROOT/db/schema.sql}"
}
git -C "$ROOT" show "$BEFORE:db/schema.sql" >"$RESULTS/schema-before.sql"

# stream PORT FILE [entry_stream options]: operations per second on
# standard output. CONSOLE_UNDER_TEST chooses the console.
stream() {
  local port=$1 file=$2
  shift 2
  MYSQL_TCP_PORT=$port perl "$STREAM" --console "${CONSOLE_UNDER_TEST:-$CONSOLE}" \
    --seconds "$SECONDS_PER_STREAM" "$@" >"$file"
  awk -v s="$SECONDS_PER_STREAM" '{ n++ } END { printf "%.0f\n", n / s }' "$file"
}

# Users put in the room before a node loss, for the stream's exits: ids
# LEAVING + 1000000 on. Entries have ids 1000000 on.
FIRST_ID=1000000
LEAVING=1000000
in_room_beforehand() {
  mariadb --no-defaults -h127.0.0.1 -P"$CLUSTER_PORT" -uroot failover -e "
    INSERT INTO sala (usuario, id, hora_entrada)
      SELECT 'w', $((LEAVING + FIRST_ID)) + seq, 0 FROM seq_0_to_19999"
}

# on_node N SQL: one column of answers from node N, once it has applied
# every write it knows of.
on_node() {
  node_client "$1" -N -B failover -e "SET SESSION wsrep_sync_wait = 15; $2"
}

# check_node N RUN: "twice missing" for node N: writes stored more than once,
# and success lines whose write is not there (an entry not in the room, an
# exit not recorded or its user still in the room).
check_node() {
  local n=$1 run=$2 twice missing
  twice=$(on_node "$n" "SELECT
    (SELECT COUNT(*) FROM (SELECT id FROM sala WHERE id < $((LEAVING + FIRST_ID))
       GROUP BY id HAVING COUNT(*) > 1) e) +
    (SELECT COUNT(*) FROM (SELECT id FROM sala_saida
       GROUP BY id HAVING COUNT(*) > 1) x)")
  on_node "$n" "SELECT id FROM sala WHERE id < $((LEAVING + FIRST_ID))" |
    sort -u >"$RESULTS/entered-$run-node$n.txt"
  on_node "$n" "SELECT id FROM sala_saida" | sort -u >"$RESULTS/left-$run-node$n.txt"
  on_node "$n" "SELECT id FROM sala WHERE id >= $((LEAVING + FIRST_ID))" |
    sort -u >"$RESULTS/still-in-$run-node$n.txt"
  missing=$(
    awk '$3 == "ok" && $4 == "entry" { print $1 }' "$RESULTS/loss-$run.txt" | sort |
      comm -23 - "$RESULTS/entered-$run-node$n.txt" | wc -l
    awk '$3 == "ok" && $4 == "exit" { print $1 }' "$RESULTS/loss-$run.txt" | sort |
      comm -23 - "$RESULTS/left-$run-node$n.txt" | wc -l
    awk '$3 == "ok" && $4 == "exit" { print $1 }' "$RESULTS/loss-$run.txt" | sort |
      comm -12 - "$RESULTS/still-in-$run-node$n.txt" | wc -l
  )
  echo "$twice $(echo "$missing" | awk '{ s += $1 } END { print s + 0 }')"
}

now() { date +%s.%N; }

rm -f "$RESULTS/runs.txt.new"
for run in $(seq 1 "$RUNS"); do
  echo "run $run of $RUNS" >&2
  # The two consoles on the single server in turns, each with its schema, in
  # slices of a second each, so that other work on the machine falls on both
  # alike; entries per second over all slices.
  : >"$RESULTS/single-before-$run.txt"
  : >"$RESULTS/single-$run.txt"
  for slice in $(seq 1 "$SECONDS_PER_STREAM"); do
    for which in $([ $(((run + slice) % 2)) = 1 ] && echo "before after" || echo "after before"); do
      if [ "$which" = before ]; then
        fresh_tables "$SINGLE_PORT" "$RESULTS/schema-before.sql"
        SECONDS_PER_STREAM=1 CONSOLE_UNDER_TEST=$BEFORE_CONSOLE stream \
          "$SINGLE_PORT" "$RESULTS/slice.txt" >/dev/null
        cat "$RESULTS/slice.txt" >>"$RESULTS/single-before-$run.txt"
      else
        fresh_tables "$SINGLE_PORT"
        SECONDS_PER_STREAM=1 stream "$SINGLE_PORT" "$RESULTS/slice.txt" >/dev/null
        cat "$RESULTS/slice.txt" >>"$RESULTS/single-$run.txt"
      fi
    done
  done
  per_second() {
    awk -v s="$SECONDS_PER_STREAM" '{ n++ } END { printf "%.0f\n", n / s }' "$1"
  }
  single_before=$(per_second "$RESULTS/single-before-$run.txt")
  single=$(per_second "$RESULTS/single-$run.txt")
  fresh_tables "$CLUSTER_PORT"
  steady=$(stream "$CLUSTER_PORT" "$RESULTS/steady-$run.txt")
  fresh_tables "$CLUSTER_PORT"
  in_room_beforehand
  # The node that takes the writes now.
  writer=$(mariadb --no-defaults -h127.0.0.1 -P"$CLUSTER_PORT" -uroot -N -B \
    -e 'SELECT @@wsrep_node_name')
  writer=${writer#node}
  loss_started=$(date '+%Y-%m-%d %H:%M:%S')
  rm -f "$RESULTS/failures-$run.log"
  INTERCOM_LOG_FILE=$RESULTS/failures-$run.log \
    stream "$CLUSTER_PORT" "$RESULTS/loss-$run.txt" --first-id "$FIRST_ID" \
    --exits-from "$LEAVING" --kill-after "$KILL_AFTER" \
    --kill "INTERCOM_CLUSTER_DIR='$INTERCOM_CLUSTER_DIR' '$ROOT/scripts/cluster.sh' kill $writer" \
    >/dev/null
  read -r longest affected operations < <(awk '
    $2 > max { max = $2 }
    $3 != "ok" { bad++ }
    END { printf "%.3f %d %d\n", max, bad, NR }' "$RESULTS/loss-$run.txt")
  unknown=$(grep -c 'outcome unknown' "$RESULTS/failures-$run.log" 2>/dev/null || true)
  # Whether the two survivors lost their majority for a while (a node
  # starved of CPU misses Galera's timeouts): then no node could take a
  # write, and failure lines are the truth.
  majority_lost=no
  for n in "${CLUSTER_NODES[@]}"; do
    [ "$n" = "$writer" ] && continue
    grep -q "Received NON-PRIMARY" <(tail -c 200000 "$(node_dir "$n")/error.log" |
      awk -v since="$loss_started" '$1 " " $2 >= since') && majority_lost=yes
  done
  started=$(now)
  cluster_start_node "$writer" && cluster_wait_synced "$writer"
  rejoin=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  # Every node, the killed one back: the worst of the three.
  twice=0
  lost=0
  for n in "${CLUSTER_NODES[@]}"; do
    read -r t m < <(check_node "$n" "$run")
    [ "$t" -gt "$twice" ] && twice=$t
    [ "$m" -gt "$lost" ] && lost=$m
  done
  printf '%s %s %s %s %s %s %s %s %s %s %s %s\n' "$run" "$longest" "$affected" \
    "$rejoin" "$steady" "$single" "$lost" "$twice" "$single_before" \
    "$operations" "${unknown:-0}" "$majority_lost" >>"$RESULTS/runs.txt.new"
  # HAProxy takes the rejoined node back after its checks pass.
  sleep 2
done
mv "$RESULTS/runs.txt.new" "$RESULTS/runs.txt"

median() {
  awk -v c="$1" '{ print $c }' "$RESULTS/runs.txt" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
}
longest=$(median 2)
worst_longest=$(awk '$2 > m { m = $2 } END { printf "%.3f", m }' "$RESULTS/runs.txt")
affected=$(awk '{ s += $3 } END { print s + 0 }' "$RESULTS/runs.txt")
rejoin=$(median 4)
steady=$(median 5)
single=$(median 6)
lost=$(awk '{ s += $7 } END { print s + 0 }' "$RESULTS/runs.txt")
twice=$(awk '{ s += $8 } END { print s + 0 }' "$RESULTS/runs.txt")
single_before=$(median 9)
slower=$(awk -v a="$single" -v b="$single_before" 'BEGIN { printf "%.1f", (b - a) * 100 / b }')
if awk -v s="$slower" 'BEGIN { exit !(s < 0) }'; then
  change="${slower#-} % faster"
else
  change="$slower % slower"
fi
met() { if [ "$1" = 1 ]; then echo yes; else echo "**no**"; fi; }

{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores; load average" \
    "after the runs $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs of" \
    "$SECONDS_PER_STREAM s, entries and item 10 exits in turns, the writing" \
    "node killed $KILL_AFTER s in; counts are totals over the runs, the" \
    "others medians."
  echo
  echo "| figure | measured | goal | met |"
  echo "| --- | --- | --- | --- |"
  echo "| longest wait for an operation's screen during a node loss | $longest s (worst run $worst_longest s) | at most 3 s | $(met "$(awk -v l="$worst_longest" 'BEGIN { print (l <= 3) }')") |"
  echo "| operations with a failure line (or none), all runs | $affected | 0 | $(met "$([ "$affected" -eq 0 ] && echo 1)") |"
  echo "| operations stored twice, on any node, all runs | $twice | 0 | $(met "$([ "$twice" -eq 0 ] && echo 1)") |"
  echo "| success lines whose write is missing on any node, all runs | $lost | 0 | $(met "$([ "$lost" -eq 0 ] && echo 1)") |"
  echo "| operations logged with an unknown outcome, all runs | $(awk '{ s += $11 } END { print s + 0 }' "$RESULTS/runs.txt") | 0 | |"
  echo "| runs in which the two survivors lost their majority for a while | $(awk '$12 == "yes" { n++ } END { print n + 0 }' "$RESULTS/runs.txt") of $RUNS | | |"
  echo "| time for the killed node to rejoin (start to Synced) | $rejoin s | | |"
  echo "| entries per second on a single server, before / after keyed writes | $single_before / $single ($change) | at most 2 % slower | $(met "$(awk -v s="$slower" 'BEGIN { print (s <= 2) }')") |"
  echo "| entries per second through HAProxy, no node loss | $steady | | |"
  echo
  echo "Each run: longest wait (s), operations with a failure line, operations," \
    "stored twice, missing, logged with an unknown outcome, whether the" \
    "survivors lost their majority, rejoin (s), entries per second single" \
    "server before / after, through HAProxy:"
  echo
  echo '```'
  awk '{ printf "run %s: %s s, %s failed of %s, %s twice, %s missing, %s unknown, majority lost: %s, %s s, %s / %s, %s\n", $1, $2, $3, $10, $8, $7, $11, $12, $4, $9, $6, $5 }' "$RESULTS/runs.txt"
  echo '```'
} >"$RESULTS/summary.md"
cat "$RESULTS/summary.md"

if $UPDATE_DOC; then
  "$ROOT/bench/put-figures.sh" failover "$RESULTS/summary.md" "$ROOT/doc/benchmarks.md"
fi
