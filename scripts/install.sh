#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Safe to run again: it installs only
# what is missing. Run it as yourself: it calls sudo for apt-get when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the OPC UA server's certificate and the encrypted user password (libopcua3.so)
  libssl-dev
  # Windows cross build and its tests
  g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev wine wine64
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes, and the symbolizer for their reports
  clang libclang-rt-14-dev llvm
  # test peers
  socat ser2net faketime curl procps tshark
  # Windows programs under wine on a virtual display, and screenshots of them
  xvfb imagemagick
)
# Node.js for the test peers: the machine's own when it has one, Debian's otherwise.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  # Through env: sudo would drop a plain variable assignment.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# Test peers from npm, pinned by the committed lockfile.
if [ -f tools/opcua_client/package-lock.json ] && [ ! -d tools/opcua_client/node_modules ]; then
  (cd tools/opcua_client && npm ci --no-audit --no-fund)
fi
