#!/usr/bin/env bash
# Peak memory and start-up time of skyvane-thumbnailer, the two figures that decide
# whether a file manager can run it once per file without a second thought.
#   bench/thumbnailer_footprint.sh [BIN] [FILES]
# BIN: folder holding skyvane-thumbnailer and skyvane-samples (default build/default/bin);
# FILES: where the full-size generated frames live (default build/compare/files).
# Peak memory: /usr/bin/time -v on each full-size frame (target: under 48 MB on the 16-bit
# 6000 x 4000 FITS). Start-up: the mean wall time of a run that stops right after the
# first bytes of its input (a file that is no image), next to /bin/true as the floor.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/default/bin}"
files="${2:-build/compare/files}"
runs=200

[ -x "$bin/skyvane-thumbnailer" ] || { echo "no $bin/skyvane-thumbnailer: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
mkdir -p "$files"
[ -f "$files/full_mono_u16_6000x4000.fits" ] || "$bin/skyvane-samples" --full "$files" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-34s %12s %10s\n' "file" "peak RSS MB" "wall ms"
for f in full_mono_u16_6000x4000.fits full_rggb_u16_6000x4000.fits full_f32_9576x6388.fits; do
  "$bin/skyvane-thumbnailer" -s 256 "$files/$f" "$work/warm.png"  # warm page cache
  report=$(/usr/bin/time -v "$bin/skyvane-thumbnailer" -s 256 "$files/$f" "$work/out.png" 2>&1 >/dev/null)
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' <<<"$report")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' <<<"$report")
  ms=$(awk -F: '{printf "%.0f", ($1 * 60 + $2) * 1000}' <<<"$wall")
  printf '%-34s %12.1f %10s\n' "$f" "$(awk "BEGIN {print $kb / 1024}")" "$ms"
done

# Mean wall time of RUNS runs, in microseconds.
mean_us() {
  local t0 t1
  t0=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1 || true; done
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 / runs ))
}
echo "not an image" >"$work/notes.txt"
echo
echo "start-up, mean of $runs runs:"
printf '  %-40s %6s us\n' "skyvane-thumbnailer on a non-image" "$(mean_us "$bin/skyvane-thumbnailer" -s 256 "$work/notes.txt" "$work/none.png")"
printf '  %-40s %6s us\n' "/bin/true (process floor)" "$(mean_us /bin/true)"
