#!/usr/bin/env bash
# Times the whole `skyvane-thumbnailer -s 256` process against the tools a Linux user would
# otherwise run, on the same full-size generated FITS files, with a warm page cache.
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
[ -x "$bin/skyvane-thumbnailer" ] || { cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" >/dev/null; }
mkdir -p "$out/files" "$out/pictures"
[ -f "$out/files/full_mono_u16_6000x4000.fits" ] || "$bin/skyvane-samples" --full "$out/files" >/dev/null
files=(full_mono_u16_6000x4000.fits full_f32_9576x6388.fits full_rggb_u16_6000x4000.fits)

# Median wall time in milliseconds of RUNS runs of a command (after one warm-up run).
median_ms() {
  local times=()
  "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

printf '| file | Skyvane ms | vipsthumbnail ms (ratio) | fitspng ms (ratio) | convert -resize ms (ratio) |\n'
printf '|---|---|---|---|---|\n'
for f in "${files[@]}"; do
  src="$out/files/$f"
  base="${f%.fits}"
  cat "$src" >/dev/null  # warm the page cache
  sv=$(median_ms "$bin/skyvane-thumbnailer" -s 256 "$src" "$out/pictures/$base.skyvane.png")
  vips=$(median_ms vipsthumbnail "$src" --size 256 -o "$PWD/$out/pictures/$base.vips.png")
  case "$f" in *9576x6388*) shrink=38 ;; *) shrink=24 ;; esac  # longer side to about 256
  fpng=$(median_ms fitspng -s "$shrink" -o "$out/pictures/$base.fitspng.png" "$src")
  im=$(median_ms convert "$src" -resize 256x256 "$out/pictures/$base.convert.png")
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f×", a / b; else print "-" }'; }
  printf '| %s | %s | %s (%s) | %s (%s) | %s (%s) |\n' "$f" "$sv" "$vips" "$(ratio "$vips" "$sv")" \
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
  vips=$(median_ms vipsthumbnail "$src" --size 256 -o "$PWD/$out/pictures/$base.vips.png")
  case "$f" in *9576x6388*) shrink=38 ;; *) shrink=24 ;; esac
  fpng=$(median_ms fitspng -s "$shrink" -o "$out/pictures/$base.fitspng.png" "$src")
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f×", a / b; else print "-" }'; }
  printf '| %s | %s | %s (%s) | %s (%s) | - |\n' "$base.fits.fz" "$sv" "$vips" "$(ratio "$vips" "$sv")" \
    "$fpng" "$(ratio "$fpng" "$sv")"
done
echo "pictures: $out/pictures"
