#!/usr/bin/env bash
# Writes into folder OUT the source-package (deb-src) form of every package
# list the system has: /etc/apt/sources.list and sources.list.d/*.list in the
# one-line format, sources.list.d/*.sources in the deb822 format. Apt reads
# OUT as its Dir::Etc::SourceParts. Fails when the system lists no source.
#
#   deb-src-lists.sh OUT [ETC]    (ETC: the apt configuration folder, /etc/apt)
set -euo pipefail
out=$1
etc=${2:-/etc/apt}
mkdir -p "$out"
n=0

lists=()
[ ! -f "$etc/sources.list" ] || lists+=("$etc/sources.list")
for f in "$etc"/sources.list.d/*.list; do
  [ ! -f "$f" ] || lists+=("$f")
done
if ((${#lists[@]})); then
  # "deb [options] URI suite [component...]" becomes deb-src; an installation
  # disc (cdrom:) is left out, since nothing can be fetched from it.
  awk '($1 == "deb" || $1 == "deb-src") && $0 !~ /cdrom:/ { sub(/^[ \t]*deb(-src)?/, "deb-src"); print }' \
    "${lists[@]}" > "$out/one-line.list"
  n=$(grep -c . "$out/one-line.list" || true)
fi

for f in "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # A Types field that names deb or deb-src becomes deb-src; every other line
  # (Enabled: no among them) stays as it is. A file without one is left out.
  if awk 'tolower($1) == "types:" {
        for (i = 2; i <= NF; i++) if ($i == "deb" || $i == "deb-src") { print "Types: deb-src"; found = 1; next }
      }
      { print }
      END { exit !found }' "$f" > "$out/$(basename "$f")"; then
    n=$((n + 1))
  else
    rm -f "$out/$(basename "$f")"
  fi
done

if ((n == 0)); then
  echo "deb-src-lists: no package source in $etc/sources.list or $etc/sources.list.d" >&2
  exit 1
fi
