#!/bin/bash
# Time to the first picture of a 6000 x 4000 16-bit FITS frame, as Image Viewer gets it
# (libglycin, glycin's sandbox on, skyvane-glycin-loader) and as a GTK program gets it
# (gdk_pixbuf_new_from_file: Skyvane's gdk-pixbuf module and skyvane-decode). Run inside a
# Debian 13 or sid root with glycin and Skyvane's packages installed:
#
#   bench/glycin_first_picture.sh FRAME [RUNS]
#
# FRAME: full_mono_u16_6000x4000.fits from `skyvane-samples --full`. Prints each path's
# median and spread of RUNS (default 9) runs, each a fresh process, after one warm-up.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
frame="${1:?usage: glycin_first_picture.sh FRAME [RUNS]}"
runs="${2:-9}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if pkg-config --exists glycin-2; then major=2; else major=1; fi
cc -O2 -DSV_GLYCIN_MAJOR=$major "$here/tests/viewers/glycin/glycin_load.c" -o "$work/glycin_load" \
  $(pkg-config --cflags --libs glycin-$major gio-2.0) -lpthread
cc -O2 "$here/tests/viewers/glycin/pixbuf_load.c" -o "$work/pixbuf_load" \
  $(pkg-config --cflags --libs gdk-pixbuf-2.0)

times() {  # times PATTERN COMMAND...: the ms figure after PATTERN of each run
  local pattern="$1"
  shift
  "$@" > /dev/null  # warm-up: page cache, loader lists
  for _ in $(seq "$runs"); do
    "$@" | sed -n "s/.*$pattern \([0-9]*\) ms.*/\1/p"
  done | sort -n | awk '{a[NR]=$1} END {printf "median %d ms (min %d, max %d, %d runs)\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
}
echo "glycin $(pkg-config --modversion glycin-$major), gdk-pixbuf $(pkg-config --modversion gdk-pixbuf-2.0), $(nproc) cores"
echo "through glycin:     $(times "first picture after" "$work/glycin_load" "$frame")"
echo "through gdk-pixbuf: $(times "first picture after" "$work/pixbuf_load" "$frame")"
