#!/usr/bin/env bash
# Prints the path of a pristine minimal Debian 12 root as a tar archive, made
# with debootstrap from the Debian mirror the first time and kept in the
# user's cache afterwards (remove the file to make it again). The root holds
# the package lists of its mirror and an ordinary user "user" (uid 1000).
#   TESSIVO_DEBIAN_MIRROR  the mirror (default http://deb.debian.org/debian)
set -euo pipefail

cache="${XDG_CACHE_HOME:-$HOME/.cache}/tessivo"
archive="$cache/debian12-root.tar"
mirror="${TESSIVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [ -s "$archive" ]; then
    echo "$archive"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "debian_root: making the Debian root needs root (debootstrap, chroot)" >&2
    exit 1
fi

mkdir -p "$cache"
chmod 0700 "$cache"
# One maker at a time; whoever waited finds the archive made.
exec 9>"$cache/debian12-root.lock"
flock 9
if [ -s "$archive" ]; then
    echo "$archive"
    exit 0
fi
work="$(mktemp -d "$cache/debian12-root.XXXXXX")"
cleanup() {
    # debootstrap mounts /proc and /sys in the root while it works; whatever
    # is still mounted there after a failure comes off before the folder goes.
    findmnt -rn -o TARGET | awk -v dir="$work/" 'index($0, dir) == 1' | sort -r | while read -r m; do
        umount -l "$m" || true
    done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$SECONDS
echo "debian_root: debootstrap bookworm from $mirror (first run on this machine)" >&2
debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 30 "$work/debootstrap.log" >&2
    exit 1
}
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -qq
chroot "$work/root" /usr/sbin/useradd --create-home --uid 1000 --shell /bin/bash user
chroot "$work/root" /usr/bin/apt-get clean
tar -C "$work/root" --numeric-owner -cpf "$work/root.tar" .
mv "$work/root.tar" "$archive"
echo "debian_root: made $archive in $((SECONDS - start)) s" >&2
echo "$archive"
