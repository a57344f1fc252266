#!/usr/bin/env bash
# Screenshots of Dolphin (and Thunar) as a new user sees them, from the installed packages:
# run in a root of a Debian release that has the packages of this clone in build/packages
# (scripts/package.sh, run in the same root), e.g.
#   sudo SV_ROOTS=/some/overlay bash scripts/in-release.sh trixie -- bash scripts/screenshots_kde.sh
# It installs those packages, Dolphin and Thunar with the little they need under Xvfb (and
# what apt would add by default for the Information panel: libbaloowidgets-bin), makes
# a user with a fresh home folder and a folder of frames (the sample writer's and the real
# files of ../shared/samples), and writes PNGs into build/shots (SV_SHOTS: another folder).
# Not part of CI: it wants the archive and a few minutes.
# SV_SHOTS_ONLY: a space-separated list of the shots to take (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mkdir -p "${SV_SHOTS:-build/shots}" && cd "${SV_SHOTS:-build/shots}" && pwd)"
only=" ${SV_SHOTS_ONLY:-dolphin dolphin-limit info-fits info-ser info-measures thunar thunar-limit} "
wants() { [[ "$only" == *" $1 "* ]]; }
samples=../shared/samples

if [ "$(id -u)" -ne 0 ]; then
  echo "screenshots: installs packages and makes a user: run it as root in a release root" >&2
  exit 1
fi
ls build/packages/skyvane-*.deb >/dev/null 2>&1 && [ -x build/deb/bin/skyvane-samples ] || {
  echo "screenshots: no packages in build/packages or no sample writer in build/deb (scripts/package.sh first)" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive
# Reinstalled: a build of the same version since the last run still replaces the files.
apt-get install -y -qq --no-install-recommends --reinstall ./build/packages/*.deb >/dev/null
apt-get install -y -qq --no-install-recommends dolphin kio-extras \
  breeze breeze-icon-theme fonts-noto-core dbus-x11 xvfb xdotool imagemagick x11-utils \
  thunar tumbler xfwm4 libbaloowidgets-bin >/dev/null

# A new user: nothing in the home folder but the frames, no variable pointing anywhere.
user=astro
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
home="$(getent passwd "$user" | cut -d: -f6)"
rm -rf "$home"
mkdir -p "$home/Frames"
work="$(mktemp -d)"
chmod 1777 "$work"
build/deb/bin/skyvane-samples "$work" >/dev/null
for f in m42_mono_u16.fits m42_ha_f32.fits m42_mono_u16_rice.fits.fz m42_mono_u16.xisf \
  m8_rgb_cube.fits ngc7000_cfa_rggb.xisf rosette_rggb_u16.fits jupiter_rggb.ser \
  capture_mono_u16.ser ic1396_mef.fits; do
  cp "$work/$f" "$home/Frames/"
done
for f in fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit fits/siril132_qhy268m_mono_u16_rice.fit.fz \
  fits/siril106_seestar_debayered_rgb-cube_u16.fit xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf \
  xisf/pi193_400x300-u16.xisf; do
  cp "$samples/$f" "$home/Frames/"
done
# A picture that is no frame, larger than the limit the second Dolphin shot sets: Dolphin's
# own plugins keep that limit.
convert -size 1200x900 plasma:fractal "$home/Frames/not_a_frame.png"
chown -R "$user:$user" "$home"
uid="$(id -u "$user")"
runtime="/tmp/runtime-$user"
mkdir -p -m 700 "$runtime"
chown "$user:$user" "$runtime"

as_user() {
  setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups \
    env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="$runtime" DISPLAY=:7 ${bus:+DBUS_SESSION_BUS_ADDRESS="$bus"} "$@"
}
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

bus=
as_user Xvfb :7 -screen 0 1440x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do as_user xdpyinfo >/dev/null 2>&1 && break; sleep 0.2; done
eval "$(as_user dbus-launch --sh-syntax)"
bus="$DBUS_SESSION_BUS_ADDRESS"
pids+=("$DBUS_SESSION_BUS_PID")
as_user xfwm4 --compositor=off >/dev/null 2>&1 &
pids+=($!)
sleep 2

shoot() { # NAME: the whole screen
  as_user import -window root "$work/$1.png"
  cp "$work/$1.png" "$out/$1.png"
  echo "screenshots: $out/$1.png"
}
# Waits until the thumbnail cache holds N pictures, or 20 s: KIO stores none while the cache
# folder is missing, as it is in a new home.
wait_thumbnails() {
  for _ in $(seq 40); do
    [ "$(find "$home/.cache/thumbnails" -name '*.png' 2>/dev/null | wc -l)" -ge "$1" ] && break
    sleep 0.5
  done
  sleep 3
}
window_of() { # CLASS: the first mapped window of that class
  for _ in $(seq 60); do
    w="$(as_user xdotool search --onlyvisible --class "$1" 2>/dev/null | head -1)" && [ -n "$w" ] && {
      echo "$w"
      return
    }
    sleep 0.5
  done
  return 1
}
place() { # WINDOW
  as_user xdotool windowmove "$1" 0 0 windowsize "$1" 1440 1000 windowactivate --sync "$1" 2>/dev/null ||
    as_user xdotool windowmove "$1" 0 0 windowsize "$1" 1440 1000
  sleep 1
}
quit_dolphin() {
  as_user pkill -u "$user" -x dolphin 2>/dev/null || true
  sleep 1
}
frames="$(find "$home/Frames" -type f ! -name '*.png' | wc -l)"

if wants dolphin; then
  as_user dolphin --new-window "$home/Frames" >/dev/null 2>&1 &
  w="$(window_of dolphin)"
  place "$w"
  as_user xdotool mousemove 1400 980
  wait_thumbnails "$frames"
  shoot dolphin-thumbnails
  quit_dolphin
fi

if wants dolphin-limit; then
  # "Skip previews for local files above 1 MiB", a fresh cache: Skyvane's plugin ignores the
  # limit (every frame but the smallest is above it), Dolphin's image plugin keeps it.
  rm -rf "$home/.cache/thumbnails"
  printf '[PreviewSettings]\nMaximumSize=1048576\n' >"$home/.config/kdeglobals"
  chown "$user:$user" "$home/.config/kdeglobals"
  as_user dolphin --new-window "$home/Frames" >/dev/null 2>&1 &
  w="$(window_of dolphin)"
  place "$w"
  as_user xdotool mousemove 1400 980
  wait_thumbnails "$frames"
  shoot dolphin-thumbnails-over-1mib-limit
  ls -l "$home/Frames" >"$out/dolphin-limit-sizes.txt"
  quit_dolphin
  rm -f "$home/.config/kdeglobals"
fi

# The panel's left edge: on a row below the frames, the first column from the middle on
# whose colour is no longer the empty view's.
edge_of() {
  as_user import -window root "$work/edge.png"
  convert "$work/edge.png" -crop 1440x1+0+950 -depth 8 txt:- |
    awk -F'[ ,:]+' 'NR > 1 { c[$1] = $NF } END {
      for (x = 1001; x < 1439; x++) if (c[x] != c[1000]) { print x; exit }
      print 1265 }'
}
info_panel() { # FILE NAME: the Information panel on that file
  # F11 turns the panel on in a window whose state Dolphin has not stored yet.
  rm -f "$home/.local/state/dolphinstaterc" "$home/.config/dolphinrc"
  as_user dolphin --new-window --select "$1" >/dev/null 2>&1 &
  w="$(window_of dolphin)"
  place "$w"
  as_user xdotool key F11
  sleep 2
  # The panel's edge dragged left, so that its lines are not wrapped word by word.
  local x
  x="$(edge_of "$w")"
  as_user xdotool mousemove "$x" 950 sleep 0.3 mousedown 1 sleep 0.3 mousemove_relative -- -40 0 \
    sleep 0.2 mousemove_relative -- -150 0 sleep 0.2 mousemove_relative -- -150 0 sleep 0.3 mouseup 1
  as_user xdotool mousemove 1400 980
  sleep 5
  shoot "$2"
  quit_dolphin
}
wants info-fits && info_panel "$home/Frames/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" dolphin-info-fits
wants info-ser && info_panel "$home/Frames/jupiter_rggb.ser" dolphin-info-ser
if wants info-measures && [ -x /usr/bin/skyvane-measure ]; then
  as_user skyvane-measure "$home/Frames" >"$out/skyvane-measure.txt" 2>&1 || true
  info_panel "$home/Frames/m42_mono_u16.fits" dolphin-info-measures
fi

if wants thunar; then
  as_user thunar "$home/Frames" >/dev/null 2>&1 &
  w="$(window_of Thunar)"
  place "$w"
  as_user xdotool mousemove 1400 980
  wait_thumbnails "$frames"
  shoot thunar-thumbnails
  # Its Properties dialog on a frame, through Thunar's own D-Bus call, on the Observation page.
  as_user dbus-send --session --type=method_call --dest=org.xfce.FileManager /org/xfce/FileManager \
    org.xfce.FileManager.DisplayFileProperties \
    "string:file://$home/Frames/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" string::7 string:
  sleep 3
  d="$(as_user xdotool search --onlyvisible --name 'Properties' | head -1)"
  as_user xdotool windowactivate --sync "$d" 2>/dev/null || true
  # General, Emblems, Permissions, then Skyvane's page.
  as_user xdotool key ctrl+Page_Down ctrl+Page_Down ctrl+Page_Down
  sleep 1
  shoot thunar-observation
  as_user thunar -q 2>/dev/null || true
fi

if wants thunar-limit; then
  # Thunar's own limit at 1 MiB: the frames above it keep their icons. The settings window
  # says so, and its button raises the limit through xfconf.
  rm -rf "$home/.cache/thumbnails"
  as_user xfconf-query -c thunar -p /misc-thumbnail-max-file-size -n -t uint64 -s 1048576
  as_user thunar "$home/Frames" >/dev/null 2>&1 &
  w="$(window_of Thunar)"
  place "$w"
  as_user xdotool mousemove 1400 980
  sleep 10
  shoot thunar-under-1mib-limit
  as_user thunar -q 2>/dev/null || true
  as_user skyvane >/dev/null 2>&1 &
  w="$(window_of skyvane)"
  sleep 8
  shoot skyvane-limits
  # The button, at the foot of the window on the left (xfwm4 puts the window in the middle).
  as_user xdotool mousemove 554 800 click 1
  sleep 2
  shoot skyvane-limits-raised
  as_user xfconf-query -c thunar -p /misc-thumbnail-max-file-size >"$out/thunar-limit-after.txt" 2>&1 || true
  as_user pkill -u "$user" -x skyvane 2>/dev/null || true
  as_user thunar "$home/Frames" >/dev/null 2>&1 &
  w="$(window_of Thunar)"
  place "$w"
  as_user xdotool mousemove 1400 980
  wait_thumbnails "$frames"
  shoot thunar-after-raise
  as_user thunar -q 2>/dev/null || true
fi
