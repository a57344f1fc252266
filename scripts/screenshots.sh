#!/usr/bin/env bash
# Screenshots of GNOME Files, Nemo, the settings window and GNOME's Image Viewer with Skyvane,
# taken as a new user would see them: the packages built from this clone and installed with
# apt inside a root of a Debian release, a fresh user with a fresh home, no variable pointing
# at the build, on Xvfb with xfwm4, driven with xdotool. Not part of CI; needs root.
#   SV_ROOTS=DIR scripts/screenshots.sh SUITE OUTDIR         e.g. trixie /tmp/shots
# SV_ROOTS must name roots of your own (for example an overlay over CI's): the desktop
# programs are installed into them. OUTDIR gets SUITE-*.png and SUITE-notes.txt:
#   a  GNOME Files' list view, default window: Skyvane's default columns (none), the four
#      asked for first, then the star measures sorted by HFR
#   b  Properties of an unsigned 16-bit camera frame, and of a SER capture
#   c  Nemo and GNOME Files before and after the settings window's "Raise the limits"
#   d  a Bayer frame and Siril's RGB cube of it side by side (and their mean colours)
#   e  Image Viewer with a FITS, an XISF and a SER capture, properties shown
# The clicks are placed for the window sizes set here (GNOME Files 48, Nemo 6.4, Loupe 48).
set -euo pipefail
cd "$(dirname "$0")/.."

user=astro

# --- on the machine: enter the release's root, collect the pictures ---------------------------
host() {
  local suite="$1" out="$2"
  if [ "$(id -u)" -ne 0 ]; then
    echo "screenshots: needs root (a root of $suite, apt inside it)" >&2
    exit 1
  fi
  if [ -z "${SV_ROOTS:-}" ] || [ "$SV_ROOTS" = /var/cache/skyvane-roots ]; then
    echo "screenshots: set SV_ROOTS to roots of your own; desktop programs get installed there" >&2
    exit 1
  fi
  mkdir -p "$out" "build/roots/$suite/shots"
  rm -f "build/roots/$suite/shots/"*
  # The session's user writes there.
  chmod 1777 "build/roots/$suite/shots"
  local rc=0
  bash scripts/in-release.sh "$suite" -- bash scripts/screenshots.sh --inside || rc=$?
  for f in "build/roots/$suite/shots/"*; do cp "$f" "$out/$suite-$(basename "$f")"; done
  ls -1 "$out/$suite-"*
  return $rc
}

# --- in the root, as root: packages, the user, the files, the display -------------------------
inside() {
  bash scripts/package.sh >/dev/null
  export DEBIAN_FRONTEND=noninteractive
  local ours=() deb
  # Debian 12 has no glycin: no loader package, and no Image Viewer to show it.
  local viewer=()
  if apt-cache show loupe >/dev/null 2>&1; then viewer=(loupe glycin-loaders); fi
  for p in skyvane skyvane-common skyvane-thumbnailer skyvane-decoder skyvane-gdk-pixbuf \
    skyvane-nautilus skyvane-nemo skyvane-glycin-loader; do
    for deb in ./build/packages/"${p}"_*.deb; do
      if [ -e "$deb" ]; then ours+=("$deb"); fi
    done
  done
  apt-get install -y -qq --no-install-recommends nautilus nemo "${viewer[@]}" bubblewrap \
    xvfb xauth xfwm4 xdotool imagemagick x11-utils dbus dbus-x11 dconf-gsettings-backend \
    dconf-service libglib2.0-bin fonts-cantarell fonts-dejavu-core adwaita-icon-theme \
    librsvg2-common shared-mime-info "${ours[@]}" >/dev/null
  # A rebuild keeps its version: apt would leave the packages of the run before in place.
  apt-get install -y -qq --reinstall "${ours[@]}" >/dev/null
  # bwrap makes the mount point of the clone for root alone.
  chmod 755 /src
  if id "$user" >/dev/null 2>&1; then userdel -r "$user" >/dev/null 2>&1 || true; fi
  useradd -m -s /bin/bash "$user"
  local home="/home/$user" shared=/src/shared/samples gen
  gen="$(mktemp -d)"
  build/deb/bin/skyvane-samples --full "$gen" >/dev/null
  mkdir -p "$home/Astro/lights" "$home/Astro/full" "$home/Astro/colour"
  mv "$gen"/full_* "$home/Astro/full/"
  cp "$gen/m42_mono_u16.fits" "$home/Astro/full/"
  cp "$gen"/*.fits "$gen"/*.fz "$gen"/*.xisf "$gen"/*.ser "$home/Astro/lights/"
  rm -rf "$gen"
  cp "$shared/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" \
    "$shared/fits/siril132_qhy268m_mono_u16_rice.fit.fz" \
    "$shared/fits/siril132_qhy268m_mono_u16_funpacked.fit" \
    "$shared/fits/maximdl410_apogee_mono_u16_sip-wcs.fits" \
    "$shared/xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf" \
    "$shared/xisf/pi193_400x300-u16.xisf" "$home/Astro/lights/"
  cp "$shared/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" \
    "$shared/fits/siril106_seestar_debayered_rgb-cube_u16.fit" "$home/Astro/colour/"
  # The user's own files, not the read-only copies of the shared folder.
  chmod 644 "$home"/Astro/*/*
  chown -R "$user:" "$home"
  local uid
  uid="$(id -u "$user")"
  mkdir -p "/run/user/$uid"
  chown "$user:" "/run/user/$uid"
  chmod 700 "/run/user/$uid"
  # A display number no other X server has, the release roots' included: they share the
  # machine's abstract socket names.
  Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>/tmp/display >/tmp/xvfb.log 2>&1 &
  local xvfb=$! display i
  for ((i = 0; i < 50; i++)); do
    [ -s /tmp/display ] && break
    sleep 0.2
  done
  display=":$(head -1 /tmp/display)"
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 DISPLAY="$display" XDG_RUNTIME_DIR="/run/user/$uid" \
    dbus-run-session -- bash scripts/screenshots.sh --session
  kill "$xvfb" 2>/dev/null || true
}

# --- the user's session -----------------------------------------------------------------------
shots=build/shots

grab() { import -window root "$shots/$1.png"; }

# Until the screen stops changing (thumbnails and measures filling in), at most $1 s.
settle() {
  local i
  import -window root /tmp/settle-a.png
  for ((i = 0; i < ${1:-30}; i++)); do
    sleep 1
    import -window root /tmp/settle-b.png
    if [ "$(compare -metric AE /tmp/settle-a.png /tmp/settle-b.png null: 2>&1)" = 0 ]; then return 0; fi
    mv /tmp/settle-b.png /tmp/settle-a.png
  done
}

window_of() {
  local i w
  for ((i = 0; i < 30; i++)); do
    w="$(xdotool search --onlyvisible --class "$1" 2>/dev/null | head -1)" && [ -n "$w" ] && {
      xdotool windowactivate --sync "$w" >/dev/null 2>&1 || true
      echo "$w"
      return 0
    }
    sleep 0.5
  done
  echo "screenshots: no window of $1" >&2
  return 1
}

files() {
  nautilus --new-window "$@" >>/tmp/nautilus.log 2>&1 &
  window_of nautilus >/dev/null
}
files_quit() {
  nautilus -q >/dev/null 2>&1 || true
  sleep 1
  # GNOME Files 49 and later stay while a dialog of theirs is open.
  pkill -u "$USER" -x nautilus 2>/dev/null && sleep 1
  return 0
}
nemo_open() {
  nemo "$@" >>/tmp/nemo.log 2>&1 &
  window_of nemo >/dev/null
}
nemo_quit() {
  nemo --quit >/dev/null 2>&1 || true
  sleep 1
}

mean_colour() {
  local f="$1" md5 thumb
  md5="$(printf 'file://%s' "$f" | md5sum | cut -d' ' -f1)"
  thumb="$(find "$HOME/.cache/thumbnails" -name "$md5.png" | head -1)"
  [ -n "$thumb" ] || {
    echo "$(basename "$f"): no thumbnail"
    return
  }
  echo "$(basename "$f"): thumbnail $(identify -format '%wx%h' "$thumb"), mean RGB" \
    "$(convert "$thumb" -format '%[fx:round(mean.r*255)]/%[fx:round(mean.g*255)]/%[fx:round(mean.b*255)]' info:)"
}

session() {
  # A step that fails leaves its picture out, not the rest.
  set +e
  local notes="$shots/notes.txt" lights="$HOME/Astro/lights"
  xfwm4 >/tmp/xfwm4.log 2>&1 &
  sleep 2
  {
    echo "nautilus $(dpkg-query -W -f='${Version}' nautilus), nemo $(dpkg-query -W -f='${Version}' nemo)," \
      "loupe $(dpkg-query -W -f='${Version}' loupe), skyvane $(dpkg-query -W -f='${Version}' skyvane)"
    echo "limits before: GNOME Files $(gsettings get org.gnome.nautilus.preferences thumbnail-limit) MB," \
      "Nemo $(gsettings get org.nemo.preferences thumbnail-limit) bytes"
  } >"$notes"

  # c: before, with nothing in the thumbnail cache (a stored thumbnail shows whatever the limit).
  nemo_open "$lights"
  settle 40
  grab c1-nemo-before
  nemo_quit
  files "$HOME/Astro/full"
  settle 40
  grab c2-files-before
  files_quit
  skyvane >/tmp/skyvane.log 2>&1 &
  window_of skyvane >/dev/null
  sleep 2
  grab c3-settings-before
  # "Raise the limits", at the foot of the window.
  xdotool mousemove 553 750 click 1
  sleep 3
  grab c4-settings-after
  pkill -u "$USER" -x skyvane || true
  echo "limits after: GNOME Files $(gsettings get org.gnome.nautilus.preferences thumbnail-limit) MB," \
    "Nemo $(gsettings get org.nemo.preferences thumbnail-limit) bytes" >>"$notes"
  nemo_open "$lights"
  settle 60
  grab c5-nemo-after
  nemo_quit
  files "$HOME/Astro/full"
  settle 90
  grab c6-files-after
  files_quit

  # a: the list view (Ctrl+1) in the default window, with Skyvane's default columns (none).
  files "$lights"
  xdotool key ctrl+1
  settle 30
  grab a1-files-list-default
  files_quit
  # The four asked for first, as the Visible Columns dialog would set them.
  gsettings set org.gnome.nautilus.list-view default-visible-columns \
    "['name', 'size', 'date_modified', 'Skyvane::skyvane_object', 'Skyvane::skyvane_frame_type', 'Skyvane::skyvane_filter', 'Skyvane::skyvane_exposure']"
  files "$lights"
  settle 30
  grab a2-files-list-four-columns
  files_quit
  # The star measures in a large window; HFR just left of the star column, at the right end.
  local cols="'name', 'size', 'Skyvane::skyvane_object', 'Skyvane::skyvane_stars', 'Skyvane::skyvane_fwhm', 'Skyvane::skyvane_eccentricity', 'Skyvane::skyvane_quality', 'Skyvane::skyvane_hfr'"
  gsettings set org.gnome.nautilus.list-view default-visible-columns "[$cols]"
  gsettings set org.gnome.nautilus.list-view default-column-order "[$cols, 'date_modified', 'starred']"
  gsettings set org.gnome.nautilus.window-state initial-size '(1400, 850)'
  files "$lights"
  settle 60
  xdotool mousemove 1265 59 click 1
  # Back to the top of the list, which the sort leaves scrolled.
  xdotool mousemove 700 400 click 4 click 4 click 4 click 4 click 4 click 4 click 4 click 4
  xdotool mousemove 700 880
  settle 30
  grab a3-files-sorted-by-hfr
  files_quit

  # b: Properties (Alt+Return) of the camera's unsigned 16-bit frame, then its Observation
  # page. GNOME Files 48 opens Properties in a window of its own, 49 and later in a dialog
  # over the folder's window that scrolls.
  gsettings set org.gnome.nautilus.window-state initial-size '(890, 550)'
  local major pages page wheel shut
  major="$(dpkg-query -W -f='${Version}' nautilus | cut -d. -f1)"
  if [ "$major" -ge 49 ]; then
    pages="440 300" page="444 478" wheel="440 300" shut="661 42"
  else
    pages="718 500" page="718 763" wheel="718 500" shut="936 94"
  fi
  properties() {
    nautilus --select "$1" >>/tmp/nautilus.log 2>&1 &
    window_of nautilus >/dev/null
    sleep 3
    xdotool key alt+Return
    sleep 3
    [ -z "$2" ] || grab "$2"
    # shellcheck disable=SC2086
    xdotool mousemove $pages click 5 click 5 click 5 click 5 click 5 click 5 click 5 click 5
    sleep 1
    # shellcheck disable=SC2086
    xdotool mousemove $page click 1
    sleep 2
  }
  properties "$lights/siril132_qhy268m_mono_u16_funpacked.fit" b1-properties
  # shellcheck disable=SC2086
  xdotool mousemove $wheel click 5 click 5 click 5 click 5 click 5 click 5 click 5 click 5 click 5 click 5
  sleep 1
  grab b2-properties-observation
  # shellcheck disable=SC2086
  xdotool mousemove $shut click 1
  files_quit
  properties "$lights/jupiter_rggb.ser" ""
  grab b3-properties-ser
  # shellcheck disable=SC2086
  xdotool mousemove $shut click 1
  files_quit

  # d: the Bayer frame and its RGB cube, large icons.
  gsettings set org.gnome.nautilus.preferences default-folder-viewer 'icon-view'
  gsettings set org.gnome.nautilus.icon-view default-zoom-level 'extra-large'
  files "$HOME/Astro/colour"
  settle 40
  grab d1-bayer-and-cube
  files_quit
  for f in "$HOME"/Astro/colour/*; do mean_colour "$f"; done >>"$notes"

  # e: Image Viewer; the properties panel is switched on once (Alt+Return) and stays on.
  local first=1 name file
  command -v loupe >/dev/null || return 0
  for name in e1-loupe-fits:"$lights/m42_mono_u16.fits" \
    e2-loupe-xisf:"$lights/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf" \
    e3-loupe-ser:"$lights/jupiter_rggb.ser"; do
    file="${name#*:}"
    loupe "$file" >>/tmp/loupe.log 2>&1 &
    window_of loupe >/dev/null
    sleep 4
    if [ $first = 1 ]; then
      xdotool key alt+Return
      first=0
    fi
    settle 30
    grab "${name%%:*}"
    xdotool key ctrl+q
    sleep 2
    pkill -u "$USER" -x loupe 2>/dev/null && sleep 1
  done
  cp /tmp/nautilus.log /tmp/nemo.log /tmp/loupe.log "$shots/" 2>/dev/null || true
}

case "${1:-}" in
  --inside) inside ;;
  --session) session ;;
  *)
    [ $# -eq 2 ] || {
      echo "usage: SV_ROOTS=DIR $0 SUITE OUTDIR" >&2
      exit 2
    }
    host "$1" "$2"
    ;;
esac
