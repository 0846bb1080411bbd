#!/usr/bin/env bash
# Upload figures from one run of a Release build (build-bench): (a) the tool's
# own time for a full upload over an unpaced pty, (b) a 9600-baud paced upload
# against the line's minimum (~66 s), (c) the tool's CPU share during (b).
#   bench/transfer/run.sh [--runs N] [--baud N] [--unpaced-only | --paced-only]
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_SANITIZE=OFF \
      -DVESSARO_TESTS=OFF -DVESSARO_BENCH=ON >/dev/null
cmake --build build-bench -j 2 --target transfer_bench >/dev/null
exec build-bench/bench/transfer/transfer_bench "$@"
