#!/usr/bin/env bash
# Before/after picture check for changes that must not change what users see. Renders every
# generated sample (skyvane-samples) and every shared sample (../shared/samples) with
# skyvane-thumbnailer at a few sizes, with skyvane-quicklook --snapshot and through the
# build's gdk-pixbuf loader (the viewers' full frame, and a picture asked at 512), and prints
# one checksum a picture. The checksum covers the PNG's geometry and decoded pixel rows, not its
# chunks, so a different compression level or text chunk does not count as a change.
#
#   scripts/compare_pictures.sh BIN_DIR > before.txt       one build's checksums
#   scripts/compare_pictures.sh BIN_BEFORE BIN_AFTER       both, then the difference (exit 1)
#
# BIN_DIR is a build's bin/ folder (build/default/bin). Each build renders the samples its
# own generator writes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sizes=(128 256 512)
jobs=4

usage() { echo "usage: $0 BIN_DIR [BIN_DIR_AFTER]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage

# sha256 over IHDR and the inflated IDAT stream with the row filters undone: the picture
# itself, whichever filters the encoder chose.
pixel_sum() {
  python3 - "$1" <<'EOF'
import hashlib, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    print("not-a-png"); sys.exit()
pos, ihdr, idat = 8, b"", b""
while pos + 8 <= len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR": ihdr = body
    elif kind == b"IDAT": idat += body
    pos += 12 + length
raw = zlib.decompress(idat)
width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", ihdr)
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour, 0)
if interlace or not channels:
    print(hashlib.sha256(ihdr + raw).hexdigest()); sys.exit()
bpp = max(1, channels * depth // 8)
stride = (width * channels * depth + 7) // 8
prev, rows = bytearray(stride), bytearray()
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    if kind == 1:
        for i in range(bpp, stride): row[i] = (row[i] + row[i - bpp]) & 255
    elif kind == 2:
        for i in range(stride): row[i] = (row[i] + prev[i]) & 255
    elif kind == 3:
        for i in range(stride): row[i] = (row[i] + ((row[i - bpp] if i >= bpp else 0) + prev[i]) // 2) & 255
    elif kind == 4:
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows += row
    prev = row
print(hashlib.sha256(ihdr + bytes(rows)).hexdigest())
EOF
}
export -f pixel_sum

# A viewer's picture: the whole frame, or one asked at a size, saved as PNG.
viewer_py='
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
path, size, out = sys.argv[1:4]
if size == "full": pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
else: pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(path, int(size), int(size))
pixbuf.savev(out, "png", [], [])
'

# One line a picture: "<checksum> <renderer> <sample>", sorted.
checksums() {
  local bin work
  bin="$(cd "$1" && pwd)"
  work="$(mktemp -d)"
  "$bin/skyvane-samples" "$work/generated" >/dev/null
  {
    find "$work/generated" -type f | sed "s|^$work/||;s|^|$work\t|"
    if [ -d "$root/../shared/samples" ]; then
      find "$root/../shared/samples" -type f ! -name MANIFEST.md | sed "s|^$root/../shared/||;s|^|$root/../shared\t|"
    fi
  } | sort >"$work/list"
  [ -s "$work/list" ] || { echo "no samples" >&2; exit 1; }
  # The loader cache the build writes for its tests names the build's own module, and the
  # MIME database beside the viewer tests knows XISF and project files.
  viewer_cache="$bin/../plugins/gdk-pixbuf/loaders.cache"
  viewer_share="$bin/../tests/viewers/share"
  [ -f "$viewer_cache" ] && [ -d "$viewer_share" ] && /usr/bin/python3 -c 'import gi' 2>/dev/null ||
    viewer_cache=""
  export bin work viewer_cache viewer_share viewer_py
  render() {
    local base="$1" name="$2" size out
    for size in "${sizes_list[@]}"; do
      out="$work/out/${name//\//_}.thumb$size.png"
      if "$bin/skyvane-thumbnailer" -s "$size" "$base/$name" "$out" 2>/dev/null; then
        echo "$(pixel_sum "$out") thumbnailer-$size $name"
      else
        echo "no-picture thumbnailer-$size $name"
      fi
    done
    if [ -n "$viewer_cache" ]; then
      for size in full 512; do
        out="$work/out/${name//\//_}.viewer$size.png"
        if GDK_PIXBUF_MODULE_FILE="$viewer_cache" XDG_DATA_DIRS="$viewer_share:/usr/share" /usr/bin/python3 -c "$viewer_py" "$base/$name" "$size" "$out" \
          >/dev/null 2>&1; then
          echo "$(pixel_sum "$out") viewer-$size $name"
        else
          echo "no-picture viewer-$size $name"
        fi
      done
    fi
    if [ -x "$bin/skyvane-quicklook" ]; then
      out="$work/out/${name//\//_}.preview.png"
      local shown=shown
      QT_QPA_PLATFORM=offscreen "$bin/skyvane-quicklook" --size 800x600 --snapshot "$out" "$base/$name" \
        >/dev/null 2>&1 || shown=error
      if [ -f "$out" ]; then echo "$(pixel_sum "$out") preview-800x600-$shown $name"
      else echo "no-picture preview-800x600 $name"; fi
    fi
  }
  export -f render
  export sizes_list_text="${sizes[*]}"
  mkdir -p "$work/out"
  while IFS=$'\t' read -r base name; do printf '%s\0%s\0' "$base" "$name"; done <"$work/list" |
    xargs -0 -n 2 -P "$jobs" bash -c 'read -r -a sizes_list <<<"$sizes_list_text"; render "$1" "$2"' _ |
    sort -k3,3 -k2,2
  rm -rf "$work"
}

if [ $# -eq 1 ]; then
  checksums "$1"
  exit 0
fi
before="$(mktemp)"
after="$(mktemp)"
trap 'rm -f "$before" "$after"' EXIT
checksums "$1" >"$before"
checksums "$2" >"$after"
echo "$(wc -l <"$before") pictures before, $(wc -l <"$after") after"
if diff "$before" "$after"; then
  echo "identical"
else
  echo "pictures differ" >&2
  exit 1
fi
