#!/usr/bin/env bash
# Installs what is needed, builds the tool and runs its main job: the window
# where a display exists; otherwise a complete upload of the sample firmware to
# the built-in simulated device, from the command-line flasher.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_TESTS=OFF -DVESSARO_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/bin/vessaro-update "$@"
fi
exec build/bin/vessaro-flash --simulate examples/sample.hex "$@"
