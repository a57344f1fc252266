#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Safe to run again: it installs only what is missing.
#   scripts/setup.sh                everything: the build, every test, the benchmarks
#   scripts/setup.sh --build-only   the programs and the gallery alone (scripts/demo.sh)
set -euo pipefail

build_only=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *)
    echo "usage: scripts/setup.sh [--build-only]" >&2
    exit 2
    ;;
esac

# Debian 12 and Ubuntu 24.04 have KDE Frameworks 5 and clang-format-14; Debian 13 and later
# (testing and sid say no VERSION_ID) and Ubuntu 26.04 have KDE Frameworks 6, on which
# Plasma 6 loads plugins.
release="$(. /etc/os-release && echo "${ID:-}:${VERSION_ID:-}")"
case "$release" in
  debian: | debian:1[3-9]* | debian:[2-9][0-9]* | ubuntu:2[6-9].* | ubuntu:[3-9][0-9].*) kf=6 ;;
  *) kf=5 ;;
esac

# What building the programs needs (the thumbnailer, the decoder, the preview and settings
# windows, the sample generator).
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev liblz4-dev libzstd-dev
  libplist-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core
  libdeflate-dev
  qt6-base-dev
  # the settings window reads the file managers' size limits (GSettings, key files)
  libglib2.0-dev
  # confinement of the thumbnailer and the decoder
  libseccomp-dev
  # the store of star measures
  libsqlite3-dev
)
PACKAGES=(
  "${BUILD_PACKAGES[@]}"
  libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcfitsio-dev
  shared-mime-info
  # the desktop's own clients, for the tests through them
  tumbler dbus libglib2.0-bin python3-gi gir1.2-gnomedesktop-3.0 bubblewrap
  "libkf${kf}kio-dev" kio-extras qtbase5-dev libgdk-pixbuf-2.0-dev
  # the details modules: KFileMetaData (Dolphin, Baloo), GNOME Files', Nemo's and Thunar's extensions
  "libkf${kf}filemetadata-dev" libnautilus-extension-dev libnemo-extension-dev libthunarx-3-dev
  # a display for the tests of GTK widgets
  xvfb xauth
  strace
  # references to test the tile-compressed FITS reader against
  libcfitsio-bin python3-astropy
  # the reference that bench/compare_sextractor.sh holds the star measures against
  source-extractor
  # SER captures from other software: FFmpeg reads them, fitsjs-ng (npm, below) writes them
  ffmpeg nodejs
  # the checks of the installed packages' desktop entries, metainfo and man pages
  desktop-file-utils appstream man-db
  # the roots of later Debian releases that CI builds and tests in (scripts/in-release.sh)
  debootstrap
)
# The formatting check (it is skipped where clang-format-14 is missing: later releases lay
# the code out otherwise).
case "$release" in
  debian:12 | ubuntu:2[2-4].*) PACKAGES+=(clang-format-14) ;;
esac
if [ "${SKYVANE_FUZZ:-0}" = 1 ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

# Debian's npm, unless the installed Node.js brings its own.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(npm)
fi

if [ "$build_only" = 1 ]; then
  PACKAGES=("${BUILD_PACKAGES[@]}")
fi

# The writer of the cross-check captures, at the version package-lock.json pins.
install_node_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/ser_interop"
  [ "$build_only" = 1 ] && return 0
  if [ ! -d "$dir/node_modules/fitsjs-ng" ] && command -v npm >/dev/null 2>&1; then
    npm ci --prefix "$dir" --no-audit --no-fund >/dev/null
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_node_packages
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: not root; run this first:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_node_packages
