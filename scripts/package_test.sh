#!/usr/bin/env bash
# Installs the packages of scripts/package.sh with apt, as a user would, and asks the real
# clients about the installed system, with no staging prefix and none of the variables that
# point a client at another folder: GNOME's thumbnail factory in its sandbox, tumbler over
# D-Bus, KIO's preview job, gdk-pixbuf through the system's loader cache, QImageReader of
# Qt 6 and Qt 5 from their own plugin folders, KFileMetaData's extractor collection and the
# GNOME Files, Nemo and Thunar modules from their folders. Then an upgrade to a higher version must
# still draw, and a purge must leave nothing of ours. The machine's package set is put back
# as it was, whatever happens. Wants root, and a tree built with the tests (default build/ci).
#   SV_BUILD_DIR=build/ci SV_PACKAGE_DIR=build/packages scripts/package_test.sh
set -uo pipefail
cd "$(dirname "$0")/.."
build="${SV_BUILD_DIR:-build/ci}"
debs="${SV_PACKAGE_DIR:-build/packages}"
samples="$(cd .. && pwd)/shared/samples"
work="$(mktemp -d)"
arch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
loaders="/usr/lib/$arch/gdk-pixbuf-2.0/2.10.0/loaders"
cache="/usr/lib/$arch/gdk-pixbuf-2.0/2.10.0/loaders.cache"  # libgdk-pixbuf-2.0-0's trigger keeps it
export DEBIAN_FRONTEND=noninteractive
unset GDK_PIXBUF_MODULE_FILE QT_PLUGIN_PATH XDG_DATA_DIRS
# The installed programs draw with default settings, never with the developer's own.
mkdir -p "$work/config"
export XDG_CONFIG_HOME="$work/config"

if [ "$(id -u)" -ne 0 ]; then
  echo "package: installing packages wants root" >&2
  exit 1
fi
our_debs=()
packages=()
for d in "$debs"/*.deb; do
  case "$d" in *-dbgsym_*) continue ;; esac
  our_debs+=("$(realpath "$d")")
  packages+=("$(dpkg-deb -f "$d" Package)")
done
if [ ${#packages[@]} -eq 0 ]; then
  echo "package: no packages in $debs (run scripts/package.sh)" >&2
  exit 1
fi

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^ii/ { print $2 }' | sort; }
installed >"$work/before"
# Whatever happens: purge every package that was not installed before.
restore() {
  installed >"$work/now"
  mapfile -t added < <(comm -13 "$work/before" "$work/now")
  if [ ${#added[@]} -gt 0 ]; then apt-get purge -y -qq "${added[@]}" >/dev/null 2>&1; fi
}
trap 'restore; rm -rf "$work"' EXIT

passed=0
failed=0
# check NAME COMMAND...: one named result; the command's output is shown when it fails.
check() {
  local name="$1"
  shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1))
    echo "package: ok   $name"
  else
    failed=$((failed + 1))
    echo "package: FAIL $name"
    tail -40 "$work/out" | sed 's/^/    /'
  fi
}

# A gtest program that passed with nothing skipped: here every client must be there.
gtest_all() {
  local out
  out="$("$@" 2>&1)"
  local rc=$?
  echo "$out"
  [ $rc -eq 0 ] && ! grep -q '^\[  SKIPPED \]' <<<"$out"
}

apt_install() { apt-get install -y -qq "$@" >/dev/null; }
# The desktop tests in their installed-system mode: nothing staged, no variables.
installed_clients() { SV_DESKTOP_INSTALLED=1 gtest_all "$build/bin/sv_desktop_tests" --gtest_filter="$1"; }

apt-get update -qq >/dev/null
check "apt-get install ./…deb" apt_install "${our_debs[@]}"

# Where the hosts look, and the caches Debian's own triggers keep.
loaders_cached() {
  for kind in fits xisf ser; do grep -q "$loaders/libpixbufloader-skyvane-$kind.so" "$cache" || return 1; done
}
check "the loader cache names the loaders" loaders_cached
check "the MIME database knows XISF" grep -qx image/x-xisf /usr/share/mime/types
check "the MIME database knows SER" grep -qx image/x-ser /usr/share/mime/types
ser_type() {
  printf 'LUCAM-RECORDER' >"$work/capture.ser"
  gio info -a standard::content-type "$work/capture.ser" | grep -q 'image/x-ser'
}
check "gio gives a SER capture its type" ser_type
check "the desktop entries are valid" desktop-file-validate /usr/share/applications/skyvane.desktop /usr/share/applications/skyvane-quicklook.desktop
# AppStream 1.0 asks for a homepage, which the project has not got yet (as its lintian
# override says); everything else counts.
metainfo() {
  local file=/usr/share/metainfo/org.skyvane.Skyvane.metainfo.xml
  appstreamcli validate --no-net "$file" ||
    appstreamcli validate --no-net --override=url-homepage-missing=info "$file"
}
check "the metainfo is valid" metainfo
man_pages() {
  local p
  for p in skyvane skyvane-quicklook skyvane-thumbnailer skyvane-tool skyvane-qlmanage; do
    [ -n "$(MANWIDTH=80 man --warnings "$p" 2>&1 >/dev/null)" ] && return 1
    man -w "$p" || return 1
  done
}
check "every program has its man page" man_pages

# The real clients against the installed system.
check "GNOME's thumbnail factory in its sandbox" installed_clients 'GnomeThumbnailFactory.*'
check "tumbler over D-Bus" installed_clients 'Tumbler.*'
check "KIO's preview job" installed_clients 'Kio.*'
pixbuf() {
  SV_THUMBNAILER=/usr/bin/skyvane-thumbnailer SV_SAMPLES="$samples" SV_WORK="$work/pixbuf" \
    XDG_CACHE_HOME="$work/pixbuf/cache" /usr/bin/python3 tests/viewers/pixbuf_loader_test.py
}
check "gdk-pixbuf through the system's loader cache" pixbuf
# The installed preview window shows a frame, and gets it from the installed decoder.
preview_window() {
  local shot="$work/preview.png"
  HOME="$work/preview-home" QT_QPA_PLATFORM=offscreen strace -f -qq -s 256 -e trace=execve \
    -o "$work/preview.trace" /usr/bin/skyvane-quicklook --snapshot "$shot" \
    "$samples/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit" &&
    [ -s "$shot" ] &&
    grep -E 'execve\("/usr/(bin/\.\./)?libexec/skyvane/skyvane-decode", \[[^]]*"preview"' \
      "$work/preview.trace"
}
check "the preview window through the installed decoder" preview_window
# QImageReader must load our plugin from Qt's own folder, nothing else pointing there.
# Left out for Qt 5: with Qt 5's SVG plugin in the same folder (libqt5svg5), QImageReader asks
# it first about a .gz file by its bytes, and it takes any gzip stream for SVG. The build's
# own test, whose plugin folder comes first, shows the reading itself.
qt_reader() {
  local major="$1" filter='*'
  [ "$major" = 5 ] && filter='-*.GzippedFitsIsReadByWhatItHolds'
  QT_QPA_PLATFORM=offscreen QT_DEBUG_PLUGINS=1 "$build/bin/sv_viewers_qt${major}_reader_test" \
    --gtest_filter="$filter" >"$work/qt$major" 2>&1
  local rc=$?
  cat "$work/qt$major"
  local path="/usr/lib/$arch/qt$major/plugins/imageformats/libskyvane.so"
  # Qt 6 words it '"PATH" loaded library', Qt 5 'loaded library "PATH"'.
  [ $rc -eq 0 ] && grep -Fq -e "\"$path\" loaded library" -e "loaded library \"$path\"" "$work/qt$major" &&
    ! grep -q '^\[  SKIPPED \]' "$work/qt$major"
}
check "QImageReader of Qt 6 from its plugin folder" qt_reader 6
check "QImageReader of Qt 5 from its plugin folder" qt_reader 5
# KFileMetaData finds the extractor in its Qt's own plugin folder (QT_PLUGIN_PATH is unset), and
# the module test loads the installed GNOME Files module from Nautilus's folder.
check "KFileMetaData's collection finds the installed extractor" gtest_all "$build/bin/sv_kfilemetadata_test"
nautilus_module() {
  SV_NAUTILUS_MODULE="/usr/lib/$arch/nautilus/extensions-4/libskyvane-nautilus.so" \
    gtest_all "$build/bin/sv_nautilus_module_test"
}
check "the installed GNOME Files module" nautilus_module
nemo_module() {
  SV_NEMO_MODULE="/usr/lib/$arch/nemo/extensions-3.0/libskyvane-nemo.so" \
    NO_AT_BRIDGE=1 xvfb-run -a "$build/bin/sv_nemo_module_test" >"$work/nemo" 2>&1
  local rc=$?
  cat "$work/nemo"
  [ $rc -eq 0 ] && ! grep -q '^\[  SKIPPED \]' "$work/nemo"
}
check "the installed Nemo module" nemo_module
thunar_module() {
  SV_THUNAR_MODULE="/usr/lib/$arch/thunarx-3/skyvane-thunar.so" NO_AT_BRIDGE=1 \
    xvfb-run -a "$build/bin/sv_thunar_module_test" >"$work/thunar" 2>&1
  local rc=$?
  cat "$work/thunar"
  [ $rc -eq 0 ] && ! grep -q '^\[  SKIPPED \]' "$work/thunar"
}
check "the installed Thunar module" thunar_module
# glycin (Debian 13 and later): libglycin's C API, glycin's own sandbox on, loads our files
# through the installed loader as Image Viewer does; the hostile files give the decoder's
# outcome; no loader is left running. libglycin-1-dev wants lcms2's files and does not
# depend on them.
glycin_loads() {
  local dev=libglycin-2-dev
  apt-cache show libglycin-2-dev >/dev/null 2>&1 || dev=libglycin-1-dev
  apt_install "$dev" liblcms2-dev || return 1
  "$build/bin/skyvane-samples" --full "$work/glycin-gen" >/dev/null || return 1
  "$build/bin/sv_make_hostile_files" "$work/glycin-hostile" || return 1
  bash tests/viewers/glycin/run_in_root.sh --quick "$work/glycin-gen" "$samples" "$work/glycin-hostile"
}
if [[ " ${packages[*]} " == *" skyvane-glycin-loader "* ]]; then
  check "glycin loads through the installed loader, in its sandbox" glycin_loads
  rm -rf "$work/glycin-gen" "$work/glycin-hostile"
fi

# An upgrade: the same packages with a higher version over them still draw.
version="$(dpkg-query -W -f='${Version}' skyvane-common)"
higher="$version+upgrade1"
mkdir -p "$work/up"
bump() {
  local d deb
  for deb in "${our_debs[@]}"; do
    d="$work/up/tree"
    rm -rf "$d"
    dpkg-deb -R "$deb" "$d" || return 1
    sed -i -e "s/^Version: $version\$/Version: $higher/" -e "s/(= $version)/(= $higher)/g" "$d/DEBIAN/control"
    dpkg-deb -b "$d" "$work/up/$(basename "$deb" | sed "s/_${version}_/_${higher}_/")" >/dev/null || return 1
  done
  rm -rf "$d"
  apt_install "$work"/up/*.deb
}
check "upgrade to $higher" bump
upgraded() {
  for p in "${packages[@]}"; do [ "$(dpkg-query -W -f='${Version}' "$p")" = "$higher" ] || return 1; done
  loaders_cached
}
check "after the upgrade every package is $higher and the loader cached" upgraded
check "after the upgrade: GNOME's thumbnail factory" installed_clients 'GnomeThumbnailFactory.*'
check "after the upgrade: gdk-pixbuf" pixbuf
check "after the upgrade: QImageReader of Qt 6" qt_reader 6

# A purge leaves no file of ours, and the caches forget us.
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u | while read -r f; do [ -d "$f" ] || echo "$f"; done >"$work/files"
check "apt-get purge" apt-get purge -y -qq "${packages[@]}"
no_files_left() {
  local left=0 f
  while read -r f; do
    if [ -e "$f" ]; then echo "left: $f"; left=1; fi
  done <"$work/files"
  find /usr /etc -path /usr/local -prune -o -name '*skyvane*' -print | grep . && left=1
  [ -s "$work/files" ] && [ $left -eq 0 ]
}
check "no file of ours under /usr or /etc" no_files_left
check "the loader cache no longer names the loader" bash -c "[ -s '$cache' ] && ! grep -q skyvane '$cache'"
check "the MIME database no longer knows XISF" bash -c "! grep -qx image/x-xisf /usr/share/mime/types && [ ! -e /usr/share/mime/image/x-xisf.xml ]"
check "the MIME database no longer knows SER" bash -c "! grep -qx image/x-ser /usr/share/mime/types"

restore
installed >"$work/after"
check "the package set is as it was" cmp "$work/before" "$work/after"
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
