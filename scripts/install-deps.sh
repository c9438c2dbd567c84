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
  socat curl
  chromium
  xvfb xauth x11-utils imagemagick openbox xdotool
  nsis unzip
  zbar-tools librsvg2-bin
  libglib2.0-bin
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
# The source entries are the system's own package lists turned into deb-src,
# read into a private list folder so the system's apt state stays as it was.
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"

if [ ! -f "$deps/httplib/httplib.h" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/parts" "$work/lists/partial" "$work/out" "$deps/httplib"
  # apt fetches as its user _apt into folders that user may write.
  chmod 755 "$work"
  chown -R _apt "$work/lists" "$work/out" 2>/dev/null || true
  bash "$root/scripts/deb-src-lists.sh" "$work/parts"
  O=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists")
  # A source that offers no source packages (a third-party repository) makes
  # the update fail; the package is looked for in those that answered.
  apt-get "${O[@]}" update -qq || echo "install-deps: some source lists could not be read; looking for cpp-httplib in the others" >&2
  (cd "$work/out" && apt-get "${O[@]}" source -qq --download-only cpp-httplib >/dev/null && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  cp "$work/out/src/httplib.h" "$deps/httplib/httplib.h"
fi

# Browser tests drive Debian's chromium through playwright-core (no browser
# download). npm ci runs when node_modules lacks a package of the lock file or
# holds another version of one (the lock changed since the last install).
node_modules_current() {
  node -e '
    const fs = require("fs"), path = require("path");
    const root = process.argv[1];
    const lock = JSON.parse(fs.readFileSync(path.join(root, "package-lock.json"), "utf8"));
    for (const [dir, want] of Object.entries(lock.packages || {})) {
      if (!dir) continue;
      let have;
      try { have = JSON.parse(fs.readFileSync(path.join(root, dir, "package.json"), "utf8")); } catch { process.exit(1); }
      if (have.version !== want.version) process.exit(1);
    }' "$root"
}
if [ -f "$root/package-lock.json" ] && ! node_modules_current; then
  echo "install-deps: installing the npm packages of package-lock.json"
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
