#!/usr/bin/env bash
# Request-to-stored-picture time through each desktop client for the full-size generated
# frames: GNOME's thumbnail factory (its bubblewrap sandbox included), tumbler over D-Bus
# (request to Ready) and KIO's preview job (job start to the picture, which KIO has stored
# by then; a new thumbnail worker process every run), beside the bare thumbnailer. Every
# run starts with no stored thumbnails and a new client process; median of RUNS runs after
# one warm-up. The factory's staging install lives under
# /usr/local (its sandbox sees the system folders only), so that row wants root.
#   bench/desktop_clients.sh [RUNS] [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
out="${2:-build/compare}"
bin=build/default/bin
py=/usr/bin/python3
tumblerd=/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd
[ -x "$bin/skyvane-thumbnailer" ] || { cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" >/dev/null; }
mkdir -p "$out/files"
[ -f "$out/files/full_mono_u16_6000x4000.fits" ] || "$bin/skyvane-samples" --full "$out/files" >/dev/null
files=(full_mono_u16_6000x4000.fits full_rggb_u16_6000x4000.fits full_mono_u16_6000x4000_thumb.xisf)

work=$(mktemp -d)
stage=""
cleanup() {
  rm -rf "$work"
  [ -z "$stage" ] || rm -rf "$stage"
}
trap cleanup EXIT
if [ -w /usr/local ]; then stage=$(mktemp -d /usr/local/skyvane-bench-XXXXXX); else stage=$(mktemp -d); fi
chmod 755 "$stage"
cmake --install build/default --prefix "$stage" >/dev/null 2>&1
export XDG_DATA_DIRS="$stage/share:/usr/local/share:/usr/share" PATH="$stage/bin:$PATH"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Milliseconds a client reported for one file with no stored thumbnails (KIO's service
# cache, also under XDG_CACHE_HOME, is kept): the last field of its answer line, which must
# be a picture.
client_ms() {
  local kind="$1" file="$2" line
  rm -rf "$XDG_CACHE_HOME/thumbnails"
  case "$kind" in
    gnome) line=$("$py" tests/desktop/gnome_factory_client.py large "$file" 2>/dev/null) ;;
    tumbler) line=$(dbus-run-session -- "$py" tests/desktop/tumbler_client.py "$tumblerd" large "$file" 2>/dev/null) ;;
    kio) line=$(QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$PWD/build/default/lib/qt5/plugins" \
                  dbus-run-session -- "$bin/sv_kio_preview_probe" 256 "$work" "$file" 2>/dev/null) ;;
  esac
  case "$line" in picture* | ready*) awk -F'\t' '{printf "%d\n", $NF * 1000}' <<<"$line" ;; *) echo "-" ;; esac
}
thumbnailer_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$bin/skyvane-thumbnailer" -s 256 "$1" "$work/t.png" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}

clients=(thumbnailer tumbler kio)
[ "${stage#/usr/}" != "$stage" ] && clients=(thumbnailer gnome tumbler kio)
printf '| file |'; for c in "${clients[@]}"; do printf ' %s ms |' "$c"; done; printf '\n|---|'
for _ in "${clients[@]}"; do printf -- '---|'; done; printf '\n'
for f in "${files[@]}"; do
  src="$PWD/$out/files/$f"
  cat "$src" >/dev/null  # warm the page cache
  printf '| %s |' "$f"
  for c in "${clients[@]}"; do
    [ "$c" = thumbnailer ] || client_ms "$c" "$src" >/dev/null  # warm-up
    for _ in $(seq "$runs"); do
      if [ "$c" = thumbnailer ]; then thumbnailer_ms "$src"; else client_ms "$c" "$src"; fi
    done | median | xargs printf ' %s |'
  done
  printf '\n'
done
