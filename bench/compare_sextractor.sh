#!/usr/bin/env bash
# Holds skyvane-measure's medians against SExtractor's (Debian's source-extractor) on real
# frames with stars: HFR against FLUX_RADIUS at half the flux, FWHM against FWHM_IMAGE, and
# eccentricity against sqrt(1 - 1/ELONGATION^2), over isolated, unflagged stars of S/N 20
# or more. A mosaic is given to SExtractor as the sums of its 2 x 2 cells (the luminance
# skyvane-measure measures), and its sizes doubled back to pixels; an RGB cube as its
# green plane. skyvane-measure takes the blur of sampling out of its sizes (a pixel's box,
# a mosaic cell's 2 x 2), SExtractor measures the image as sampled: the table gives both
# HFRs, the elongation a/b = 1 / sqrt(1 - e^2) stands beside SExtractor's ELONGATION, and
# the check compares like with like (ours with the sampling's blur put back, which
# for a Gaussian is 2 ln 2 x 2/12 cell^2 on HFR^2 and 8 ln 2 / 12 cell^2 on FWHM^2). Exits 1
# when such a median differs by more than 15 %.
#
#   bench/compare_sextractor.sh BUILD_DIR [FRAMES...]   (default: ../shared/samples' frames)
set -euo pipefail

build="${1:?usage: compare_sextractor.sh BUILD_DIR [FRAMES...]}"
shift
measure="$build/bin/skyvane-measure"
for tool in source-extractor fitscopy "$measure"; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 0 ]; then
  set -- "$here/../shared/samples/fits/siril132_qhy268m_mono_u16_funpacked.fit" \
    "$here/../shared/samples/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" \
    "$here/../shared/samples/fits/siril106_seestar_debayered_rgb-cube_u16.fit"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
config=/usr/share/source-extractor
cat >"$work/measure.param" <<'EOF'
X_IMAGE
Y_IMAGE
FLUX_AUTO
FLUXERR_AUTO
FLUX_RADIUS
FWHM_IMAGE
ELONGATION
FLAGS
EOF

# median of the numbers on standard input
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else print v[int(NR / 2) + 1]}'; }

printf '%-44s %5s | %5s %7s %7s %7s | %5s %7s %7s %7s | %5s %5s %7s\n' frame stars \
  "HFR" "sampled" "FLUX_R" "diff" "FWHM" "sampled" "FWHM_I" "diff" "a/b" "ELONG" "diff"
status=0
for frame in "$@"; do
  name="$(basename "$frame")"
  # What SExtractor sees, and the factor from its pixels to the frame's.
  scale=1
  rm -f "$work/input.fits" "$work/plain.fits"
  header="$(head -c 28800 "$frame" | fold -w 80 | tr -d '\0')"
  if grep -aq "^BAYERPAT=" <<<"$header"; then
    fitscopy "$frame" "$work/plain.fits"
    python3 - "$work/plain.fits" "$work/input.fits" <<'PY'
# Sums of the 2 x 2 cells of a 16-bit or 32-bit float image, written as 32-bit floats.
import array, sys
data = open(sys.argv[1], "rb").read()
cards, pos = {}, 0
while True:
    card = data[pos:pos + 80].decode("ascii", "replace"); pos += 80
    if card.startswith("END"): break
    if "=" in card[:10]: cards[card[:8].strip()] = card[10:].split("/")[0].strip()
pos = (pos + 2879) // 2880 * 2880
bitpix, w, h = int(cards["BITPIX"]), int(cards["NAXIS1"]), int(cards["NAXIS2"])
zero, scale = float(cards.get("BZERO", "0")), float(cards.get("BSCALE", "1"))
pix = array.array({16: "h", -32: "f"}[bitpix]); pix.frombytes(data[pos:pos + w * h * abs(bitpix) // 8]); pix.byteswap()
out = array.array("f")
for y in range(0, h - 1, 2):
    r0, r1 = pix[y * w:(y + 1) * w], pix[(y + 1) * w:(y + 2) * w]
    out.extend(4 * zero + scale * (a + b + c + d) for a, b, c, d in zip(r0[0::2], r0[1::2], r1[0::2], r1[1::2]))
head = "".join(c.ljust(80) for c in ["SIMPLE  =                    T", "BITPIX  =                  -32",
    "NAXIS   =                    2", "NAXIS1  = %20d" % (w // 2), "NAXIS2  = %20d" % (h // 2), "END"])
out.byteswap()
body = out.tobytes()
open(sys.argv[2], "wb").write(head.ljust(2880).encode() + body + b"\0" * (-len(body) % 2880))
PY
    scale=2
  elif grep -aq "^NAXIS3  = *3 " <<<"$header"; then
    fitscopy "$frame[*,*,2:2]" "$work/input.fits"
  else
    fitscopy "$frame" "$work/input.fits"
  fi
  rm -f "$work/cat.txt"
  # SExtractor wants the image 2-D; fitscopy keeps a third axis of 1, which it takes.
  (cd "$work" && source-extractor input.fits -c "$config/default.sex" \
    -PARAMETERS_NAME measure.param -FILTER_NAME "$config/default.conv" \
    -CATALOG_NAME cat.txt -CATALOG_TYPE ASCII -DETECT_THRESH 5 -ANALYSIS_THRESH 5 \
    -DETECT_MINAREA 5 -PHOT_FLUXFRAC 0.5 -VERBOSE_TYPE QUIET) || { echo "compare: SExtractor failed on $name" >&2; status=1; continue; }
  # Isolated, unflagged stars of S/N 20 or more.
  awk -v s="$scale" '$1 !~ /^#/ && $8 == 0 && $4 > 0 && $3 / $4 >= 20 && $5 > 0 {
      print $5 * s, $6 * s, $7 }' "$work/cat.txt" >"$work/stars.txt"
  sx_hfr="$(cut -d' ' -f1 "$work/stars.txt" | median)"
  sx_fwhm="$(cut -d' ' -f2 "$work/stars.txt" | median)"
  sx_ecc="$(cut -d' ' -f3 "$work/stars.txt" | median)"
  row="$(XDG_CACHE_HOME="$work/cache" "$measure" --csv "$frame" | tail -n 1)"
  IFS=, read -r _ stars hfr fwhm ecc _ _ _ <<<"$row"
  line="$(awk -v n="$name" -v st="$stars" -v h="$hfr" -v sh="$sx_hfr" -v f="$fwhm" -v sf="$sx_fwhm" \
    -v e="$ecc" -v se="$sx_ecc" -v c="$scale" 'BEGIN {
      l2 = log(2); hs = sqrt(h * h + 2 * l2 * 2 / 12 * c * c); fs = sqrt(f * f + 8 * l2 / 12 * c * c)
      dh = (hs - sh) / sh * 100; df = (fs - sf) / sf * 100
      ab = 1 / sqrt(1 - e * e); de = (ab - se) / se * 100
      printf "%-44s %5d | %5.2f %7.2f %7.2f %+6.1f%% | %5.2f %7.2f %7.2f %+6.1f%% | %5.2f %5.2f %+6.1f%%", \
        n, st, h, hs, sh, dh, f, fs, sf, df, ab, se, de
      bad = (dh > 15 || dh < -15 || df > 15 || df < -15 || de > 15 || de < -15); exit bad }')" || status=1
  echo "$line"
done
exit "$status"
