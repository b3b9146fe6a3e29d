#!/usr/bin/env bash
# Benchmarks the musters (the roll call) on a private MariaDB server of its
# own (data in build-bench/muster-db/), all on loopback: 1,000 people in the
# room, 1,000 open event streams, and 10 marshals, each with its tenth of the
# roster, marking every person of it BENCH_ROUNDS times (default 3) through
# the API as fast as the board answers. Twice: with the database up, then
# with it stopped (the journal alone, in build-bench/muster-state/, on the
# same disk as the database).
#
#   bench/muster.sh
#
# Figures: marks per second, and the time from a mark's answer to the first
# event on a stream that holds it (median and 99th percentile over every
# twentieth stream and every mark; the streams ask for gzip, as browsers do,
# and the watched ones are inflated). Goal: 99th percentile under 1 s.
# Exits 1 when it is missed. The load shares the two cores with the board:
# run it on a quiet machine (the load average is printed).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
STREAMS=${BENCH_STREAMS:-1000}
MARSHALS=10
ROSTER=1000
ROUNDS=${BENCH_ROUNDS:-3}
BUILD=$ROOT/build-bench
STATE=$BUILD/muster-state
WORK=$(mktemp -d /tmp/intercom-muster-bench-XXXXXX)

. "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl bc zlib1g-dev

# The board as shipped (the build type of scripts/build.sh) and the load.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DINTERCOM_TESTS=OFF -DINTERCOM_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target intercom-board muster_load >/dev/null
BOARD=$BUILD/src/board/intercom-board
LOAD=$BUILD/bench/muster_load

. "$ROOT/scripts/db.sh"
export INTERCOM_DB_DIR=$BUILD/muster-db
# A server made anew each run: chamada_evento keeps every row for good, and
# the count of marks stored once each must be this run's alone.
rm -rf "$INTERCOM_DB_DIR"
mkdir -p "$INTERCOM_DB_DIR"
# Keep off 3306, which a developer's own server may want.
if [ ! -s "$INTERCOM_DB_DIR/port" ]; then
  echo $((20000 + RANDOM % 12000)) >"$INTERCOM_DB_DIR/port"
fi

BOARD_PID=""
cleanup() {
  if [ -n "$BOARD_PID" ]; then
    kill "$BOARD_PID" 2>/dev/null || true
    wait "$BOARD_PID" 2>/dev/null || true
  fi
  db_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
db_start
sql() { db_client meubanco -N -B -e "$1"; }
sql "DELETE FROM sala"
sql "INSERT INTO sala (usuario, id, hora_entrada)
     SELECT CONCAT('pessoa', seq), seq, seq % 24 FROM seq_1_to_$ROSTER"

# A thousand streams need descriptors, on both sides. All of them come from
# one address here: the caps per address are lifted, the board's own stays.
ulimit -n 8192
rm -rf "$STATE"
mkdir -p "$STATE"
INTERCOM_DB_OPTION_FILE=/dev/null INTERCOM_LOG_FILE=$WORK/failures.log \
  "$BOARD" --listen 127.0.0.1:0 --state-dir "$STATE" --poll-interval 0.5 \
  --max-connections-per-address 10000 --max-streams-per-address 10000 \
  >"$WORK/board.out" 2>"$WORK/board.err" &
BOARD_PID=$!
for _ in $(seq 1 100); do
  grep -qs serving "$WORK/board.out" && break
  sleep 0.1
done
PORT=$(sed -n 's#.*127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "$WORK/board.out")
[ -n "$PORT" ] || { cat "$WORK/board.err" >&2; exit 1; }
get() { curl -sf "http://127.0.0.1:$PORT$1"; }
for _ in $(seq 1 100); do
  [ "$(get /api/room | grep -o '"id":' | wc -l)" = "$ROSTER" ] && break
  sleep 0.1
done

# One run: the figures as "name value" lines in $WORK/$1.
run() {
  "$LOAD" "$PORT" "$STREAMS" "$MARSHALS" "$ROUNDS" >"$WORK/$1"
  sed 's/^/  /' "$WORK/$1"
}
value() { awk -v name="$2" '$1 == name {print $2}' "$WORK/$1"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "database up: $STREAMS streams, $MARSHALS marshals, $ROSTER people, $ROUNDS rounds"
run up
# Everything in the database before it goes.
for _ in $(seq 1 200); do
  [ "$(sql "SELECT COUNT(*) FROM chamada_evento WHERE tipo = 'encerramento'")" = 1 ] && break
  sleep 0.1
done
db_stop
for _ in $(seq 1 100); do
  get /api/status | grep -q '"database":"unreachable"' && break
  sleep 0.1
done
echo "database stopped (the journal alone)"
run down
# The journal reaches the database once it is back.
db_start >/dev/null
for _ in $(seq 1 300); do
  [ "$(sql "SELECT COUNT(*) FROM chamada_evento WHERE tipo = 'encerramento'")" = 2 ] && break
  sleep 0.1
done
stored=$(sql "SELECT COUNT(*) FROM chamada_evento WHERE tipo = 'marca'")
twice=$(sql "SELECT COUNT(*) FROM (SELECT chave FROM chamada_evento WHERE linha = 0 GROUP BY chave HAVING COUNT(*) > 1) x")
expected=$(($(value up marks) + $(value down marks)))

verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
ok_up=$(echo "$(value up latency_p99_ms) < 1000" | bc)
ok_down=$(echo "$(value down latency_p99_ms) < 1000" | bc)
[ "$(value up missed)$(value down missed)" = 00 ] && seen=1 || seen=0
[ "$stored" = "$expected" ] && [ "$twice" = 0 ] && once=1 || once=0

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-46s %12s %12s %10s %s\n' "figure" "database up" "stopped" "goal" ""
printf '%-46s %12s %12s %10s\n' "marks per second (10 marshals)" "$(value up marks_per_second)" "$(value down marks_per_second)" ""
printf '%-46s %12s %12s %10s\n' "mark answer to event, median, ms" "$(value up latency_median_ms)" "$(value down latency_median_ms)" ""
printf '%-46s %12s %12s %10s %s\n' "mark answer to event, 99th percentile, ms" "$(value up latency_p99_ms)" "$(value down latency_p99_ms)" "< 1000" "$(verdict "$((ok_up * ok_down))")"
printf '%-46s %12s %12s %10s\n' "mark answer to event, longest, ms" "$(value up latency_max_ms)" "$(value down latency_max_ms)" ""
printf '%-46s %12s %12s %10s %s\n' "marks not seen on a watched stream" "$(value up missed)" "$(value down missed)" "0" "$(verdict "$seen")"
printf '%-46s %12s %12s %10s\n' "document at the end, bytes" "$(value up document_bytes)" "$(value down document_bytes)" ""
printf '%-46s %12s %12s %10s\n' "sent on the streams, MB" "$(value up stream_megabytes)" "$(value down stream_megabytes)" ""
printf '%-46s %12s %12s %10s %s\n' "marks in the database afterwards (once each)" "$stored" "" "$expected" "$(verdict "$once")"
[ "$ok_up$ok_down$seen$once" = 1111 ]
