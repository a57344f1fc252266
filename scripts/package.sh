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

# One build at a time from a clone: the roots of the releases share its debian/, and a build
# adds an entry to debian/changelog while it runs, which another must not read as the project's.
exec 8<debian/rules
flock 8
upstream="$(dpkg-parsechangelog -S Version)"
# The packages carry the version the programs report (skyvane-tool --version).
project="$(sed -n 's/^project(Skyvane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)"
if [ "$upstream" != "$project" ]; then
  echo "package: debian/changelog is at $upstream, the project at $project: add a changelog entry" >&2
  exit 1
fi
# Each release's packages have a version of their own that sorts below the next release's
# (1.3.0~deb12u1 < 1.3.0~deb13u1 < 1.3.0~deb14u1), so that one repository holds them all and
# an upgrade of the system brings the next release's. Testing and sid name no VERSION_ID:
# their number is that of the release they become.
. /etc/os-release
case "${VERSION_ID:-}:${VERSION_CODENAME:-}" in
  [0-9]*:*) release="${VERSION_ID%%.*}" ;;
  :bookworm) release=12 ;;
  :trixie) release=13 ;;
  :forky) release=14 ;;
  :duke) release=15 ;;
  *)
    echo "package: which Debian release is ${PRETTY_NAME:-this}? (scripts/package.sh knows its codenames)" >&2
    exit 1
    ;;
esac
version="$upstream~deb${release}u1"
case "$(cat /etc/debian_version)" in
  */sid) distribution=unstable ;;
  *) distribution="${VERSION_CODENAME:-unstable}" ;;
esac
# That version in a changelog entry of its own, for this build only.
maintainer="$(dpkg-parsechangelog -S Maintainer)"
# A minute after the entry below it, as a later entry must be; the same in every build.
date="$(date -u -R -d "@$(($(dpkg-parsechangelog -S Timestamp) + 60))")"
orig="$(mktemp)"
cp debian/changelog "$orig"
trap 'cat "$orig" >debian/changelog && rm -f "$orig"' EXIT
{
  echo "skyvane ($version) $distribution; urgency=medium"
  echo
  echo "  * Built for Debian $release."
  echo
  echo " -- $maintainer  $date"
  echo
  cat "$orig"
} >debian/changelog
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
