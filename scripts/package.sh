#!/usr/bin/env bash
# Builds Skyvane's Debian packages into one folder and checks them with lintian (any error
# or warning fails). As root it first installs what debian/control's Build-Depends name.
#   scripts/package.sh                            a build of its own (build/deb), no tests
#   SV_BUILD_DIR=build/ci scripts/package.sh      packages that tree, built and tested already
# SV_PACKAGE_DIR: the folder for the packages (default build/packages); emptied first.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${SV_PACKAGE_DIR:-build/packages}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

tools=(dpkg-dev debhelper fakeroot lintian)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "package: not root; run this first:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${tools[*]} && sudo apt-get build-dep -y ./" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${tools[@]}" >/dev/null
  apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
fi

# A reused tree must have been built as debian/rules builds (scripts/test.sh does so in CI).
if [ -n "${SV_BUILD_DIR:-}" ] &&
  ! grep -q '^CMAKE_CXX_FLAGS:STRING=.*-D_FORTIFY_SOURCE' "$SV_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  echo "package: $SV_BUILD_DIR was not configured with Debian's build flags (CI=true bash scripts/test.sh does that)" >&2
  exit 1
fi

version="$(dpkg-parsechangelog -S Version)"
# The packages carry the version the programs report (skyvane-tool --version).
project="$(sed -n 's/^project(Skyvane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)"
if [ "$version" != "$project" ]; then
  echo "package: debian/changelog is at $version, the project at $project: add a changelog entry" >&2
  exit 1
fi
arch="$(dpkg --print-architecture)"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
# No -dbgsym packages: `apt install ./build/packages/*.deb` then installs just the twelve
# (thirteen from Debian 13 on, with the glycin loader).
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }noautodbgsym"
SV_PACKAGE_DIR="$out" dpkg-buildpackage -b -us -uc -j"$(nproc)" \
  --buildinfo-option=-u"$out" --changes-option=-u"$out" \
  --buildinfo-file="$out/skyvane_${version}_${arch}.buildinfo" \
  --changes-file="$out/skyvane_${version}_${arch}.changes"
lintian --fail-on error,warning --display-info "$out/skyvane_${version}_${arch}.changes"
echo "package: the packages are in $out:"
ls -1 "$out"/*.deb
