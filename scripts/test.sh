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
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" --timeout 600
