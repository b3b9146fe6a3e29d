#!/usr/bin/env bash
# A local MariaDB Galera cluster of three nodes behind HAProxy, all on
# 127.0.0.1: the shape of a three-machine deployment, for trying the console
# on it and for the cluster tests. Each node has a folder of its own; HAProxy
# sends every connection to one node at a time and to the next only when that
# one is not Synced and Primary (asked per node by a small agent).
#
#   scripts/cluster.sh start          create if needed, start what is not
#                                     running, load the schema, print the port
#   scripts/cluster.sh stop           stop HAProxy, the agents and the nodes
#   scripts/cluster.sh status         each node's state and HAProxy's view
#   scripts/cluster.sh port           the port to point the console at
#   scripts/cluster.sh node-port N    node N's own SQL port
#   scripts/cluster.sh kill N         SIGKILL node N (a machine lost)
#   scripts/cluster.sh start-node N   start node N again; it rejoins
#   scripts/cluster.sh wait-synced N  wait until node N is Synced and Primary
#   scripts/cluster.sh promote N      after quorum is lost, make node N's
#                                     side of the cluster primary again
#   scripts/cluster.sh logs [LINES]   the end of every node's error log
#   scripts/cluster.sh wipe           stop, then remove every node's data
#
# Sourced, it offers the same as functions (cluster_start exports
# MYSQL_TCP_PORT, the HAProxy port). INTERCOM_CLUSTER_DIR chooses another
# folder (default .data/cluster/; the tests use their own).

CLUSTER_ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$CLUSTER_ROOT_DIR/scripts/packages.sh"

CLUSTER_NODES=(1 2 3)
# Bounds, in tenths of a second, for what is awaited.
CLUSTER_NODE_WAIT=${INTERCOM_CLUSTER_NODE_WAIT:-1200}
CLUSTER_STOP_WAIT=600

cluster_dir() { echo "${INTERCOM_CLUSTER_DIR:-$CLUSTER_ROOT_DIR/.data/cluster}"; }
# Where the nodes' folders are: a folder, or a link to one elsewhere when the
# `mysql` account cannot reach the cluster folder, or when the folder's path
# is too long for the Unix sockets inside (108 bytes at most). The link's
# target is used, so that socket paths stay short.
nodes_dir() {
  local nodes
  nodes="$(cluster_dir)/nodes"
  if [ -L "$nodes" ]; then readlink "$nodes"; else echo "$nodes"; fi
}
node_dir() { echo "$(nodes_dir)/node$1"; }

# The account the nodes run as: as root, `mysql`, since the rsync state
# transfer drops to an unprivileged account that must read the data.
node_user() { if [ "$(id -u)" -eq 0 ]; then echo mysql; else id -un; fi; }

cluster_port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Every port the cluster needs, picked once and kept in the file `ports`:
# per node SQL, group communication, incremental and full state transfer and
# the agent; then HAProxy. Below the kernel's ephemeral range (32768 on),
# away from 3306.
cluster_pick_ports() {
  local file
  file="$(cluster_dir)/ports"
  [ -s "$file" ] && return 0
  local picked=() port tries=0
  while [ ${#picked[@]} -lt 16 ]; do
    port=$((20000 + RANDOM % 12000))
    tries=$((tries + 1))
    [ $tries -gt 1000 ] && { echo "no free ports found" >&2; return 1; }
    [[ " ${picked[*]} " == *" $port "* ]] && continue
    cluster_port_in_use "$port" && continue
    picked+=("$port")
  done
  echo "${picked[*]}" >"$file"
}

# cluster_port KIND [N]: KIND is sql, group, ist, sst or agent (per node) or
# haproxy.
cluster_port() {
  local ports kinds=(sql group ist sst agent) i
  read -r -a ports <"$(cluster_dir)/ports"
  [ "$1" = haproxy ] && { echo "${ports[15]}"; return; }
  for i in "${!kinds[@]}"; do
    [ "${kinds[$i]}" = "$1" ] && { echo "${ports[$(((${2} - 1) * 5 + i))]}"; return; }
  done
  return 1
}

node_client() {
  local n=$1
  shift
  mariadb --no-defaults --connect-timeout=2 --socket="$(node_dir "$n")/mariadbd.sock" -uroot "$@"
}

node_pid() {
  local pidfile
  pidfile="$(node_dir "$1")/mariadbd.pid"
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && cat "$pidfile"
}

# "4 Primary" when the node is Synced and in the primary component.
node_state() {
  node_client "$1" -N -B -e "SELECT
    (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
      WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE'),
    (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
      WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATUS')" 2>/dev/null | tr '\t' ' '
}

cluster_prepare_dirs() {
  local dir user
  dir=$(cluster_dir)
  user=$(node_user)
  mkdir -p "$dir"
  if [ ! -e "$dir/nodes" ]; then
    if [ ${#dir} -gt 70 ] ||
      { [ "$user" != "$(id -un)" ] && ! runuser -u "$user" -- test -x "$dir"; }; then
      local elsewhere
      elsewhere=$(mktemp -d /var/tmp/intercom-cluster.XXXXXX)
      chmod 755 "$elsewhere"
      ln -s "$elsewhere" "$dir/nodes"
    else
      mkdir "$dir/nodes"
    fi
  fi
  local n
  for n in "${CLUSTER_NODES[@]}"; do mkdir -p "$(node_dir "$n")"/{tmp,data}; done
  [ "$user" = "$(id -un)" ] || chown -R "$user:" "$(nodes_dir)/"
}

# Galera's timeouts are tuned for a LAN: a silent node is suspected after
# 1 s and dropped soon after, so that writes freeze for about a second when
# a machine is lost, rather than the default 5-15 s. A node starved of CPU for
# longer than that is dropped as well.
CLUSTER_EVS="evs.keepalive_period=PT0.2S;evs.inactive_check_period=PT0.2S;evs.suspect_timeout=PT1S;evs.inactive_timeout=PT2S;evs.join_retrans_period=PT0.2S"

write_node_config() {
  local n=$1 dir peers="" m
  dir=$(node_dir "$n")
  for m in "${CLUSTER_NODES[@]}"; do
    peers+="${peers:+,}127.0.0.1:$(cluster_port group "$m")"
  done
  cat >"$dir/my.cnf" <<EOF
[mysqld]
user=$(node_user)
datadir=$dir/data
tmpdir=$dir/tmp
socket=$dir/mariadbd.sock
pid-file=$dir/mariadbd.pid
log-error=$dir/error.log
port=$(cluster_port sql "$n")
bind-address=127.0.0.1
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_bin
sql-mode=STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION
max-connections=500
performance-schema=OFF
innodb-buffer-pool-size=64M
# A small redo log keeps a full state transfer short.
innodb-log-file-size=16M
# A committed write is on every node's memory before it is acknowledged;
# each node writes its log to disk once a second.
innodb-flush-log-at-trx-commit=2
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=/usr/lib/galera/libgalera_smm.so
wsrep-cluster-name=intercom
wsrep-cluster-address=gcomm://$peers
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:$(cluster_port group "$n")
wsrep-node-incoming-address=127.0.0.1:$(cluster_port sql "$n")
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:$(cluster_port sst "$n")
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(cluster_port group "$n");ist.recv_addr=127.0.0.1:$(cluster_port ist "$n");gcache.size=64M;$CLUSTER_EVS"

[sst]
# Errors of the state transfer go to the node's error log, not to syslog.
sst-syslog=-1
EOF
  # The agent HAProxy asks: "up" only for a node Synced and Primary.
  cat >"$dir/agent.sh" <<EOF
#!/usr/bin/env bash
state=\$(timeout 2 mariadb --no-defaults --connect-timeout=1 --socket='$dir/mariadbd.sock' -uroot -N -B -e "SELECT
  (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE'),
  (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATUS')" 2>/dev/null)
if [ "\$state" = "4	Primary" ]; then echo up; else echo down; fi
EOF
  chmod 755 "$dir/agent.sh"
  [ "$(node_user)" = "$(id -un)" ] || chown "$(node_user):" "$dir/my.cnf" "$dir/agent.sh"
}

# Waits, within CLUSTER_NODE_WAIT, until node N is Synced and Primary; on a
# failure shows the tail of its log.
cluster_wait_synced() {
  local n=$1 i
  for ((i = 0; i < CLUSTER_NODE_WAIT; i++)); do
    [ "$(node_state "$n")" = "4 Primary" ] && return 0
    kill -0 "$(cat "$(node_dir "$n")/started.pid" 2>/dev/null)" 2>/dev/null || break
    sleep 0.1
  done
  echo "node $n did not become Synced and Primary; see $(node_dir "$n")/error.log:" >&2
  tail -30 "$(node_dir "$n")/error.log" >&2
  return 1
}

# Starts node N; `bootstrap` makes it a new cluster of its own.
cluster_start_node() {
  local n=$1 how=${2:-join} dir
  dir=$(node_dir "$n")
  node_pid "$n" >/dev/null && return 0
  write_node_config "$n"
  # A joiner gets its data from the cluster by a full state transfer; only
  # the node that starts the cluster needs a database of its own first.
  if [ "$how" = bootstrap ] && [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --defaults-file="$dir/my.cnf" --wsrep-on=OFF \
      --auth-root-authentication-method=normal --skip-test-db \
      >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  fi
  local extra=()
  [ "$how" = bootstrap ] && extra=(--wsrep-new-cluster)
  setsid mariadbd --defaults-file="$dir/my.cnf" "${extra[@]}" \
    </dev/null >/dev/null 2>&1 &
  # The server writes its pid file only once a state transfer is done; until
  # then this one tells whether it still runs.
  echo $! >"$dir/started.pid"
  # A shell that sourced this file must not report the node's death.
  disown
}

# The last node to stop is the one marked safe to bootstrap from.
bootstrap_node() {
  local n
  for n in "${CLUSTER_NODES[@]}"; do
    grep -qs '^safe_to_bootstrap: 1' "$(node_dir "$n")/data/grastate.dat" &&
      { echo "$n"; return 0; }
  done
  # A new cluster: nothing has state yet.
  [ -e "$(node_dir 1)/data/grastate.dat" ] && return 1
  echo 1
}

start_agent() {
  local n=$1 dir
  dir=$(node_dir "$n")
  [ -s "$dir/agent.pid" ] && kill -0 "$(cat "$dir/agent.pid")" 2>/dev/null && return 0
  setsid socat "TCP-LISTEN:$(cluster_port agent "$n"),bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:$dir/agent.sh" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/agent.pid"
  disown
}

write_haproxy_config() {
  local dir n
  dir=$(cluster_dir)
  {
    cat <<EOF
global
  maxconn 2000
  pidfile $dir/haproxy.pid
  stats socket $(nodes_dir)/haproxy.sock mode 600 level admin

defaults
  mode tcp
  # A LAN answers a connect within milliseconds.
  timeout connect 500ms
  # An operation's connection lives for one statement; none stays idle.
  timeout client 60s
  timeout server 60s
  # A connect refused by a node that has just died is tried again, on
  # another node once that one is marked down.
  retries 3
  option redispatch 1

frontend intercom
  bind 127.0.0.1:$(cluster_port haproxy)
  default_backend galera

# One writing node at a time: the others are backups, taken in order when it
# is down. A node passes while it answers a login and its agent says it is
# Synced and Primary; connections to a node marked down are cut.
backend galera
  option mysql-check user haproxy_check post-41
  default-server check inter 500ms fastinter 250ms downinter 1s fall 2 rise 2 agent-check agent-inter 500ms on-marked-down shutdown-sessions
EOF
    for n in "${CLUSTER_NODES[@]}"; do
      echo "  server node$n 127.0.0.1:$(cluster_port sql "$n") agent-port $(cluster_port agent "$n")$([ "$n" -gt 1 ] && echo " backup")"
    done
  } >"$dir/haproxy.cfg"
}

haproxy_pid() {
  local pidfile
  pidfile="$(cluster_dir)/haproxy.pid"
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && cat "$pidfile"
}

load_schema() {
  node_client "$1" -e "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
    GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
    CREATE USER IF NOT EXISTS 'haproxy_check'@'127.0.0.1';
    CREATE DATABASE IF NOT EXISTS meubanco CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" &&
    node_client "$1" meubanco <"$CLUSTER_ROOT_DIR/db/schema.sql" || return 1
  local migration
  for migration in "$CLUSTER_ROOT_DIR"/db/migrate-*.sql; do
    node_client "$1" meubanco <"$migration" || return 1
  done
}

cluster_start() {
  ensure_packages "${CLUSTER_PACKAGES[@]}" || return 1
  cluster_prepare_dirs && cluster_pick_ports || return 1
  local n running="" first
  for n in "${CLUSTER_NODES[@]}"; do
    node_pid "$n" >/dev/null && running=$n
  done
  if [ -z "$running" ]; then
    first=$(bootstrap_node) || {
      echo "no node is marked safe to bootstrap (the cluster was not stopped" \
        "with 'cluster.sh stop'); see doc/cluster.md on recovering a cluster" >&2
      return 1
    }
    cluster_start_node "$first" bootstrap && cluster_wait_synced "$first" || return 1
    running=$first
  fi
  load_schema "$running" || return 1
  # Joiners one at a time: a node gives one full state transfer at a time.
  for n in "${CLUSTER_NODES[@]}"; do
    cluster_start_node "$n" && cluster_wait_synced "$n" || return 1
  done
  for n in "${CLUSTER_NODES[@]}"; do start_agent "$n"; done
  write_haproxy_config
  if ! haproxy_pid >/dev/null; then
    haproxy -D -f "$(cluster_dir)/haproxy.cfg" || return 1
  fi
  cluster_wait_haproxy || return 1
  export MYSQL_TCP_PORT
  MYSQL_TCP_PORT=$(cluster_port haproxy)
}

# Waits until HAProxy passes a statement to a node.
cluster_wait_haproxy() {
  local i
  for ((i = 0; i < 300; i++)); do
    mariadb --no-defaults --connect-timeout=1 -h127.0.0.1 \
      -P"$(cluster_port haproxy)" -uroot -N -B -e 'SELECT 1' >/dev/null 2>&1 &&
      return 0
    sleep 0.1
  done
  echo "HAProxy on port $(cluster_port haproxy) passes no connection" >&2
  return 1
}

stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < CLUSTER_STOP_WAIT; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "process $pid did not stop; killing it" >&2
  kill -9 "$pid" 2>/dev/null || true
}

cluster_stop() {
  [ -d "$(cluster_dir)" ] || return 0
  local pid n
  pid=$(haproxy_pid) && stop_pid "$pid"
  for n in "${CLUSTER_NODES[@]}"; do
    [ -s "$(node_dir "$n")/agent.pid" ] && stop_pid "$(cat "$(node_dir "$n")/agent.pid")"
    rm -f "$(node_dir "$n")/agent.pid"
  done
  # In reverse order, so that node 1, stopped last, holds every write and is
  # marked safe to bootstrap from.
  for n in $(printf '%s\n' "${CLUSTER_NODES[@]}" | sort -rn); do
    pid=$(node_pid "$n") && stop_pid "$pid"
  done
  return 0
}

cluster_kill_node() {
  local pid i
  pid=$(node_pid "$1") || return 0
  kill -9 "$pid"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "node $1 (pid $pid) survived SIGKILL" >&2
  return 1
}

cluster_promote() {
  node_client "$1" -e "SET GLOBAL wsrep_provider_options='pc.bootstrap=YES'" &&
    cluster_wait_synced "$1"
}

cluster_status() {
  local n pid state status=0
  if [ ! -s "$(cluster_dir)/ports" ]; then
    echo "no cluster in $(cluster_dir)"
    return 3
  fi
  for n in "${CLUSTER_NODES[@]}"; do
    if pid=$(node_pid "$n"); then
      state=$(node_state "$n")
      echo "node $n: running (pid $pid) on 127.0.0.1:$(cluster_port sql "$n"), wsrep state ${state:-unknown}"
    else
      echo "node $n: stopped"
      status=3
    fi
  done
  if pid=$(haproxy_pid); then
    echo "haproxy: running (pid $pid) on 127.0.0.1:$(cluster_port haproxy)"
    echo "show servers state galera" | socat - "UNIX-CONNECT:$(nodes_dir)/haproxy.sock" 2>/dev/null |
      awk 'NR > 2 && NF > 5 { printf "  %s: %s\n", $4, ($6 == 2 ? "up" : "down") }'
  else
    echo "haproxy: stopped"
    status=3
  fi
  return $status
}

cluster_logs() {
  local n
  for n in "${CLUSTER_NODES[@]}"; do
    echo "--- node $n: $(node_dir "$n")/error.log"
    tail -n "${1:-60}" "$(node_dir "$n")/error.log" 2>/dev/null
  done
  return 0
}

cluster_wipe() {
  cluster_stop
  [ -L "$(cluster_dir)/nodes" ] && rm -rf "$(nodes_dir)"
  rm -rf "$(cluster_dir)"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
  start)
    cluster_start
    echo "the cluster is up; point the console at it with MYSQL_TCP_PORT=$MYSQL_TCP_PORT"
    ;;
  stop) cluster_stop ;;
  status) cluster_status ;;
  port) cluster_port haproxy ;;
  node-port) cluster_port sql "$2" ;;
  kill) cluster_kill_node "$2" ;;
  start-node) cluster_start_node "$2" && cluster_wait_synced "$2" ;;
  wait-synced) cluster_wait_synced "$2" ;;
  promote) cluster_promote "$2" ;;
  logs) cluster_logs "${2:-60}" ;;
  wipe) cluster_wipe ;;
  *)
    echo "usage: $0 start|stop|status|port|logs [LINES]|wipe|node-port N|kill N|start-node N|wait-synced N|promote N" >&2
    exit 2
    ;;
  esac
fi
