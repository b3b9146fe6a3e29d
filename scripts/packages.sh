# Sourced by the project's scripts: installs the Debian packages that are
# missing, with sudo when not root. Usage: ensure_packages pkg...
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  # Debian's server package tries to start its own service; stop it from doing
  # so where no init system runs (containers, CI).
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# The room board (intercom-board): Beast on Asio and Boost.URL (Boost 1.81,
# which Debian's default libboost-dev, 1.74, cannot be installed beside),
# OpenSSL for TLS, JSON, libsodium for the viewers' Argon2id hashes, and
# Howard Hinnant's date library for instants.
BOARD_PACKAGES=(libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libsodium-dev libhowardhinnant-date-dev)

# What building, running and testing the console and the board need (the
# tests make TLS certificates with openssl and network namespaces with
# iproute2).
BUILD_PACKAGES=(cmake ninja-build make g++ pkg-config libmariadb-dev libgtest-dev
  mariadb-server mariadb-client openssl iproute2 "${BOARD_PACKAGES[@]}")

# The board's benchmark (bench/board.sh): the load tool, nginx as the floor
# to compare with, Python for the event-stream viewers, curl and bc.
BOARD_BENCH_PACKAGES=(wrk nginx-light python3 curl bc)

# The fuzz target: clang and its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Building the Debian package (scripts/package.sh) and checking it: the
# build flags, shlibdeps and lintian, the tools that read the manual pages,
# and systemd-analyze for the board's unit.
PACKAGE_PACKAGES=(dpkg-dev fakeroot file lintian man-db groff-base systemd)
# The board's service booted for real (scripts/service-check.sh): a Debian
# root made with debootstrap, run with systemd-nspawn.
SERVICE_CHECK_PACKAGES=(debootstrap systemd-container)
# The local Galera cluster (scripts/cluster.sh): the nodes, their state
# transfer, HAProxy, the health agents, and `ss`, which Debian's transfer
# scripts use to find their ports.
CLUSTER_PACKAGES=(mariadb-server mariadb-client galera-4 rsync haproxy socat
  iproute2)
# The board's browser tests (tests/browser/): headless Chromium and its
# WebDriver, Selenium for Debian's python3, pdftotext and pdfinfo for the
# printed roll call, and a font: Chromium only recommends one, and without
# any its pages and PDFs carry no readable text. The tests run the browser in
# a time zone of their own, which the time zone data must know. nginx-light
# is the reverse proxy that terminates TLS in front of the board in
# test_proxy.py, with doc/proxy.md's configuration.
BROWSER_PACKAGES=(chromium chromium-driver python3-selenium poppler-utils nginx-light
  fonts-dejavu-core tzdata)

# Ninja for new build folders: it starts a test's own files while the
# libraries it links are still building. A folder keeps the generator it was
# made with.
INTERCOM_GENERATOR=(-G Ninja)
