#!/usr/bin/env bash
# The demo: installs what building the programs needs, builds them, generates the sample
# files and renders their thumbnails (and preview snapshots) into a gallery page. Once those
# packages are there it needs no network.
# SV_JOBS: build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh --build-only
# A developer's tree is used as it is; otherwise a tree of the programs alone, which needs
# none of the tests' packages.
if [ -f build/default/CMakeCache.txt ]; then
  build=build/default
else
  cmake --preset demo >/dev/null
  build=build/demo
fi
targets=(skyvane-samples skyvane-thumbnailer)
if grep -q '^SV_BUILD_UI:BOOL=ON' "$build/CMakeCache.txt"; then
  targets+=(skyvane-quicklook sv_app_probe)
fi
cmake --build "$build" -j "${SV_JOBS:-$(nproc)}" --target "${targets[@]}"
bin="$root/$build/bin"
gallery="$root/gallery"
rm -rf "$gallery"
mkdir -p "$gallery/samples" "$gallery/thumbs" "$gallery/previews"
"$bin/skyvane-samples" "$gallery/samples" >/dev/null

html="$gallery/index.html"
cat >"$html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Skyvane gallery</title>
<style>
body{background:#1c1c1c;color:#ddd;font:14px sans-serif;margin:24px}
h1,h2{font-weight:600} .grid{display:flex;flex-wrap:wrap;gap:18px}
figure{margin:0;background:#262626;padding:10px;border-radius:6px;width:276px}
figure.wide{width:820px} img{display:block;margin:auto;max-width:100%}
figcaption{margin-top:8px;font-size:12px;line-height:1.5;word-break:break-all}
.none{height:256px;display:flex;align-items:center;justify-content:center;color:#888}
</style></head><body><h1>Skyvane gallery</h1>
HTML

kind_of() {
  case "${1,,}" in
    *.xisf) echo "XISF image" ;;
    *.fits|*.fit|*.fts) echo "FITS image" ;;
    *.fz) echo "tile-compressed FITS" ;;
    *.gz) echo "gzipped FITS" ;;
    *.ser) echo "SER capture" ;;
    *.lmproj) echo "Lumora project" ;;
    *.xpsm) echo "PixInsight process icons" ;;
    *.seq) echo "Siril sequence" ;;
    *) echo "other" ;;
  esac
}
# Width and height from the PNG's IHDR chunk, big-endian at bytes 16 and 20.
png_size() {
  local b
  read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}
now_ms() { date +%s%3N; }

thumbs_section() {
  local title="$1"; shift
  echo "<h2>$title</h2><div class=\"grid\">" >>"$html"
  for f in "$@"; do
    local name; name="$(basename "$f")"
    local out="$gallery/thumbs/$name.png"
    local t0 t1 status
    t0=$(now_ms)
    if "$bin/skyvane-thumbnailer" -s 256 "$f" "$out" 2>/dev/null; then status=ok; else status=none; fi
    t1=$(now_ms)
    if [ "$status" = ok ]; then
      echo "<figure><img src=\"thumbs/$name.png\"><figcaption><b>$name</b><br>$(kind_of "$name") · thumbnail $(png_size "$out") px · $((t1 - t0)) ms</figcaption></figure>" >>"$html"
    else
      echo "<figure><div class=\"none\">no thumbnail</div><figcaption><b>$name</b><br>$(kind_of "$name") · $((t1 - t0)) ms</figcaption></figure>" >>"$html"
    fi
  done
  echo "</div>" >>"$html"
}

mapfile -t generated < <(find "$gallery/samples" -type f | sort)
thumbs_section "Thumbnails of the generated samples" "${generated[@]}"
shared="$root/../shared/samples"
if [ -d "$shared" ]; then
  mapfile -t real < <(find "$shared/fits" "$shared/xisf" -type f 2>/dev/null | sort)
  thumbs_section "Thumbnails of real files from capture and processing software" "${real[@]}"
fi

if [ -x "$bin/skyvane-quicklook" ]; then
  echo "<h2>Preview snapshots (800 × 600)</h2><div class=\"grid\">" >>"$html"
  for f in "${generated[@]}"; do
    name="$(basename "$f")"
    QT_QPA_PLATFORM=offscreen "$bin/skyvane-quicklook" --size 800x600 --snapshot "$gallery/previews/$name.png" "$f" >/dev/null 2>&1 || true
    if [ -f "$gallery/previews/$name.png" ]; then
      echo "<figure class=\"wide\"><img src=\"previews/$name.png\"><figcaption><b>$name</b> · $(kind_of "$name")</figcaption></figure>" >>"$html"
    fi
  done
  echo "</div>" >>"$html"
fi

if [ -x "$bin/sv_app_probe" ]; then
  # The settings window with default settings, grabbed offscreen.
  QT_QPA_PLATFORM=offscreen "$bin/sv_app_probe" "$gallery/settings-demo.plist" snapshot "$gallery/settings.png" >/dev/null 2>&1 || true
  [ -f "$gallery/settings.png" ] && echo "<h2>Settings window</h2><figure class=\"wide\"><img src=\"settings.png\"></figure>" >>"$html"
fi

echo "</body></html>" >>"$html"
echo "Gallery: $html"
