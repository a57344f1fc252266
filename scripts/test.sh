#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: "default") and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
werror=()
if [ "${CI:-}" = true ]; then werror=(-DSV_WERROR=ON); fi
cmake --preset "$preset" "${werror[@]}" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" --timeout 600
