#!/usr/bin/env bash
# Benchmarks the room board (intercom-board) on a private MariaDB server of
# its own (data in build/board-bench-db/), all on loopback, in one run:
#
#   1. GET /api/room with 1,000 people in the room, logins on, keep-alive,
#      64 connections, with wrk: the board against nginx serving the same
#      bytes as a static file behind basic auth (the floor for a server that
#      does nothing). BENCH_ROUNDS rounds of BENCH_SECONDS each, alternating;
#      medians. Both have one worker: the board answers on one I/O thread.
#   2. The board's memory (RSS) idle, and with 1,000 event streams open.
#   3. The database's statements per second (its Questions counter) with
#      one viewer, and with 1,000 streams plus wrk on /api/room.
#
#   bench/board.sh
#
# Prints each figure next to its goal; exits 1 when one is missed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${BENCH_ROUNDS:-3}
SECONDS_EACH=${BENCH_SECONDS:-10}
STREAMS=1000
BUILD=$ROOT/build
WORK=$(mktemp -d /tmp/intercom-board-bench-XXXXXX)
chmod 755 "$WORK"

. "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${BOARD_BENCH_PACKAGES[@]}"

# The build scripts/build.sh makes, the board alone.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target intercom-board >/dev/null
BOARD=$BUILD/src/board/intercom-board

. "$ROOT/scripts/db.sh"
export INTERCOM_DB_DIR=$BUILD/board-bench-db
export INTERCOM_DB_EXTRA_OPTIONS="--max-connections=100"
mkdir -p "$INTERCOM_DB_DIR"
# Keep off 3306, which a developer's own server may want.
if [ ! -s "$INTERCOM_DB_DIR/port" ]; then
  echo $((20000 + RANDOM % 12000)) >"$INTERCOM_DB_DIR/port"
fi

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  db_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
db_start
DB_PORT=$MYSQL_TCP_PORT
sql() { db_client meubanco -N -B -e "$1"; }
questions() { db_client -N -B -e "SHOW GLOBAL STATUS LIKE 'Questions'" | cut -f2; }

# 1,000 people in the room.
sql "DELETE FROM sala"
sql "INSERT INTO sala (usuario, id, hora_entrada)
     SELECT CONCAT('pessoa', seq), seq, seq % 24 FROM seq_1_to_1000"

# One viewer, and the board with logins on. Streams need descriptors; they
# all come from one address, so the caps per address are lifted.
ulimit -n 8192
PASSWORD=bench-password
printf '%s\n' "$PASSWORD" | "$BOARD" --add-user "$WORK/users" viewer
AUTH="Basic $(printf 'viewer:%s' "$PASSWORD" | base64 -w0)"
INTERCOM_DB_OPTION_FILE=/dev/null INTERCOM_LOG_FILE=$WORK/failures.log \
  "$BOARD" --listen 127.0.0.1:0 --users "$WORK/users" \
  --max-connections-per-address 10000 --max-streams-per-address 10000 \
  >"$WORK/board.out" 2>"$WORK/board.err" &
BOARD_PID=$!
pids+=("$BOARD_PID")
for _ in $(seq 1 100); do
  grep -qs serving "$WORK/board.out" && break
  sleep 0.1
done
BOARD_PORT=$(sed -n 's#.*127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "$WORK/board.out")
[ -n "$BOARD_PORT" ] || { cat "$WORK/board.err" >&2; exit 1; }
get() { curl -sf -H "Authorization: $AUTH" "http://127.0.0.1:$BOARD_PORT$1"; }
for _ in $(seq 1 100); do
  [ "$(get /api/room | grep -o '"id":' | wc -l)" = 1000 ] && break
  sleep 0.1
done
get /api/room >"$WORK/room.json"
echo "room document: $(wc -c <"$WORK/room.json") bytes, $(grep -o '"id":' "$WORK/room.json" | wc -l) people"

# nginx: the same bytes, basic auth, one worker, no logging.
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/www/api"
cp "$WORK/room.json" "$WORK/nginx/www/api/room"
printf 'viewer:{PLAIN}%s\n' "$PASSWORD" >"$WORK/nginx/htpasswd"
chmod -R a+rX "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/www;
    default_type application/json;
    auth_basic "bench";
    auth_basic_user_file $WORK/nginx/htpasswd;
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -sf -o /dev/null -H "Authorization: $AUTH" "http://127.0.0.1:$NGINX_PORT/api/room" && break
  sleep 0.1
done
cmp -s <(curl -s -H "Authorization: $AUTH" "http://127.0.0.1:$NGINX_PORT/api/room") "$WORK/room.json" ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }

# wrk's requests per second and 99th percentile (ms) of one round.
round() {
  wrk -t2 -c64 -d"${SECONDS_EACH}s" --latency -H "Authorization: $AUTH" \
    "http://127.0.0.1:$1/api/room" >"$WORK/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$WORK/wrk.txt")
  grep -q "Non-2xx" "$WORK/wrk.txt" && { cat "$WORK/wrk.txt" >&2; echo "non-2xx answers" >&2; exit 1; }
  echo "$rps $p99"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "/api/room, 64 connections, $ROUNDS rounds of ${SECONDS_EACH}s each"
: >"$WORK/board.rounds"
: >"$WORK/nginx.rounds"
for _ in $(seq 1 "$ROUNDS"); do
  round "$BOARD_PORT" | tee -a "$WORK/board.rounds" | sed 's/^/  board: /'
  round "$NGINX_PORT" | tee -a "$WORK/nginx.rounds" | sed 's/^/  nginx: /'
done
board_rps=$(cut -d' ' -f1 "$WORK/board.rounds" | median)
board_p99=$(cut -d' ' -f2 "$WORK/board.rounds" | median)
nginx_rps=$(cut -d' ' -f1 "$WORK/nginx.rounds" | median)
nginx_p99=$(cut -d' ' -f2 "$WORK/nginx.rounds" | median)

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$BOARD_PID/status"; }

# Statements per second with one viewer: a stream of its own, nothing else.
statements_per_second() {
  local before after
  before=$(questions)
  sleep "$SECONDS_EACH"
  after=$(questions)
  # Each questions() call is one statement of its own.
  echo "scale=2; ($after - $before - 1) / $SECONDS_EACH" | bc
}
python3 "$ROOT/bench/board_streams.py" "$BOARD_PORT" "$AUTH" 1 \
  $((SECONDS_EACH + 2)) >"$WORK/one.out" &
pids+=($!)
sleep 1
one_viewer=$(statements_per_second)
sleep 2
idle_rss=$(rss_kib)

# 1,000 streams; then the room changes once, and every stream must see it.
python3 "$ROOT/bench/board_streams.py" "$BOARD_PORT" "$AUTH" "$STREAMS" \
  $((SECONDS_EACH + 8)) >"$WORK/streams.out" &
pids+=($!)
for _ in $(seq 1 600); do
  grep -q '^open' "$WORK/streams.out" && break
  sleep 0.1
done
grep -q '^open' "$WORK/streams.out" || { echo "the streams did not open" >&2; exit 1; }
sleep 2
streams_rss=$(rss_kib)
sql "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bench', 1001, 8)"
# The database's statements while 1,000 streams are open and wrk fetches the
# room as fast as it can.
wrk -t1 -c16 -d"${SECONDS_EACH}s" -H "Authorization: $AUTH" \
  "http://127.0.0.1:$BOARD_PORT/api/room" >/dev/null &
WRK_PID=$!
pids+=("$WRK_PID")
many_viewers=$(statements_per_second)
wait "$WRK_PID" || true
for _ in $(seq 1 100); do
  grep -q '^updated' "$WORK/streams.out" && break
  sleep 0.2
done
updated=$(awk '/^updated/ {print $2}' "$WORK/streams.out")
stream_mib=$(echo "scale=1; ($streams_rss - $idle_rss) / 1024" | bc)

half=$(echo "scale=0; $nginx_rps / 2" | bc)
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
rps_ok=$(echo "$board_rps >= $nginx_rps / 2" | bc)
p99_ok=$(echo "$board_p99 < 20" | bc)
mem_ok=$(echo "$stream_mib <= 64" | bc)
# "The same": within one statement a second, the occupancy's refresh.
db_ok=$(echo "d = $many_viewers - $one_viewer; if (d < 0) d = -d; d <= 1" | bc)
[ "${updated:-0}" = "$STREAMS" ] && streams_ok=1 || streams_ok=0

printf '\n%-44s %14s %14s %s\n' "figure" "measured" "goal" ""
printf '%-44s %14s %14s\n' "nginx /api/room (floor), requests/s" "$nginx_rps" ""
printf '%-44s %14s %14s\n' "nginx /api/room p99, ms" "$nginx_p99" ""
printf '%-44s %14s %14s %s\n' "board /api/room, requests/s" "$board_rps" ">= $half" "$(verdict "$rps_ok")"
printf '%-44s %14s %14s %s\n' "board /api/room p99, ms" "$board_p99" "< 20" "$(verdict "$p99_ok")"
printf '%-44s %14s %14s\n' "board RSS idle, MiB" "$(echo "scale=1; $idle_rss / 1024" | bc)" ""
printf '%-44s %14s %14s %s\n' "board RSS, 1,000 streams over idle, MiB" "$stream_mib" "<= 64" "$(verdict "$mem_ok")"
printf '%-44s %14s %14s %s\n' "streams that saw the change" "${updated:-0}" "$STREAMS" "$(verdict "$streams_ok")"
printf '%-44s %14s %14s\n' "database statements/s, 1 viewer" "$one_viewer" ""
printf '%-44s %14s %14s %s\n' "database statements/s, 1,000 viewers + wrk" "$many_viewers" "the same" "$(verdict "$db_ok")"
[ "$rps_ok$p99_ok$mem_ok$db_ok$streams_ok" = 11111 ]
