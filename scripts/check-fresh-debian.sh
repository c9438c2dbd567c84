#!/usr/bin/env bash
# Checks the set-up on a fresh Debian 12: makes a minimal root with
# debootstrap (its package sources in the one-line /etc/apt/sources.list, as
# debootstrap and the Debian installer write them, and Debian's Node.js 18),
# copies a clean clone of the current commit into it, and there runs
# scripts/install-deps.sh, then the browser tests, the set-up scripts' tests
# and the web benchmark; with --full, the whole scripts/test.sh, the
# README's commands for building by hand, and scripts/run.sh after them.
#
# Slow (the packages, then a build from nothing: half an hour and more for
# --full), so it is not part of scripts/test.sh. Needs root; uncommitted
# changes are not part of the check.
#
#   bash scripts/check-fresh-debian.sh [--full] [--reuse] [ROOT]
#
# ROOT: where the Debian root goes (default /var/tmp/pellion-fresh-debian),
# made anew unless --reuse keeps one that an earlier run made (the clone in it
# is always new). The mirror is the Debian one this machine's lists name, or
# $DEBIAN_MIRROR. The tests run in a network namespace of their own, so the
# ports their services listen on meet nothing else of the machine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
full=0 reuse=0 target=/var/tmp/pellion-fresh-debian
for arg in "$@"; do
  case $arg in
    --full) full=1 ;;
    --reuse) reuse=1 ;;
    -*) echo "usage: $0 [--full] [--reuse] [ROOT]" >&2; exit 2 ;;
    *) target=$arg ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "check-fresh-debian: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
mkdir -p "$target"
target=$(cd "$target" && pwd)
[ "$target" != / ] || { echo "check-fresh-debian: ROOT must not be /" >&2; exit 1; }
step() { echo; echo "==== $* ($(date +%T))"; }

# The Debian mirror of this machine's lists: the URI of the first entry for
# the bookworm suite, one-line or deb822.
host_mirror() {
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) == "bookworm") print $i; break } }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'BEGIN { RS = "" } /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t\n]|$)/ && match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/) {
             u = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", u); print u }'
  } | head -n1
}
mirror=${DEBIAN_MIRROR:-$(host_mirror)}
mirror=${mirror:-http://deb.debian.org/debian}

mounted=()
cleanup() {
  # What the checks left running in the root (pcscd, wineserver, a browser)
  # holds its mounts: those processes end first, found by their root folder.
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$target" ] && kill -KILL "${pid#/proc/}" 2>/dev/null || true
  done
  sleep 1
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM
mountin() { # mountin DIR mount-arguments...
  local dir=$target/$1
  shift
  mkdir -p "$dir"
  mount "$@" "$dir"
  mounted+=("$dir")
}

if findmnt -rn -o TARGET | grep -q "^$target/"; then
  echo "check-fresh-debian: something is mounted under $target; unmount it first" >&2
  exit 1
fi

if [ "$reuse" -eq 0 ] || [ ! -f "$target/.debootstrap-done" ]; then
  step "debootstrap --variant=minbase bookworm from $mirror"
  command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null; }
  rm -rf --one-file-system "$target"
  mkdir -p "$target"
  debootstrap --variant=minbase bookworm "$target" "$mirror" >"$target.debootstrap.log" 2>&1 ||
    { tail -n 20 "$target.debootstrap.log"; exit 1; }
  touch "$target/.debootstrap-done"
fi
echo "package sources in the root:"
sed 's/^/  /' "$target/etc/apt/sources.list"
ls "$target/etc/apt/sources.list.d"
# The root reaches the registries as this machine does: its name server, and
# the certificate authorities added to it locally (a network whose proxy
# signs with its own), which the root's ca-certificates takes in.
cp /etc/resolv.conf "$target/etc/resolv.conf"
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$target/usr/local/share/ca-certificates/"
  [ ! -x "$target/usr/sbin/update-ca-certificates" ] || chroot "$target" update-ca-certificates >/dev/null 2>&1
fi

step "a clean clone of $(git -C "$repo" rev-parse --short HEAD) in /root/pellion"
rm -rf "$target/root/pellion"
git clone -q --no-hardlinks --no-checkout "$repo" "$target/root/pellion"
git -C "$target/root/pellion" checkout -q --detach "$(git -C "$repo" rev-parse HEAD)"

mountin proc -t proc proc
# The serial port lister reads /sys/class/tty.
mountin sys -t sysfs sysfs
mountin dev --bind /dev
mountin dev/pts --bind /dev/pts
mountin dev/shm -t tmpfs -o mode=1777 tmpfs

# in_root [--isolated] COMMAND: runs COMMAND in the root with a clean
# environment; --isolated gives it a network of its own with only loopback.
in_root() {
  local pre=()
  if [ "$1" = --isolated ]; then
    pre=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
    shift
  fi
  "${pre[@]}" chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/pellion && $1"
}

step "scripts/install-deps.sh"
in_root 'bash scripts/install-deps.sh'
in_root 'echo "node $(node --version), npm $(npm --version), playwright-core $(node -p "require(\"playwright-core/package.json\").version")"'
step "scripts/install-deps.sh again (everything present)"
in_root 'time bash scripts/install-deps.sh'

status=0
step "browser tests and set-up tests (ASan+UBSan build)"
in_root --isolated 'cmake --preset asan >/dev/null &&
  cmake --build build/asan -j"$(nproc)" --target station_fixture pellion-station pellion-mock &&
  cd build/asan && ctest --output-on-failure -R "^(browser_|setup_)"' || status=1

step "web benchmark (bench/web/burst.mjs)"
in_root --isolated 'node bench/web/burst.mjs build/asan/tests/browser/station_fixture' || status=1

if [ "$full" -eq 1 ]; then
  # At the lowest priority: this machine may be shared.
  step "scripts/test.sh"
  in_root --isolated 'nice -n 19 bash scripts/test.sh' || status=1
  # The README's "Building by hand": the optimised preset with its tests.
  step "cmake --preset linux, build and ctest"
  in_root --isolated 'cmake --preset linux >/dev/null && nice -n 19 cmake --build build/linux &&
    cd build/linux && nice -n 19 ctest --output-on-failure -j"$(nproc)"' || status=1
  # The other command of the README: the programs start, and the station ends
  # at the end of its input.
  step "scripts/run.sh with an empty standard input"
  in_root --isolated 'timeout 3600 nice -n 19 bash scripts/run.sh </dev/null' || status=1
fi

echo
if [ "$status" -eq 0 ]; then echo "fresh Debian 12: every check passed"; else echo "fresh Debian 12: some checks failed"; fi
exit "$status"
