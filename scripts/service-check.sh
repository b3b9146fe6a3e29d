#!/usr/bin/env bash
# Checks the board's service (and the privacy run's timer) as Debian runs it: boots a Debian 12 container
# with systemd-nspawn, installs the package with apt inside and drives the
# unit through what an administrator and dpkg do to it. One PASS or FAIL line
# per check; exits 1 when any failed.
#
#   scripts/service-check.sh [PACKAGE.deb]
#
# Without an argument it builds the package with scripts/package.sh. The
# container's root is made once with debootstrap in .data/service-check/
# (git-ignored) and copied for every run, so a run changes nothing in it but
# the package's dependencies. Only debootstrap and apt reach the network
# (Debian's mirror, INTERCOM_CHECK_MIRROR); the container itself has a private
# network with loopback alone. INTERCOM_CHECK_KEEP=1 keeps the run's root for
# a look afterwards.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/packages.sh"
ensure_packages "${SERVICE_CHECK_PACKAGES[@]}"

[ "$(id -u)" -eq 0 ] || { echo "$0: systemd-nspawn needs root" >&2; exit 2; }
MIRROR=${INTERCOM_CHECK_MIRROR:-http://deb.debian.org/debian}
CACHE=$ROOT/.data/service-check
BASE=$CACHE/bookworm
RUN=$CACHE/run
MACHINE=intercom-check-$$
UNIT=intercom-board.service
CREDENTIALS=/run/credentials/$UNIT
STARTED=$SECONDS

if [ $# -ge 1 ]; then
  DEB=$(realpath "$1")
else
  DEB=$("$ROOT/scripts/package.sh")
fi
VERSION=$(dpkg-deb -f "$DEB" Version)
echo "package: $DEB"

NSPAWN_PID=""
LEADER=""
cleanup() {
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    # SIGTERM asks the container's systemd to shut down in order.
    kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    for _ in $(seq 60); do
      kill -0 "$NSPAWN_PID" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$NSPAWN_PID" 2>/dev/null || true
    wait "$NSPAWN_PID" 2>/dev/null || true
  fi
  if [ "${INTERCOM_CHECK_KEEP:-0}" != 1 ]; then rm -rf "$RUN"; fi
  rm -rf "$CACHE/packages"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The root: debootstrap once (some minutes), then only the package's
# dependencies, so that apt inside the container has nothing to download.
if [ ! -e "$BASE/.complete" ]; then
  echo "making the container's root with debootstrap (once)"
  rm -rf "$BASE.tmp"
  mkdir -p "$CACHE"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl \
    bookworm "$BASE.tmp" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -20 "$CACHE/debootstrap.log" >&2; exit 1; }
  # No getty on a console nobody reads.
  ln -sf /dev/null "$BASE.tmp/etc/systemd/system/console-getty.service"
  touch "$BASE.tmp/.complete"
  rm -rf "$BASE"
  mv "$BASE.tmp" "$BASE"
fi
in_root() {
  timeout 600 systemd-nspawn -q -D "$BASE" --register=no --keep-unit \
    --pipe env DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
# procps for kill and pgrep inside.
DEPENDS="$(dpkg-deb -f "$DEB" Depends), procps"
if ! in_root apt-get satisfy -y -qq --no-install-recommends "$DEPENDS" \
  >"$CACHE/satisfy.log" 2>&1; then
  in_root apt-get update -qq >/dev/null
  in_root apt-get satisfy -y -qq --no-install-recommends "$DEPENDS" \
    >"$CACHE/satisfy.log" 2>&1 || { cat "$CACHE/satisfy.log" >&2; exit 1; }
fi
in_root apt-get clean >/dev/null 2>&1

# This run's packages: the one under test and the same one with a higher
# version, for an upgrade.
PACKAGES=$CACHE/packages
rm -rf "$PACKAGES" "$RUN"
mkdir -p "$PACKAGES/tree"
cp "$DEB" "$PACKAGES/intercom.deb"
dpkg-deb -R "$DEB" "$PACKAGES/tree"
sed -i "s/^Version: .*/Version: $VERSION+check1/" "$PACKAGES/tree/DEBIAN/control"
dpkg-deb -b --root-owner-group "$PACKAGES/tree" "$PACKAGES/intercom-next.deb" >/dev/null
rm -rf "$PACKAGES/tree"
cp -a "$BASE" "$RUN"

echo "booting the container"
systemd-nspawn -q -D "$RUN" --boot --private-network --register=no \
  --keep-unit --machine="$MACHINE" --bind-ro="$PACKAGES:/mnt/packages" \
  --console=passive >"$CACHE/boot.log" 2>&1 &
NSPAWN_PID=$!
for _ in $(seq 100); do
  LEADER=$(pgrep -P "$NSPAWN_PID" -x systemd || true)
  [ -n "$LEADER" ] && break
  sleep 0.2
done
[ -n "$LEADER" ] || { echo "FAIL: the container did not boot"; cat "$CACHE/boot.log"; exit 1; }

# A command inside the booted container, with its environment only.
ct() {
  timeout 120 nsenter -t "$LEADER" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Its manager answers once its own socket is there.
state=""
for _ in $(seq 150); do
  state=$(ct systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
echo "container: ${state:-no answer}"

FAILED=0
PASSED=0
pass() { echo "PASS: $*"; PASSED=$((PASSED + 1)); }
fail() { echo "FAIL: $*"; FAILED=$((FAILED + 1)); }
# What went wrong goes to standard error, what a check reads to nowhere.
check() { # check WHAT COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null; then pass "$what"; else fail "$what"; fi
}

# Succeeds when the command fails, quietly.
fails() { ! "$@" >/dev/null 2>&1; }

prop() { ct systemctl show -P "$1" "$UNIT"; }
main_pid() { prop MainPID; }
# Waits up to $2 seconds for the unit's ActiveState to be $1.
wait_state() {
  local _
  for _ in $(seq $(($2 * 5))); do
    [ "$(prop ActiveState)" = "$1" ] && return 0
    sleep 0.2
  done
  echo "  $UNIT is $(prop ActiveState) ($(prop Result), status $(prop ExecMainStatus)), not $1" >&2
  return 1
}
# Waits for the board to answer on loopback inside the container.
http_code() { # http_code PATH [CURL-OPTIONS...]
  local path=$1
  shift
  ct curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" "http://127.0.0.1:8080$path" || true
}
wait_http() { # wait_http CODE PATH [CURL-OPTIONS...]
  local want=$1 got=""
  shift
  for _ in $(seq 50); do
    got=$(http_code "$@")
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  echo "  GET $1 answered ${got:-nothing}, not $want" >&2
  return 1
}
# A command as the service's own user, in the service's own view of the files.
as_service() {
  local pid uid gid
  pid=$(main_pid)
  uid=$(ct awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  gid=$(ct awk '/^Gid:/ { print $2 }' "/proc/$pid/status")
  ct nsenter -t "$pid" -m -S "$uid" -G "$gid" -- "$@"
}
# The same user in the container's view: what the sandbox alone hides.
as_service_user_outside() {
  local pid uid gid
  pid=$(main_pid)
  uid=$(ct awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  gid=$(ct awk '/^Gid:/ { print $2 }' "/proc/$pid/status")
  ct setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"
}
reset() { ct systemctl reset-failed "$UNIT" 2>/dev/null || true; }
# Started from a clean slate: no earlier start counts against the limit.
restart_clean() {
  reset
  ct systemctl restart "$UNIT" || true
  wait_state active 10
}
# Starts it with a broken setting and checks that it ends failed with that
# status and was not restarted in three restart intervals.
ends_failed() { # ends_failed STATUS
  reset
  ct systemctl start "$UNIT" 2>/dev/null || true
  wait_state failed 10 || return 1
  sleep 6
  local got
  got="$(prop ActiveState) $(prop ExecMainStatus) $(prop NRestarts)"
  [ "$got" = "failed $1 0" ] ||
    { echo "  state, status, restarts: $got, not failed $1 0" >&2; return 1; }
}
set_options() {
  ct sed -i "s|^INTERCOM_BOARD_OPTIONS=.*|INTERCOM_BOARD_OPTIONS=\"$1\"|" /etc/default/intercom-board
}
PASSWORD=check-password-1

# --- a first install leaves the service off
ct apt-get install -y -qq /mnt/packages/intercom.deb >"$CACHE/install.log" 2>&1 ||
  { cat "$CACHE/install.log"; fail "apt installs the package"; }
check "a first install neither enables nor starts the board" \
  test "$(ct systemctl is-enabled "$UNIT" || true) $(prop ActiveState)" = "disabled inactive"
# The privacy run: its timer runs from the install on; with no period set
# (as shipped) a run keeps everything, without a database, and succeeds.
PRIVACY=intercom-privacy
check "a first install starts the privacy run's timer" \
  test "$(ct systemctl show -P ActiveState $PRIVACY.timer)" = active
ct systemctl start $PRIVACY.service >/dev/null 2>&1 || true
check "the privacy run, nothing set, keeps everything and succeeds" \
  test "$(ct systemctl show -P Result $PRIVACY.service) $(ct journalctl -q -u $PRIVACY.service -o cat | grep -c 'everything is kept')" = "success 1"

# --- configured as doc/board.md says: viewers and the database password as
# credentials, a 0644 file in /etc/intercom that the service must not see
ct sh -c "install -d -m 0755 /etc/intercom &&
  printf '%s\n' '$PASSWORD' | intercom-board --add-user /etc/intercom/board-users ana >/dev/null &&
  printf 'not-a-real-password\n' >/etc/intercom/board-db-password &&
  chmod 0600 /etc/intercom/board-db-password &&
  printf 'readable by all\n' >/etc/intercom/probe && chmod 0644 /etc/intercom/probe &&
  mkdir -p /etc/systemd/system/$UNIT.d &&
  printf '[Service]\nLoadCredential=users:/etc/intercom/board-users\nLoadCredential=db-password:/etc/intercom/board-db-password\n' \
    >/etc/systemd/system/$UNIT.d/credentials.conf &&
  printf 'INTERCOM_DB_PASSWORD_FILE=$CREDENTIALS/db-password\n' >>/etc/default/intercom-board &&
  systemctl daemon-reload"
set_options "--listen 127.0.0.1:8080 --users $CREDENTIALS/users"
ct systemctl enable --now "$UNIT" >/dev/null 2>&1 || true
check "configured, enable --now starts it" wait_state active 10
check "it serves on loopback: /api/status asks for a login" wait_http 401 /api/status
check "the viewer from the users credential logs in" wait_http 200 /api/status -u "ana:$PASSWORD"
check "it answers /healthz (503: no database in the container)" wait_http 503 /healthz

# --- the sandbox
echo "systemd-analyze security:"
ct systemd-analyze security --no-pager "$UNIT" | grep -E '✗|Overall' | sed 's/^/  /' || true
exposure=$(ct systemd-analyze security --no-pager "$UNIT" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
check "exposure ${exposure:-unknown} is at most 2.0" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
check "a 0644 file in /etc/intercom is readable to the service's user outside the sandbox" \
  as_service_user_outside cat /etc/intercom/probe
check "the service cannot read it" fails as_service cat /etc/intercom/probe
check "the service reads /etc/default/intercom-board, 0644 too" \
  as_service cat /etc/default/intercom-board
check "the service reads its password credential" \
  test "$(as_service cat "$CREDENTIALS/db-password" 2>&1)" = not-a-real-password


# --- kill -9: back with another process
before=$(main_pid)
ct kill -9 "$before"
back() {
  local _ pid
  for _ in $(seq 50); do
    pid=$(main_pid)
    if [ "$(prop ActiveState)" = active ] && [ "$pid" != 0 ] && [ "$pid" != "$before" ]; then
      wait_http 401 /api/status
      return
    fi
    sleep 0.2
  done
  echo "  main PID still $(main_pid), state $(prop ActiveState)" >&2
  return 1
}
check "after kill -9 of its main PID it comes back and serves" back

# --- an upgrade restarts a running board, and leaves a stopped one stopped
running_program() { ct readlink "/proc/$(main_pid)/exe"; }
restart_clean >/dev/null
before=$(main_pid)
ct apt-get install -y -qq /mnt/packages/intercom-next.deb >"$CACHE/upgrade.log" 2>&1 ||
  { cat "$CACHE/upgrade.log"; fail "apt upgrades the package"; }
upgraded() {
  wait_state active 10 || return 1
  local pid program
  pid=$(main_pid)
  program=$(running_program)
  if [ "$pid" = "$before" ] || [ "$program" != /usr/bin/intercom-board ]; then
    echo "  main PID $before then $pid, running $program" >&2
    return 1
  fi
}
check "an upgrade to $VERSION+check1 restarts the running board on the new program" upgraded
ct systemctl stop "$UNIT"
ct dpkg -i /mnt/packages/intercom-next.deb >>"$CACHE/upgrade.log" 2>&1 ||
  fail "dpkg -i of the same package again"
check "installing again leaves a stopped board stopped" \
  test "$(prop ActiveState)" = inactive
check "installing again keeps it enabled" \
  test "$(ct systemctl is-enabled "$UNIT" || true)" = enabled

# --- errors that only a change of configuration cures end in "failed"
set_options "--listen 127.0.0.1:8080 --no-such-option"
check "a bad option (status 2) ends failed, not restarted" ends_failed 2
set_options "--listen 127.0.0.1:8080 --users $CREDENTIALS/users"
ct mv /etc/intercom/board-users /etc/intercom/board-users.away
check "a missing credential (status 243) ends failed, not restarted" ends_failed 243
ct mv /etc/intercom/board-users.away /etc/intercom/board-users
ct mv /usr/bin/intercom-board /usr/bin/intercom-board.away
check "a missing program (status 203) ends failed, not restarted" ends_failed 203
ct mv /usr/bin/intercom-board.away /usr/bin/intercom-board
check "configured again, it starts" restart_clean

# --- a failure that may pass (status 1: the address is taken) is retried,
# but not forever
ct systemctl stop "$UNIT"
ct systemd-run -q --unit=intercom-check-blocker /usr/bin/intercom-board --listen 127.0.0.1:8080
wait_http 503 /healthz >/dev/null || true
refusals() { ct journalctl -q -u "$UNIT" --no-pager | grep -c 'Start request repeated too quickly' || true; }
refused=$(refusals)
reset
ct systemctl start "$UNIT" 2>/dev/null || true
gives_up() {
  wait_state failed 30 || return 1
  local restarts
  restarts=$(prop NRestarts)
  sleep 6
  local got
  got="$(prop ActiveState) $(prop ExecMainStatus) $(prop NRestarts) $(($(refusals) - refused))"
  [ "$got" = "failed 1 $restarts 1" ] && [ "$restarts" -ge 1 ] && [ "$restarts" -le 5 ] ||
    { echo "  state, status, restarts, refusals: $got, not failed 1 $restarts (1 to 5) 1" >&2; return 1; }
}
check "an address taken (status 1) is retried, then given up on at the start limit" gives_up
ct systemctl stop intercom-check-blocker.service
check "the address free again, it starts" restart_clean

# --- remove stops it; purge forgets it; installing again leaves it off
ct apt-get remove -y -qq intercom >"$CACHE/remove.log" 2>&1 || fail "apt remove"
board_processes() { ct pgrep -c -f /usr/bin/intercom-board || true; }
check "apt remove stops it" test "$(prop ActiveState) $(board_processes)" = "inactive 0"
check "apt remove stops the privacy run's timer" \
  test "$(ct systemctl show -P ActiveState $PRIVACY.timer)" = inactive
LINK=/etc/systemd/system/multi-user.target.wants/$UNIT
ct apt-get purge -y -qq intercom >>"$CACHE/remove.log" 2>&1 || fail "apt purge"
check "apt purge leaves no enabled link" fails ct test -L "$LINK"
ct apt-get install -y -qq /mnt/packages/intercom.deb >>"$CACHE/install.log" 2>&1 ||
  fail "apt installs the package after a purge"
check "installed after a purge, it is neither enabled nor started" \
  test "$(ct systemctl is-enabled "$UNIT" || true) $(prop ActiveState)" = "disabled inactive"

echo "service-check took $((SECONDS - STARTED)) s"
echo "service-check: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
