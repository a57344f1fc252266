#!/usr/bin/env bash
# Times the whole `skyvane-thumbnailer -s 256` process against the tools a Linux user would
# otherwise run, on the same full-size generated FITS files, with a warm page cache; beside
# it `cat` of the same file, warm and cold (the file dropped from the page cache before
# each run of each program), and a folder of 200 frames thumbnailed at two sizes file by
# file, as a file manager asks, against one `--fill-cache`.
# Installs the peers itself (libvips-tools, fitspng, imagemagick); prints medians and the
# ratio peer/Skyvane, and leaves every picture side by side in OUT (default
# build/compare).
#   bench/compare_thumbnailers.sh [RUNS] [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
out="${2:-build/compare}"

peers=(libvips-tools fitspng imagemagick libcfitsio-bin)
missing=()
for p in "${peers[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "run: sudo apt-get install -y ${missing[*]}" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bin=build/default/bin
[ -x "$bin/skyvane-thumbnailer" ] && [ -x "$bin/evict_page_cache" ] || { cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" >/dev/null; }
mkdir -p "$out/files" "$out/pictures"
out="$(cd "$out" && pwd)"  # vipsthumbnail takes -o relative to its input: give it whole paths
[ -f "$out/files/full_mono_u16_6000x4000.fits" ] || "$bin/skyvane-samples" --full "$out/files" >/dev/null
files=(full_mono_u16_6000x4000.fits full_f32_9576x6388.fits full_rggb_u16_6000x4000.fits)

# Median wall time in milliseconds of RUNS runs of a command: median_ms CMD... (after one
# warm-up run), or median_cold_ms FILE CMD... with FILE dropped from the page cache before
# each run.
median_runs() {
  local evict="$1" times=()
  shift
  [ -n "$evict" ] || "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    local t0 t1
    [ -z "$evict" ] || "$bin/evict_page_cache" "$evict"
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
median_ms() { median_runs "" "$@"; }
median_cold_ms() { median_runs "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f×", a / b; else print "-" }'; }

printf '| file | Skyvane ms (÷ cat) | cold: Skyvane / cat ms (÷) | vipsthumbnail ms (ratio) | fitspng ms (ratio) | convert -resize ms (ratio) |\n'
printf '|---|---|---|---|---|---|\n'
for f in "${files[@]}"; do
  src="$out/files/$f"
  base="${f%.fits}"
  cat "$src" >/dev/null  # warm the page cache
  sv=$(median_ms "$bin/skyvane-thumbnailer" -s 256 "$src" "$out/pictures/$base.skyvane.png")
  catw=$(median_ms cat "$src")
  svc=$(median_cold_ms "$src" "$bin/skyvane-thumbnailer" -s 256 "$src" "$out/pictures/$base.skyvane.png")
  catc=$(median_cold_ms "$src" cat "$src")
  cat "$src" >/dev/null  # warm again for the peers
  vips=$(median_ms vipsthumbnail "$src" --size 256 -o "$out/pictures/$base.vips.png")
  case "$f" in *9576x6388*) shrink=38 ;; *) shrink=24 ;; esac  # longer side to about 256
  fpng=$(median_ms fitspng -s "$shrink" -o "$out/pictures/$base.fitspng.png" "$src")
  im=$(median_ms convert "$src" -resize 256x256 "$out/pictures/$base.convert.png")
  printf '| %s | %s (%s) | %s / %s (%s) | %s (%s) | %s (%s) | %s (%s) |\n' "$f" "$sv" "$(ratio "$sv" "$catw")" \
    "$svc" "$catc" "$(ratio "$svc" "$catc")" "$vips" "$(ratio "$vips" "$sv")" \
    "$fpng" "$(ratio "$fpng" "$sv")" "$im" "$(ratio "$im" "$sv")"
done
# Tile-compressed copies made by fpack: Rice and HCOMPRESS of the 16-bit frame, and the
# float frame quantized (fpack's default). ImageMagick does not read them.
fz_rows=("full_mono_u16_6000x4000.fits:rice:" "full_mono_u16_6000x4000.fits:hcompress:-h" "full_f32_9576x6388.fits:rice:")
for row in "${fz_rows[@]}"; do
  IFS=: read -r f kind args <<<"$row"
  base="${f%.fits}_$kind"
  src="$out/files/$base.fits.fz"
  # shellcheck disable=SC2086  # args are fpack flags, word-split on purpose
  [ -f "$src" ] || fpack $args -O "$src" "$out/files/$f"
  cat "$src" >/dev/null
  sv=$(median_ms "$bin/skyvane-thumbnailer" -s 256 "$src" "$out/pictures/$base.skyvane.png")
  vips=$(median_ms vipsthumbnail "$src" --size 256 -o "$out/pictures/$base.vips.png")
  case "$f" in *9576x6388*) shrink=38 ;; *) shrink=24 ;; esac
  fpng=$(median_ms fitspng -s "$shrink" -o "$out/pictures/$base.fitspng.png" "$src")
  printf '| %s | %s | - | %s (%s) | %s (%s) | - |\n' "$base.fits.fz" "$sv" "$vips" "$(ratio "$vips" "$sv")" \
    "$fpng" "$(ratio "$fpng" "$sv")"
done

# A night's folder: 200 hard links to the 16-bit frame, thumbnailed at the two sizes a file
# manager asks for, one run per file and size, against one --fill-cache on every core.
folder="$out/folder"
rm -rf "$folder" "$out/cache"
mkdir -p "$folder" "$out/cache"
for i in $(seq -w 1 200); do ln "$out/files/full_mono_u16_6000x4000.fits" "$folder/light_$i.fits"; done
cat "$out/files/full_mono_u16_6000x4000.fits" >/dev/null
t0=$(date +%s%N)
for p in "$folder"/*.fits; do
  "$bin/skyvane-thumbnailer" -s 128 "$p" "$out/cache/one.png" >/dev/null 2>&1 || true
  "$bin/skyvane-thumbnailer" -s 256 "$p" "$out/cache/one.png" >/dev/null 2>&1 || true
done
t1=$(date +%s%N)
XDG_CACHE_HOME="$out/cache" "$bin/skyvane-thumbnailer" --fill-cache --sizes normal,large "$folder" >/dev/null
t2=$(date +%s%N)
per=$(( (t1 - t0) / 1000000 )); fill=$(( (t2 - t1) / 1000000 ))
printf '| folder of 200 × %s, normal + large | --fill-cache %s ms | 400 single runs %s ms (%s) | | | |\n' \
  "full_mono_u16_6000x4000.fits" "$fill" "$per" "$(ratio "$per" "$fill")"
rm -rf "$folder" "$out/cache"
echo "pictures: $out/pictures"
