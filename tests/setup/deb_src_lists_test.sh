#!/usr/bin/env bash
# scripts/deb-src-lists.sh against apt configurations laid out as the systems
# have them; apt itself reads what it wrote (update --print-uris fetches
# nothing) and must ask for the source indices of every listed suite.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/deb-src-lists.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
passed=0

# The index URIs apt would fetch for the folder of lists $1, one a line.
source_uris() {
  mkdir -p "$tmp/state/lists/partial"
  apt-get -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$1" -o "Dir::State::Lists=$tmp/state/lists" \
    -o Dir::Etc::Parts=/dev/null update --print-uris 2>&1 | grep -oE "^'[^']+/source/Sources[^']*'" | tr -d "'" | sed 's/\.[a-z0-9]*$//' | sort -u
}

# check NAME EXPECTED-URIS: runs the script on $tmp/etc and compares.
check() {
  local name=$1 want=$2 got
  rm -rf "$tmp/out"
  if ! bash "$script" "$tmp/out" "$tmp/etc" >"$tmp/log" 2>&1; then
    echo "FAIL $name: the script failed: $(cat "$tmp/log")"; failed=$((failed + 1)); return
  fi
  got=$(source_uris "$tmp/out")
  if [ "$got" != "$want" ]; then
    echo "FAIL $name"; echo "  want: $want" | sed '2,$s/^/        /'; echo "  got:  $got"; ls -l "$tmp/out"
    failed=$((failed + 1)); return
  fi
  echo "ok   $name"; passed=$((passed + 1))
}

reset() { rm -rf "$tmp/etc"; mkdir -p "$tmp/etc/sources.list.d"; }

D=http://deb.example.org/debian
S=http://security.example.org/debian-security

# As debootstrap and the installer write it: one-line, in sources.list only.
reset
cat > "$tmp/etc/sources.list" <<L
# deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD]/ bookworm main
deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD]/ bookworm main

deb $D bookworm main
   deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $S bookworm-security main contrib
deb-src $D bookworm-updates main
L
check "one-line sources.list" "$D/dists/bookworm-updates/main/source/Sources
$D/dists/bookworm/main/source/Sources
$S/dists/bookworm-security/contrib/source/Sources
$S/dists/bookworm-security/main/source/Sources"

# As Debian's container images have it: deb822 only.
reset
cat > "$tmp/etc/sources.list.d/debian.sources" <<L
Types: deb
# a comment
URIs: $D
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

types: deb deb-src
URIs: $S
Suites: bookworm-security
Components: main
L
check "deb822 sources" "$D/dists/bookworm-updates/main/source/Sources
$D/dists/bookworm/main/source/Sources
$S/dists/bookworm-security/main/source/Sources"

# Both formats in several files; files apt ignores stay ignored, and a
# disabled stanza stays disabled.
reset
echo "deb $D bookworm main" > "$tmp/etc/sources.list"
echo "deb $D bookworm-updates main" > "$tmp/etc/sources.list.d/updates.list"
echo "deb http://other.example.org/apt stable main" > "$tmp/etc/sources.list.d/other.list.disabled"
printf 'Types: deb\nURIs: %s\nSuites: bookworm-security\nComponents: main\n' "$S" > "$tmp/etc/sources.list.d/security.sources"
printf 'Types: deb\nURIs: http://off.example.org/apt\nSuites: stable\nComponents: main\nEnabled: no\n' \
  > "$tmp/etc/sources.list.d/off.sources"
check "both formats, several files" "$D/dists/bookworm-updates/main/source/Sources
$D/dists/bookworm/main/source/Sources
$S/dists/bookworm-security/main/source/Sources"

# No source at all: a clear failure, not an empty list.
reset
echo "# nothing" > "$tmp/etc/sources.list"
rm -rf "$tmp/out"
if bash "$script" "$tmp/out" "$tmp/etc" 2>"$tmp/log" || ! grep -q "no package source" "$tmp/log"; then
  echo "FAIL no source: $(cat "$tmp/log")"; failed=$((failed + 1))
else
  echo "ok   no source"; passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
