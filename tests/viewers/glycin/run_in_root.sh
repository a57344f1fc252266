#!/bin/bash
# Inside a Debian root with glycin, the Skyvane glycin loader and skyvane-decode installed
# (from the packages, or a make install), as GNOME's Image Viewer would load the files:
#
#   tests/viewers/glycin/run_in_root.sh [--quick] GENERATED SHARED [HOSTILE]
#
# GENERATED: a folder written by `skyvane-samples --full`; SHARED: ../shared/samples;
# HOSTILE: the crafted hostile files (sv_make_hostile_files DIR), each of which must give
# glycin the outcome it gives skyvane-decode (an error with its reason, or its picture).
# --quick leaves out the loader stopped with SIGSTOP, which glycin 2 waits 60 s for and
# glycin 1 for ever (CI runs it so).
# Builds glycin_load.c against the root's libglycin (1 or 2), then loads a FITS, an XISF,
# a tile-compressed FITS, a SER capture, a Lumora project and a 9576 x 6388 frame with
# glycin's sandbox on, each compared with skyvane-decode's picture (the gdk-pixbuf
# loader's); damaged files must fail with our reason; a loader killed or stopped in the
# middle of a frame must give the caller an error. Exits non-zero on the first surprise.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
gen="${1:?usage: run_in_root.sh [--quick] GENERATED SHARED [HOSTILE]}"
shared="${2:?usage: run_in_root.sh [--quick] GENERATED SHARED [HOSTILE]}"
hostile="${3:-}"
decoder=/usr/libexec/skyvane/skyvane-decode
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if pkg-config --exists glycin-2; then major=2; elif pkg-config --exists glycin-1; then major=1; else
  echo "run_in_root: no libglycin development files here" >&2
  exit 77
fi
cc -O2 -Wall -DSV_GLYCIN_MAJOR=$major "$here/glycin_load.c" -o "$work/glycin_load" \
  $(pkg-config --cflags --libs glycin-$major gio-2.0) -lpthread || exit 1
load="$work/glycin_load"
echo "glycin $(pkg-config --modversion glycin-$major), loader protocol $major+"

failed=0
check() {  # check WHAT COMMAND...: runs COMMAND, prints its lines, counts a failure
  local what="$1"
  shift
  echo "== $what"
  if ! "$@"; then
    echo "   FAILED: $what"
    failed=$((failed + 1))
  fi
}

for f in "$shared/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" \
         "$shared/xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf" \
         "$shared/fits/siril132_qhy268m_mono_u16_rice.fit.fz" \
         "$gen/capture_mono_u16.ser" "$gen/orion_project.lmproj" \
         "$gen/full_f32_9576x6388.fits"; do
  check "$(basename "$f")" "$load" --reference "$decoder" --give-up 120 "$f"
done

# Damaged files: cut short, a header that lies, bytes of no kind.
head -c 30000 "$gen/m42_mono_u16.fits" > "$work/cut.fits"
{ head -c 2880 "$gen/m42_mono_u16.fits" | sed 's/NAXIS1  =                 1200/NAXIS1  =             99999999/'; } > "$work/lying.fits"
head -c 4000 /dev/urandom > "$work/noise.fits"
printf 'XISF0100' > "$work/stub.xisf"
for f in cut.fits lying.fits stub.xisf; do
  check "damaged $f" "$load" --expect-error "Cannot show this file" --give-up 60 "$work/$f"
done
# Not ours at all: glycin finds no loader, or ours says it cannot tell what it is.
check "noise.fits" "$load" --expect-error "" --give-up 60 "$work/noise.fits"

# The hostile files: glycin's answer is the decoder's, and no loader is left behind.
if [ -n "$hostile" ]; then
  for f in "$hostile"/*; do
    check "hostile $(basename "$f")" "$load" --same-as "$decoder" --give-up 100 "$f"
  done
fi

check "loader killed in the middle of a frame" \
  "$load" --signal-loader 9 150 --give-up 120 "$gen/full_f32_9576x6388.fits"
if [ "$quick" = 1 ]; then
  echo "== loader stopped in the middle of a frame: left out (--quick)"
elif [ "$major" -ge 2 ]; then
  check "loader stopped in the middle of a frame (glycin's 60 s limit)" \
    "$load" --signal-loader 19 150 --give-up 120 "$gen/full_f32_9576x6388.fits"
else
  echo "== loader stopped in the middle of a frame: glycin 1 sets no time limit; giving up after 20 s"
  "$load" --signal-loader 19 150 --give-up 20 "$gen/full_f32_9576x6388.fits"
fi

# Every loader started above has ended with the program that asked (glycin's bubblewrap
# dies with its parent); none may be left behind. Ours are those of this session (a loader
# left behind is no longer a descendant, but keeps the session); other programs' loaders
# on the same machine are not counted.
session_of() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f4; }
ours="$(session_of $$)"
loaders() {
  local n=0 p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "skyvane-glycin-" ] && [ "$(session_of "${p#/proc/}")" = "$ours" ] &&
      n=$((n + 1))
  done
  echo "$n"
}
left="$(loaders)"
for _ in $(seq 20); do
  [ "$left" -eq 0 ] && break
  sleep 1
  left="$(loaders)"
done
echo "== loaders left running: $left"
[ "$left" -eq 0 ] || failed=$((failed + 1))

echo "run_in_root: $failed failure(s)"
[ "$failed" -eq 0 ]
