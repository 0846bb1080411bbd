#!/bin/bash
# CPU share of an idle 5 s wait and the latency from a device byte to the end
# of a wait, on a Release build in build-bench/.
#   bash bench/link/run.sh [idle seconds] [latency rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target link_bench >/dev/null
"$build/bench/link/link_bench" "${1:-5}" "${2:-1000}"
