#!/usr/bin/env bash
# Installs what building, testing and benchmarking need, from Debian packages.
# Idempotent: when everything is there it asks apt nothing and returns at once.
#   bash scripts/install-deps.sh            everything scripts/test.sh uses
#   bash scripts/install-deps.sh windows    what scripts/test-windows.sh uses
set -euo pipefail

packages=(
  # the programs (the README's "Installing"; qt6-base-dev brings libgl-dev)
  build-essential cmake ninja-build qt6-base-dev qt6-serialport-dev
  # tests and benchmarks
  pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzzer
  clang libclang-rt-14-dev
  # the loader's comparisons with other HEX readers
  binutils python3 python3-intelhex arduino-core-avr
  # the screenshot, and the window's tests under Xvfb (xwininfo)
  xvfb xauth x11-utils
  # a real serial device server for the network ports' tests and figures
  ser2net
  # the man pages, the package and the desktop metadata's checks
  help2man dpkg-dev man-db appstream desktop-file-utils
)
if [[ ${1:-} == windows ]]; then
  # the portable core's cross-build and its tests under Wine; the whole tool's
  # cross-build (Debian's Qt for moc, rcc and uic, the native simulator) and
  # its window under Xvfb (scripts/test-windows-app.sh)
  packages=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest wine64
            build-essential qt6-base-dev qt6-serialport-dev xvfb xauth x11-utils xdotool unzip)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
