#!/usr/bin/env bash
# Installs the Debian package into a fresh minimal Debian 12 root with apt,
# which proves that its declared dependencies are complete; runs the
# installed programs there as an ordinary user (the GUI on a private Xvfb)
# and checks that the program finds its installed icon; then purges the
# package and checks that nothing is left but the user's own files.
#   install_test.sh <package.deb> <work folder>
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install_test: skipped: installing into a Debian root needs root (debootstrap, chroot, mounts)"
    exit 77
fi
deb="$(realpath "$1")"
work="$2"
mkdir -p "$work"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$work/root"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/tessivo"
archives="$cache/debian12-apt-archives"
app_id="io.github.tessivo.Tessivo"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The root and everything mounted below it, innermost first.
mounts() {
    findmnt -rn -o TARGET | awk -v root="$root" '$0 == root || index($0, root "/") == 1' | sort -r
}
unmount_all() {
    local m
    mounts | while read -r m; do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
}

xvfb_pid=""
app_pid=""
cleanup() {
    local status=$?
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    unmount_all
    if [ -n "$(mounts)" ]; then
        echo "install_test: could not unmount $(mounts | tr '\n' ' ')" >&2
        [ "$status" -ne 0 ] || status=1
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
as_user() {
    chroot --userspec=1000:1000 "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/user \
        XDG_RUNTIME_DIR=/run/user/1000 "$@"
}
# The same in the background, as this shell's child (so signals reach the program).
start_as_user() {
    exec chroot --userspec=1000:1000 "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/user \
        XDG_RUNTIME_DIR=/run/user/1000 "$@"
}
# Every path in the root but the package manager's and the system's state,
# the mounts and the user's home.
snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run -o -path ./home \
        -o -path ./root -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) \
        -prune -o -print | sort)
}

# A fresh root from the pristine archive (made once per machine), in memory:
# whatever happens, unmounting it leaves nothing behind.
start=$SECONDS
archive="$(bash "$here/debian_root.sh")"
unmount_all
mkdir -p "$root" "$archives/partial"
mount -t tmpfs -o size=4g,mode=0755 tmpfs "$root"
tar -C "$root" --numeric-owner -xpf "$archive"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
# Downloaded packages are kept between runs; the root itself is always new.
mount --bind "$archives" "$root/var/cache/apt/archives"
install -d -m 0700 -o 1000 -g 1000 "$root/run/user/1000"
cp "$deb" "$root/tmp/"
pkg="/tmp/$(basename "$deb")"
echo "install_test: fresh Debian 12 root in $((SECONDS - start)) s"

snapshot >"$work/before.txt"
packages() {
    in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ { print $2 }' | sort
}
packages >"$work/packages-before.txt"
version="$(dpkg-deb -f "$deb" Version)"

# apt resolves the package's declared dependencies (and recommends) from the
# mirror; package lists older than the mirror's are refreshed once. Runs on
# one machine share the downloaded packages, so they install one at a time.
exec 9>"$archives.lock"
flock 9
start=$SECONDS
if ! in_root apt-get install -y -q "$pkg" >"$work/apt-install.log" 2>&1; then
    echo "install_test: apt-get install failed; refreshing the package lists once" >&2
    in_root apt-get update -q >>"$work/apt-install.log" 2>&1
    in_root apt-get install -y -q "$pkg" >>"$work/apt-install.log" 2>&1 || {
        tail -n 40 "$work/apt-install.log" >&2
        fail "apt-get install $pkg"
    }
fi
echo "install_test: apt-get install in $((SECONDS - start)) s"
in_root dpkg-query -W -f='${Status}\n' tessivo | grep -q "install ok installed" || fail "tessivo is not installed"
for p in xdotool libasound2-plugins; do
    in_root dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" ||
        fail "the recommended package $p was not installed"
done

# The command-line programs.
out="$(as_user tessivo --version)" || fail "tessivo --version ended with status $?"
[ "$out" = "tessivo $version" ] || fail "tessivo --version printed '$out', expected 'tessivo $version'"
as_user tessivo-transcribe --help >"$work/transcribe-help.txt" || fail "tessivo-transcribe --help ended with status $?"
grep -q "Usage: tessivo-transcribe" "$work/transcribe-help.txt" || fail "tessivo-transcribe --help printed no usage"
as_user man -P cat tessivo >/dev/null 2>&1 || true # man-db is not in a minimal root; the pages are checked elsewhere

# The program on a private X server: it finds its icon in the installed tree
# and every window carries it; the About tab finds its picture there too. A
# configuration is there already, so the card comes up without the setup
# window in front of it.
install -d -m 0700 -o 1000 -g 1000 "$root/home/user/.config" "$root/home/user/.config/Tessivo"
echo '{}' | install -m 0600 -o 1000 -g 1000 /dev/stdin "$root/home/user/.config/Tessivo/config.json"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
display=":$(head -n1 "$work/display")"
[ "$display" != ":" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

start_as_user DISPLAY="$display" QT_QPA_PLATFORM=xcb tessivo --verbose >"$work/tessivo.log" 2>&1 &
app_pid=$!
window=""
for _ in $(seq 300); do
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/tessivo.log" >&2; fail "the installed tessivo ended at start"; }
    for w in $(DISPLAY="$display"  xdotool search --onlyvisible --class tessivo 2>/dev/null); do
        if DISPLAY="$display" xprop -id "$w" _NET_WM_ICON 2>/dev/null | grep -q "Icon ("; then
            window="$w"
        fi
    done
    [ -n "$window" ] && grep -q "Program icon:" "$work/tessivo.log" && break
    sleep 0.2
done
cat "$work/tessivo.log"
[ -n "$window" ] || fail "no window of the installed tessivo carries an icon (_NET_WM_ICON)"
grep -q "Program icon: 8 sizes from /usr/share/icons/hicolor" "$work/tessivo.log" ||
    fail "the installed tessivo did not take its icon from /usr/share/icons/hicolor"
sizes="$(DISPLAY="$display" xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')"
echo "install_test: window $window \"$(DISPLAY="$display" xdotool getwindowname "$window")\" carries $sizes"
state="$(as_user tessivo --status)" || fail "tessivo --status ended with status $?"
echo "install_test: tessivo --status: $state"
# Settings… is the first item of the card's menu, which opens at the pointer.
eval "$(DISPLAY="$display" xdotool getwindowgeometry --shell "$window")"
DISPLAY="$display" xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 0.5
DISPLAY="$display" xdotool mousemove_relative --sync 40 15 click 1
for _ in $(seq 100); do
    grep -q "About icon" "$work/tessivo.log" && break
    sleep 0.1
done
grep "About icon" "$work/tessivo.log" || fail "the settings window did not open from the card's menu"
grep -q "About icon: /usr/share/tessivo/assets/icon_source.png" "$work/tessivo.log" ||
    fail "the About tab did not take its picture from /usr/share/tessivo/assets"
kill -INT "$app_pid"
wait "$app_pid" || fail "tessivo ended with status $? after an interrupt"
app_pid=""

# Purge: the package, the packages it brought in, and every file of them go;
# the user's files stay.
start=$SECONDS
in_root apt-get purge -y -q --autoremove tessivo >"$work/apt-purge.log" 2>&1 || {
    tail -n 40 "$work/apt-purge.log" >&2
    fail "apt-get purge tessivo"
}
echo "install_test: apt-get purge --autoremove in $((SECONDS - start)) s"
if in_root dpkg-query -W -f='${Status}\n' tessivo 2>/dev/null | grep -q "installed"; then
    fail "tessivo is still installed after the purge"
fi
# apt keeps packages that others it installed recommend (ca-certificates and
# openssl recommend each other); they go too, so that what is left to compare
# is what the installation itself left behind.
kept="$(packages | comm -13 "$work/packages-before.txt" - | tr '\n' ' ')"
if [ -n "$kept" ]; then
    echo "install_test: apt kept $kept; purging them as well"
    # shellcheck disable=SC2086
    in_root apt-get purge -y -q $kept >>"$work/apt-purge.log" 2>&1 || fail "apt-get purge $kept"
fi
packages | diff -u "$work/packages-before.txt" - || fail "the root's packages differ from before the installation"
# systemd comes in through the recommends of the desktop libraries; these are
# what its own maintainer scripts leave when it is purged, not the package's.
printf '%s\n' ./etc/machine-id ./etc/mtab ./var/lib/private ./var/lib/systemd/coredump ./var/lib/systemd/pstore \
    >"$work/system-leftovers.txt"
snapshot | grep -vxF -f "$work/system-leftovers.txt" >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/left.diff"; then
    cat "$work/left.diff" >&2
    fail "the purge left the root different from before the installation (diff above)"
fi
[ -f "$root/home/user/.config/Tessivo/config.json" ] || fail "the purge removed the user's config.json"
echo "install_test: purged; nothing left but the user's files"
