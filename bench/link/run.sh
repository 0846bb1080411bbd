#!/bin/bash
# CPU share of an idle 5 s wait and the latency from a device byte to the end
# of a wait, on the benchmarks' Release build (bench/build.sh).
#   bash bench/link/run.sh [idle seconds] [latency rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(bash "$root/bench/build.sh" link_bench)
"$build/bench/link/link_bench" "${1:-5}" "${2:-1000}"
