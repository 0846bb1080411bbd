#!/usr/bin/env bash
# The one configuration of the benchmarks: a Release tree in build-bench/
# (or $VESSARO_BENCH_BUILD) with the benchmarks on and the tests off. Builds
# the targets named, on two cores, and prints the tree's path; the build's
# output only when it fails.
#   build=$(bash bench/build.sh TARGET...)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESSARO_BENCH_BUILD:-$root/build-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_BENCH=ON -DVESSARO_TESTS=OFF \
      -DVESSARO_SANITIZE=OFF -DVESSARO_WERROR=ON >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" -j2 --target "$@" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
echo "$build"
