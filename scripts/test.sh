#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: "default") and runs every test.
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
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" --timeout 600
