#!/usr/bin/env bash
# Builds the fuzz preset and runs every target for a bounded time over seeds written by
# code. Fails on any crash, leak, timeout or out-of-memory.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
# SV_FUZZ_JOBS bounds the fuzzers (and build jobs) run at once; default: every core.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
jobs_max="${SV_FUZZ_JOBS:-$(nproc)}"
SKYVANE_FUZZ=1 bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs_max"
bin="build/fuzz/bin"
work="build/fuzz/run"
rm -rf "$work"
mkdir -p "$work"
"$bin/fuzz_make_seeds" "$work/seeds"

targets=()
for t in "$bin"/fuzz_*; do
  name="$(basename "$t")"
  [ "$name" = fuzz_make_seeds ] && continue
  targets+=("$name")
done

pids=()
for name in "${targets[@]}"; do
  mkdir -p "$work/corpus/$name" "$work/seeds/$name"
  dict=()
  case "$name" in
    fuzz_xml_pull|fuzz_xisf_header|fuzz_xpsm|fuzz_decode) dict=(-dict=fuzz/xml.dict) ;;
    fuzz_fits_header) dict=(-dict=fuzz/fits.dict) ;;
  esac
  ( "$bin/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$name-" \
      "$work/corpus/$name" "$work/seeds/$name" >"$work/$name.log" 2>&1 ) &
  pids+=("$!")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do sleep 1; done
done

failed=0
for i in "${!pids[@]}"; do
  name="${targets[$i]}"
  if wait "${pids[$i]}"; then
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo '?')"
    cov="$(grep -o 'cov: [0-9]*' "$work/$name.log" | tail -1 || true)"
    echo "fuzz: $name ok ($execs runs, $cov)"
  else
    echo "fuzz: $name FAILED; log follows" >&2
    tail -50 "$work/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
