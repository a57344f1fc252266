#!/usr/bin/env bash
# Runs a command in a root of a Debian release, made with debootstrap from the mirror this
# machine's apt uses and kept between runs:
#   scripts/in-release.sh SUITE -- COMMAND...        e.g. scripts/in-release.sh trixie -- bash scripts/test.sh
# Inside, this clone is /src/<its folder name> (the command starts there), ../shared beside it,
# and the clone's build/ is a folder of its own per release (build/roots/SUITE outside), so the
# trees of the releases and of this machine never meet.
# SV_ROOTS: where the roots are kept (default /var/cache/skyvane-roots). A root whose package
# lists are older than a day is updated and upgraded first; SV_ROOT_FRESH=1 makes it anew.
# SV_MIRROR: the Debian mirror (default: the first one that this machine's apt names).
# The root is entered with bubblewrap, the machine's /proc and /dev bound in, so that the
# desktops' own bubblewrap sandboxes work inside (they fail in a PID namespace of ours: they
# find themselves in /proc by their own number), in a mount namespace, so that nothing stays
# mounted; what the command left running in the root is ended when it returns. Wants root:
# debootstrap and apt inside the root do.
set -euo pipefail

usage() {
  echo "usage: $0 SUITE -- COMMAND..." >&2
  exit 2
}
[ $# -ge 3 ] && [ "$2" = -- ] || usage
suite="$1"
shift 2
case "$suite" in
  '' | *[!a-z0-9-]*) usage ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "in-release: making and entering a root of $suite wants root (debootstrap, apt inside it); run it with sudo" >&2
  exit 1
fi
for tool in debootstrap bwrap unshare flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "in-release: $tool is missing (apt-get install debootstrap bubblewrap util-linux)" >&2
    exit 1
  fi
done

clone="$(cd "$(dirname "$0")/.." && pwd)"
shared="$(cd "$clone/../shared" 2>/dev/null && pwd -P)" || {
  echo "in-release: no ../shared beside $clone" >&2
  exit 1
}
roots="${SV_ROOTS:-/var/cache/skyvane-roots}"
root="$roots/$suite"

# The first Debian archive in this machine's apt sources, one-line or deb822.
machine_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    sed -n -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([a-z]*:\/\/[^ ]*\/debian\/\{0,1\}\) .*/\2/p' \
      -e 's/^URIs: *\([a-z]*:\/\/[^ ]*\/debian\/\{0,1\}\)$/\1/p' "$f"
  done | head -1
}
mirror="${SV_MIRROR:-$(machine_mirror)}"
mirror="${mirror:-http://deb.debian.org/debian}"

mkdir -p "$roots"
# One run at a time per root (they share its build folder too); others wait for it.
exec 9>"$root.lock"
flock 9

# debootstrap mounts /proc and /sys in the root as it goes: in a mount namespace of its own,
# none of them can stay behind if it fails.
make_root() {
  local new="$root.new"
  rm -rf "$new" "$root"
  echo "in-release: making a $suite root from $mirror in $root" >&2
  unshare --mount --propagation private \
    debootstrap --variant=minbase "$suite" "$new" "$mirror" >"$roots/$suite.log" 2>&1 || {
    tail -20 "$roots/$suite.log" >&2
    echo "in-release: debootstrap $suite failed (whole log: $roots/$suite.log)" >&2
    rm -rf "$new"
    exit 1
  }
  # No service starts inside while packages install.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod 755 "$new/usr/sbin/policy-rc.d"
  # The mirror may be a snapshot of the archive: testing's and sid's Release files say they
  # expire within a week, and would then be refused. Their signatures are still checked.
  printf 'APT::Install-Recommends "false";\nAcquire::Check-Valid-Until "false";\n' \
    >"$new/etc/apt/apt.conf.d/90release-root"
  mv "$new" "$root"
  touch "$root/.skyvane-root"
}

enter() {
  local env=(--clearenv --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    --setenv HOME /root --setenv LANG C.UTF-8 --setenv USER root --setenv LOGNAME root)
  local v
  # The run's own settings go in: CI's flag, Skyvane's variables, Debian's build options.
  for v in CI TERM DEB_BUILD_OPTIONS $(compgen -e | grep '^SV_' || true); do
    case "$v" in SV_ROOTS | SV_ROOT_FRESH | SV_MIRROR) continue ;; esac
    [ -n "${!v+x}" ] && env+=(--setenv "$v" "${!v}")
  done
  local name inner build
  name="$(basename "$clone")"
  inner="/src/$name"
  build="$clone/build/roots/$suite"
  mkdir -p "$build"
  # The machine's own certificate authorities, where Debian keeps local ones: ca-certificates
  # adds them to the root's store when it is installed or updated there (npm goes through
  # them behind a proxy that has its own).
  local cas=()
  [ -d /usr/local/share/ca-certificates ] &&
    cas=(--ro-bind /usr/local/share/ca-certificates /usr/local/share/ca-certificates)
  bwrap --bind "$root" / --bind /proc /proc --dev-bind /dev /dev --tmpfs /run --perms 1777 --tmpfs /tmp \
    --ro-bind /etc/resolv.conf /etc/resolv.conf "${cas[@]}" \
    --bind "$clone" "$inner" --bind "$build" "$inner/build" --bind "$shared" /src/shared \
    --die-with-parent --chdir "$inner" "${env[@]}" "$@" 9>&-  # the lock stays with this script
}

# The processes whose root is the release's: only what a command run here started (one run
# at a time per root), such as a D-Bus daemon or a thumbnail service a test left.
in_root() {
  local id p
  id="$(stat -L -c %d:%i "$root")"
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %d:%i "$p/root" 2>/dev/null)" = "$id" ] && echo "${p#/proc/}"
  done
  return 0
}
end_leftovers() {
  local signal pids
  for signal in TERM TERM KILL; do
    mapfile -t pids < <(in_root)
    [ ${#pids[@]} -eq 0 ] && return 0
    kill -s "$signal" "${pids[@]}" 2>/dev/null || true
    sleep 1
  done
}
trap end_leftovers EXIT
# Stopped from outside, it still ends what the command left (bash runs no EXIT trap on a
# signal it was not told to catch).
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The marker is touched whenever the package lists were brought up to date (apt keeps a list
# whose mirror has not changed as it was, with its old time).
fresh_lists() {
  [ -n "$(find "$root/.skyvane-root" -mmin -1440 2>/dev/null)" ]
}

if [ "${SV_ROOT_FRESH:-0}" = 1 ] || [ ! -e "$root/.skyvane-root" ]; then
  make_root
fi
if ! fresh_lists; then
  echo "in-release: updating the $suite root" >&2
  enter sh -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
    apt-get full-upgrade -y -qq >/dev/null &&
    if command -v update-ca-certificates >/dev/null; then update-ca-certificates >/dev/null; fi' >&2
  touch "$root/.skyvane-root"
fi
enter "$@"
