#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  pcscd libpcsclite-dev vsmartcard-vpcd
  g++-mingw-w64-x86-64-posix
  wine64 wine
  socat
  chromium
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere with its own npm; Debian's only when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# cpp-httplib for the Windows build: Debian's header is declarations only, the
# whole header comes from the Debian source package, unpacked once into .deps.
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
if [ ! -f "$deps/httplib/httplib.h" ]; then
  work="$deps/httplib-src"
  rm -rf "$work"; mkdir -p "$work/parts" "$work/lists/partial" "$work/out" "$deps/httplib"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$work/parts/src.sources"
  O=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists")
  apt-get "${O[@]}" update -qq
  (cd "$work/out" && apt-get "${O[@]}" source -qq --download-only cpp-httplib >/dev/null && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  cp "$work/out/src/httplib.h" "$deps/httplib/httplib.h"
  rm -rf "$work"
fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
if [ -f "$root/package-lock.json" ] && [ ! -d "$root/node_modules/playwright-core" ]; then
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
