#!/usr/bin/env bash
# The README's picture: GNOME Files showing a folder of the generated samples, with the
# thumbnails the build tree's skyvane-thumbnailer draws. GNOME Files runs inside a private
# Debian root (debootstrap) entered with its own mount and PID namespaces, on Xvfb, so
# nothing is installed on this machine but debootstrap itself. Needs root; the first run
# downloads the root's packages.
#   scripts/gnome_files_picture.sh [BIN [OUT.png]]
# BIN: the build's bin folder (default build/default/bin); OUT: docs/images/gnome-files.png
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(cd "${1:-build/default/bin}" && pwd)"
out="${2:-docs/images/gnome-files.png}"
root="$PWD/build/gnome-files-root"

if [ "$(id -u)" -ne 0 ]; then
  echo "gnome_files_picture: needs root (debootstrap, mounts in a namespace of its own)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
if [ ! -x "$root/usr/bin/nautilus" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >/dev/null
  chroot "$root" apt-get update -qq
  # GNOME Files with its thumbnail sandbox, a display, a grab, and what the thumbnailer links.
  DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends \
    nautilus bubblewrap adwaita-icon-theme shared-mime-info dbus dbus-x11 xvfb xauth \
    imagemagick fonts-dejavu-core libplist3 libdeflate0 libseccomp2 liblz4-1 libzstd1 \
    libfreetype6 libfontconfig1 >/dev/null
fi

install -m 755 "$bin/skyvane-thumbnailer" "$root/usr/bin/"
install -D -m 644 data/skyvane.thumbnailer "$root/usr/share/thumbnailers/skyvane.thumbnailer"
install -D -m 644 data/skyvane.xml "$root/usr/share/mime/packages/skyvane.xml"
chroot "$root" update-mime-database /usr/share/mime
rm -rf "$root/tmp/home"
folder="$root/tmp/home/Astro/2026-03-14"
mkdir -p "$folder"
"$bin/skyvane-samples" "$folder" >/dev/null

cat >"$root/tmp/picture.sh" <<'EOF'
set -eu
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/run GSETTINGS_BACKEND=keyfile GSK_RENDERER=cairo
export LANG=C.UTF-8 NO_AT_BRIDGE=1 DISPLAY=:77
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
Xvfb :77 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
sleep 2
gsettings set org.gnome.nautilus.icon-view default-zoom-level 'medium'
gsettings set org.gnome.nautilus.window-state initial-size '(1180, 700)'
dbus-run-session -- sh -c '
  nautilus --new-window "$HOME/Astro/2026-03-14" >/tmp/nautilus.log 2>&1 &
  # Until every image of the folder has its stored thumbnail (the two listings get none).
  for i in $(seq 120); do
    [ "$(ls "$HOME/.cache/thumbnails/large" 2>/dev/null | wc -l)" -ge "$(ls "$HOME/Astro/2026-03-14" | grep -vc "\.seq$\|\.xpsm$")" ] && break
    sleep 0.5
  done
  sleep 3
  import -window root -crop 1180x700+0+0 +repage /tmp/picture.png'
EOF
# The display a run before may have left behind.
rm -rf "$root/tmp/picture.png" "$root/tmp/.X77-lock" "$root/tmp/.X11-unix"
# A root of its own: GNOME Files' thumbnail sandbox (bwrap) needs a /proc it may mount again.
mkdir -p "$root/.oldroot"
unshare --mount --pid --fork --propagation private sh -c "
  mount --bind '$root' '$root' && mount --rbind /dev '$root/dev' &&
  mount -t proc proc '$root/proc' && mount -t sysfs sysfs '$root/sys' &&
  mount -t tmpfs tmpfs '$root/run' && cd '$root' && pivot_root . .oldroot &&
  exec /bin/sh -c 'umount -l /.oldroot && sh /tmp/picture.sh'"
mkdir -p "$(dirname "$out")"
cp "$root/tmp/picture.png" "$out"
echo "$out"
