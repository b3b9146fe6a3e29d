#!/usr/bin/env bash
# Benchmarks the console against the stock MariaDB client tools, all on one
# private server of its own (data in build-bench/db/, a free port other than
# 3306), in one run:
#
#   1. listing 1,000,000 rows of usuario (selection 1) against
#      `mariadb --quick --batch` and its floor, a bare C fetch loop that
#      writes the same lines 64 KiB at a time (bench/bare_fetch.c), and
#      beside it the same loop writing each row line with one write(2);
#   2. 2,000 room entries (selection 9) and 2,000 of each update (selections
#      5 to 8) through one console process, against mariadb-slap running the
#      same statements with a new connection each; the entries also against
#      their floor, a bare C loop doing the same inserts (bench/bare_entry.c),
#      plain and at the console's timer slack;
#   3. start-up (selection 0) against `mariadb -e 'SELECT 1'`.
#
#   bench/run.sh [--doc] [listing] [operations] [startup]
#
# Prints a table of medians and ratios and keeps it, with hyperfine's JSON
# and the raw /usr/bin/time logs, in bench/results/ (git-ignored). --doc
# (or its old name --readme) also puts the table into doc/benchmarks.md, in
# its section "Listing, operations and start-up". Naming parts runs
# only those (for a look at one of them; the table then leaves out the rest).
#
# BENCH_RUNS timed runs per command (default 10), BENCH_ROWS rows in the big
# listing (default 1000000), BENCH_OPS operations per batch (default 2000).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
UPDATE_DOC=false
PARTS=()
for arg in "$@"; do
  case $arg in
  --doc | --readme) UPDATE_DOC=true ;;
  listing | operations | startup) PARTS+=("$arg") ;;
  *)
    echo "usage: $0 [--doc] [listing] [operations] [startup]" >&2
    exit 2
    ;;
  esac
done
[ ${#PARTS[@]} -gt 0 ] || PARTS=(listing operations startup)
runs_part() { [[ " ${PARTS[*]} " == *" $1 "* ]]; }

RUNS=${BENCH_RUNS:-10}
ROWS=${BENCH_ROWS:-1000000}
SMALL_ROWS=1000
OPS=${BENCH_OPS:-2000}
BUILD=$ROOT/build-bench
RESULTS=$ROOT/bench/results
INPUTS=$RESULTS/inputs

. "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" hyperfine time jq

# ---------------------------------------------------------------------------
# Build: the console as shipped (same build type as scripts/build.sh) and the
# bare fetch loop, without the tests.

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DINTERCOM_TESTS=OFF -DINTERCOM_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
CONSOLE=$BUILD/intercom
BARE=$BUILD/bench/bare_fetch
BARE_ENTRY=$BUILD/bench/bare_entry

# ---------------------------------------------------------------------------
# Server. Committing without a flush to disk keeps the disk out of the
# operation figures (both sides pay the same commits); the buffer pool holds
# the whole big table, so listings are never waiting for reads.

export INTERCOM_DB_DIR=$BUILD/db
export INTERCOM_DB_EXTRA_OPTIONS="--innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=512M --max-connections=200"
. "$ROOT/scripts/db.sh"
mkdir -p "$INTERCOM_DB_DIR" "$INPUTS"
if ! db_pid >/dev/null; then
  # Port 3306 belongs to the machine's own server, even when it is down.
  port=$(cat "$INTERCOM_DB_DIR/port" 2>/dev/null || echo 3306)
  while [ "$port" = 3306 ] || port_in_use "$port"; do
    port=$((20000 + RANDOM % 30000))
  done
  echo "$port" >"$INTERCOM_DB_DIR/port"
fi
db_start
trap db_stop EXIT
PORT=$MYSQL_TCP_PORT
STOCK_ARGS="--no-defaults --host=127.0.0.1 --port=$PORT --user=root"
echo "bench server on 127.0.0.1:$PORT" >&2

# The same made-up users everywhere: id n, name "nomen", and so on.
fill_users() { # database rows
  db_client -e "CREATE DATABASE IF NOT EXISTS $1 CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
  db_client "$1" <"$ROOT/db/schema.sql"
  local have
  have=$(db_client -N "$1" -e "SELECT COUNT(*) FROM usuario")
  [ "$have" = "$2" ] && return 0
  echo "loading $2 rows into $1.usuario" >&2
  db_client "$1" -e "TRUNCATE usuario; INSERT INTO usuario
    SELECT seq, CONCAT('nome', seq), CONCAT('usuario', seq, '@exemplo.com.br'),
           LPAD(seq, 11, '0'), CONCAT('119', LPAD(seq, 8, '0'))
    FROM seq_1_to_$2"
}
fill_users meubanco "$ROWS"
fill_users bench_small "$SMALL_ROWS"
fill_users bench_ops "$OPS"

# Before every timed batch: an empty room and the users as loaded.
cat >"$INPUTS/reset.sql" <<EOF
TRUNCATE sala;
UPDATE usuario SET nome = CONCAT('nome', id), email = CONCAT('usuario', id, '@exemplo.com.br'),
  CPF = LPAD(id, 11, '0'), celular = CONCAT('119', LPAD(id, 8, '0'));
EOF
RESET="mariadb $STOCK_ARGS bench_ops < $INPUTS/reset.sql"

status_value() { db_client -N -e "SHOW GLOBAL STATUS LIKE '$1'" | cut -f2; }

# ---------------------------------------------------------------------------
# Measuring. hyperfine times every command; each command also runs under
# /usr/bin/time, whose log gives CPU time and peak memory per run (the last
# RUNS lines are the timed runs, after the warm-up ones).

timed() { # log command...
  printf '/usr/bin/time -a -o %s -f "%%e %%U %%S %%M" %s' "$RESULTS/$1.time" "${*:2}"
}

median() { sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) exit 1
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wall() { # json name
  jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$RESULTS/$1.json"
}
cpu() { tail -n "$RUNS" "$RESULTS/$1.time" | awk '{ print $2 + $3 }' | median; }
rss() { tail -n "$RUNS" "$RESULTS/$1.time" | awk '{ print $4 }' | median; }

# The machine may be busy with other work, and its load drifts: instead of
# all runs of one command and then all of the next, every round runs each
# command `per-round` times, every other round in reverse order, so that a
# drift in the load falls on all of them alike. The rounds' times are gathered
# into json.json, with the median of each command.
bench() { # json warmup rounds per-round prepare|"" (name command)...
  local json=$1 warmup=$2 runs=$3 per_round=$4 prepare=$5
  shift 5
  local names=() commands=() order=() round i
  while [ $# -gt 0 ]; do
    rm -f "$RESULTS/$1.time"
    names+=("$1") commands+=("$2")
    shift 2
  done
  for ((round = 1; round <= runs; round++)); do
    echo "$json: round $round of $runs" >&2
    # Output through a pipe, as a screen or a pager reads it: writes to
    # /dev/null cost less than any reader's.
    local args=(--runs "$per_round" --style none --output pipe
      --export-json "$RESULTS/$json.$round.json")
    [ "$round" = 1 ] && args+=(--warmup "$warmup")
    [ -n "$prepare" ] && args+=(--prepare "$prepare")
    order=("${!names[@]}")
    [ $((round % 2)) = 0 ] && order=($(printf '%s\n' "${order[@]}" | sort -rn))
    for i in "${order[@]}"; do args+=(-n "${names[i]}" "${commands[i]}"); done
    hyperfine "${args[@]}" >/dev/null
  done
  jq -s 'def median: sort | if length % 2 == 1 then .[length / 2 | floor]
           else (.[length / 2 - 1] + .[length / 2]) / 2 end;
         { results: [ .[].results[] ] | group_by(.command)
             | map({ command: .[0].command, times: map(.times[]),
                     median: (map(.times[]) | median),
                     exit_codes: map(.exit_codes[]) }) }' \
    "$RESULTS/$json".[0-9]*.json >"$RESULTS/$json.json"
  rm -f "$RESULTS/$json".[0-9]*.json
}

fail() { echo "bench: $*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# 1. Listing

listing() {
  printf 1 >"$INPUTS/list.txt"
  local listed
  listed=$($CONSOLE <"$INPUTS/list.txt" | grep -c '^[0-9]* nome[0-9]* ' || true)
  [ "$listed" = "$ROWS" ] || fail "the console listed $listed rows, not $ROWS"

  local select_all="mariadb $STOCK_ARGS --quick --batch --skip-column-names meubanco -e 'SELECT * FROM usuario'"
  bench listing 2 "$RUNS" 1 "" \
    console "$(timed console "$CONSOLE < $INPUTS/list.txt")" \
    stock "$(timed stock "$select_all")" \
    bare "$(timed bare "$BARE")" \
    lines "$(timed lines "$BARE --lines")" \
    buffered "$(timed buffered "$BARE --buffered")" \
    console-small "INTERCOM_DB_NAME=bench_small $(timed console-small "$CONSOLE < $INPUTS/list.txt")"
}

# ---------------------------------------------------------------------------
# 2. Operations: OPS of one kind through one console process, and the same
# statements through mariadb-slap, one connection per statement.

# kind|selection|column|the value written for user `id`
OPERATIONS=(
  "entry|9|-|-"
  "name|5|nome|CONCAT('novo', id)"
  "email|6|email|CONCAT('novo', id, '@exemplo.com.br')"
  "celular|7|celular|CONCAT('219', LPAD(id, 8, '0'))"
  "cpf|8|CPF|LPAD(id + 500000000, 11, '0')"
)

# Runs `command` once after a reset and checks that it did OPS statements,
# each on a connection of its own.
verify() { # who command check-sql
  db_client bench_ops <"$INPUTS/reset.sql"
  local before connections done
  before=$(status_value Connections)
  bash -c "$2" >/dev/null 2>&1 || fail "$1 failed: $2"
  # Less the one that asks.
  connections=$(($(status_value Connections) - before - 1))
  done=$(db_client -N bench_ops -e "$3")
  [ "$done" = "$OPS" ] || fail "$1 did $done of $OPS statements"
  [ "$connections" -ge "$OPS" ] ||
    fail "$1 opened $connections connections for $OPS statements"
  echo "$1: $OPS statements, $connections connections" >&2
}

operations() {
  local operation kind selection column value check ours slap
  for operation in "${OPERATIONS[@]}"; do
    IFS='|' read -r kind selection column value <<<"$operation"
    if [ "$kind" = entry ]; then
      seq "$OPS" | awk '{ print "9", $1, "nome" $1, 8 }' >"$INPUTS/$kind.txt"
      seq "$OPS" | awk '{ printf "INSERT INTO sala (usuario, id, hora_entrada) VALUES (\047nome%d\047, %d, 8);\n", $1, $1 }' \
        >"$INPUTS/$kind.sql"
      check="SELECT COUNT(*) FROM sala WHERE usuario = CONCAT('nome', id) AND hora_entrada = 8"
    else
      db_client -N bench_ops -e "SELECT id, $value FROM usuario ORDER BY id" >"$INPUTS/$kind.values"
      awk -v s="$selection" '{ print s, $1, $2 }' "$INPUTS/$kind.values" >"$INPUTS/$kind.txt"
      awk -v c="$column" '{ printf "UPDATE usuario SET %s = \047%s\047 WHERE id = %d;\n", c, $2, $1 }' \
        "$INPUTS/$kind.values" >"$INPUTS/$kind.sql"
      check="SELECT COUNT(*) FROM usuario WHERE $column = $value"
    fi
    echo 0 >>"$INPUTS/$kind.txt"
    ours="INTERCOM_DB_NAME=bench_ops $CONSOLE < $INPUTS/$kind.txt"
    slap="mariadb-slap $STOCK_ARGS --create-schema=bench_ops --query=$INPUTS/$kind.sql --delimiter=';' --concurrency=1 --iterations=1 --detach=1"
    verify "console $kind" "$ours" "$check"
    verify "slap $kind" "$slap" "$check"
    if [ "$kind" = entry ]; then
      local floor="INTERCOM_DB_NAME=bench_ops $BARE_ENTRY $OPS"
      verify "floor $kind" "$floor" "$check"
      bench "$kind" 1 "$RUNS" 1 "$RESET" "console-$kind" "$ours" "slap-$kind" "$slap" \
        "floor-$kind" "$floor" \
        "floor-slack-$kind" "INTERCOM_DB_NAME=bench_ops $BARE_ENTRY --slack $OPS"
    else
      bench "$kind" 1 "$RUNS" 1 "$RESET" "console-$kind" "$ours" "slap-$kind" "$slap"
    fi
  done
}

# ---------------------------------------------------------------------------
# 3. Start-up

startup() {
  printf 0 >"$INPUTS/quit.txt"
  # Too short to time alone without the shell's own start-up spoiling it:
  # hyperfine subtracts that, measured once per call, so calls of many runs.
  bench startup 3 3 "$RUNS" "" \
    console-startup "$CONSOLE < $INPUTS/quit.txt" \
    stock-startup "mariadb $STOCK_ARGS -e 'SELECT 1'"
}

# The rest of the machine's work shows in the figures; say how much there was.
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
for part in "${PARTS[@]}"; do "$part"; done

# ---------------------------------------------------------------------------
# Summary

seconds() { awk -v t="$1" 'BEGIN { printf "%.3f s", t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v r="$1" -v limit="$2" 'BEGIN { print (r <= limit) ? "yes" : "**no**" }'; }
row() { printf '|'; printf ' %s |' "$@"; echo; }
# A row for "console / reference" wall times or CPU times.
compare() { # label limit console reference
  local r
  r=$(ratio "$3" "$4")
  row "$1" "$(seconds "$3") / $(seconds "$4")" "$r" "$2" "$(met "$r" "$2")"
}

summary() {
  local machine kind big small grown
  machine="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(free -g | awk '/^Mem:/ { print $2 }') GiB memory"
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $machine, kernel $(uname -r);"
  echo "load average before the run $LOAD, after it $(cut -d' ' -f1-3 /proc/loadavg);"
  echo "medians of $RUNS runs ($((RUNS * 3)) for start-up); MariaDB $(mariadb --version | sed 's/.*Distrib \([^,]*\).*/\1/')."
  echo
  row target measured ratio limit met
  row --- --- --- --- ---
  if runs_part listing; then
    compare "listing $ROWS rows, wall: console / floor" 1.05 \
      "$(wall listing console)" "$(wall listing buffered)"
    compare "listing, CPU user+sys: console / floor" 1.10 \
      "$(cpu console)" "$(cpu buffered)"
    compare "listing, wall: console / a write(2) per row" 1.00 \
      "$(wall listing console)" "$(wall listing lines)"
    compare "listing, CPU user+sys: console / stock client" 0.50 \
      "$(cpu console)" "$(cpu stock)"
    big=$(rss console) small=$(rss console-small)
    grown=$(awk -v a="$big" -v b="$small" 'BEGIN { printf "%+d", a - b }')
    row "listing, peak RSS: $ROWS rows vs $SMALL_ROWS rows" "$big KiB vs $small KiB" \
      "$grown KiB" "+1024 KiB" "$(met "$grown" 1024)"
  fi
  if runs_part operations; then
    compare "$OPS entry operations, wall: console / floor" 1.10 \
      "$(wall entry console-entry)" "$(wall entry floor-entry)"
    # The console sets a timer slack of 1 ns, which shortens a sleep of the
    # library's in every connect; the floor at the same slack shows what
    # is left of the console's own overhead.
    compare "$OPS entry operations, wall: console / floor at the same timer slack" 1.10 \
      "$(wall entry console-entry)" "$(wall entry floor-slack-entry)"
    for operation in "${OPERATIONS[@]}"; do
      kind=${operation%%|*}
      compare "$OPS $kind operations, wall: console / slap" 1.00 \
        "$(wall "$kind" "console-$kind")" "$(wall "$kind" "slap-$kind")"
    done
  fi
  if runs_part startup; then
    compare "start-up, wall: console / \`mariadb -e 'SELECT 1'\`" 1.00 \
      "$(wall startup console-startup)" "$(wall startup stock-startup)"
  fi
  if runs_part listing; then
    echo
    echo "Listing, wall and CPU (user+sys):"
    echo
    row program wall CPU
    row --- --- ---
    local name label
    for name in console stock bare buffered lines; do
      case $name in
      console) label="console, selection 1" ;;
      stock) label="\`mariadb --quick --batch\`" ;;
      bare) label="bare fetch loop, writes nothing" ;;
      buffered) label="bare fetch loop, lines written 64 KiB at a time (the floor)" ;;
      lines) label="bare fetch loop, one write(2) per row line" ;;
      esac
      row "$label" "$(seconds "$(wall listing $name)")" "$(seconds "$(cpu $name)")"
    done
  fi
}
summary >"$RESULTS/summary.md"
cat "$RESULTS/summary.md"

if $UPDATE_DOC; then
  "$ROOT/bench/put-figures.sh" bench "$RESULTS/summary.md" "$ROOT/doc/benchmarks.md"
fi
