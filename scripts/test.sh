#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: "default") and runs every test.
# SV_CONFIGURE: more CMake arguments for the configure step, as debian/rules takes them (CI's
# release roots leave out the benchmarks and fuzz replays, which Debian 12 builds and runs).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
# CI builds the same with warnings as errors: the ci presets.
if [ "${CI:-}" = true ]; then
  case "$preset" in
    default) preset=ci ;;
    asan) preset=ci-asan ;;
  esac
fi
# CI packages its optimised tree (scripts/package.sh with SV_BUILD_DIR=build/ci), so that tree
# is built with the flags debian/rules builds with: Debian's, hardening in full. They count
# when the tree is first configured.
if [ "$preset" = ci ] && command -v dpkg-buildflags >/dev/null; then
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  # As debhelper's CMake build does: CMake reads no CPPFLAGS.
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
fi
configure=()
if [ "$preset" = ci ] && command -v dpkg-architecture >/dev/null; then
  # debhelper 14 (Debian's next release) names the compilers by the machine's
  # triplet; the same names here keep the tree's cache when the packages are made from it.
  triplet="$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"
  if [ -x "/usr/bin/$triplet-g++" ]; then
    configure=(-DCMAKE_C_COMPILER="/usr/bin/$triplet-gcc" -DCMAKE_CXX_COMPILER="/usr/bin/$triplet-g++")
  fi
fi
# shellcheck disable=SC2086 # SV_CONFIGURE is a list of arguments
cmake --preset "$preset" "${configure[@]}" ${SV_CONFIGURE:-} >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" --timeout 600
