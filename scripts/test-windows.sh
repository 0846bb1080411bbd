#!/usr/bin/env bash
# The tool on Windows, under Wine. First the portable core: cross-builds the
# layers that use neither Qt nor POSIX (image, link core, protocol) and their
# tests with MinGW-w64, and runs the tests under Wine through CTest (preset
# "windows-core-cross", tree build-windows/). Among them: a HEX file whose
# name is outside ASCII, and the program icon compiled from
# res/vessaro-update.rc. Then the whole tool: scripts/test-windows-app.sh.
#   bash scripts/test-windows.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh windows

build=$root/build-windows
# A Wine of our own in the build tree: nothing in the user's home is touched,
# and a fresh clone starts from a fresh prefix. No Mono or Gecko (their
# installers would ask on a display), no debug chatter.
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

# One wineserver for the whole run, started before anything else: without it
# every test process starts Wine's services anew (about 4 s, against under
# 1 s). Then the prefix is made (or brought up to date) once, here, so that
# the test processes that the build runs to list their cases do not make it
# in parallel. (Its complaint about the 32-bit system folder is harmless.)
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1

cmake --preset windows-core-cross >/dev/null
cmake --build --preset windows-core-cross -j "$(nproc)"
ctest --preset windows-core-cross -j "$(nproc)"
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true

bash scripts/test-windows-app.sh
