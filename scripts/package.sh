#!/usr/bin/env bash
# Builds the Debian package: a Release build with Debian's hardening flags in
# build-package/ (or the folder given), installed under /usr, then cpack.
# Prints the path of intercom_<version>_<arch>.deb on standard output.
# Usage: scripts/package.sh [folder [cmake options...]]; scripts/test.sh
# passes the options that add the checks of the shipped programs (the
# package's tests, the cluster's and the browser's) to the same build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
BUILD_DIR=$(realpath -m "${1:-$ROOT/build-package}")
[ $# -gt 0 ] && shift

# The flags Debian builds its own packages with: fortified sources, stack
# protector, full RELRO, PIE. CMake reads no CPPFLAGS, hence their move.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
# A flag changed since the last run only reaches a fresh cache.
rm -f "$BUILD_DIR/CMakeCache.txt"
# Debian's optimisation (-O2 from dpkg-buildflags), not CMake's -O3 on top of
# it: what Debian's own builds of CMake projects do, and the board compiles
# in two thirds of the time.
cmake -S "$ROOT" -B "$BUILD_DIR" "${INTERCOM_GENERATOR[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_INSTALL_PREFIX=/usr \
  -DINTERCOM_TESTS=OFF "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" >/dev/null
# Old packages of other versions would only confuse whoever picks one up.
rm -f "$BUILD_DIR"/intercom_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls "$BUILD_DIR"/intercom_*.deb
