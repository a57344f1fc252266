#!/usr/bin/env bash
# Builds the fuzz preset and runs every target for a bounded time over seeds written by
# code. Fails on any crash, leak, timeout or out-of-memory.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
# Every fuzz_* program of the build runs; a target's dictionary is the <target>.dict that
# fuzz/CMakeLists.txt puts beside it.
# SV_FUZZ_JOBS bounds the fuzzers (and build jobs) run at once; default: every core.
# SV_FUZZ_RSS_MB is each fuzzer's memory limit (default 2048). The fuzzers run at once
# never hold more than SV_FUZZ_MEMORY_MB between them (default: 3/4 of the memory
# available now): fewer run side by side, or each gets less, when memory is short.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
jobs_max="${SV_FUZZ_JOBS:-$(nproc)}"
rss_mb="${SV_FUZZ_RSS_MB:-2048}"
available_mb="$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
budget_mb="${SV_FUZZ_MEMORY_MB:-$((available_mb * 3 / 4))}"
if [ "$rss_mb" -gt "$budget_mb" ]; then rss_mb="$budget_mb"; fi
if [ "$rss_mb" -lt 256 ]; then
  echo "fuzz: only ${budget_mb} MiB of memory to share; need 256 MiB per fuzzer" >&2
  exit 1
fi
jobs="$((budget_mb / rss_mb))"
if [ "$jobs" -gt "$jobs_max" ]; then jobs="$jobs_max"; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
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
  [ -x "$t" ] || continue  # the dictionaries sit beside the programs
  [ "$name" = fuzz_make_seeds ] && continue
  targets+=("$name")
done
echo "fuzz: ${#targets[@]} targets, $jobs at once, ${rss_mb} MiB each, ${seconds} s each"

declare -A running=()
failed=0
# Waits for one fuzzer to end and reports it.
reap() {
  local pid=0 rc=0
  wait -n -p pid || rc=$?
  local name="${running[$pid]}"
  unset "running[$pid]"
  if [ "$rc" -eq 0 ]; then
    local execs cov
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo '?')"
    cov="$(grep -o 'cov: [0-9]*' "$work/$name.log" | tail -1 || true)"
    echo "fuzz: $name ok ($execs runs, $cov)"
  else
    echo "fuzz: $name FAILED; log follows" >&2
    tail -50 "$work/$name.log" >&2
    failed=1
  fi
}

for name in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$jobs" ]; do reap; done
  mkdir -p "$work/corpus/$name" "$work/seeds/$name"
  dict=()
  if [ -f "$bin/$name.dict" ]; then dict=(-dict="$bin/$name.dict"); fi
  "$bin/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss_mb" \
    -print_final_stats=1 -artifact_prefix="$work/$name-" \
    "$work/corpus/$name" "$work/seeds/$name" >"$work/$name.log" 2>&1 &
  running[$!]="$name"
done
while [ "${#running[@]}" -gt 0 ]; do reap; done
exit "$failed"
