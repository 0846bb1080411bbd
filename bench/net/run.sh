#!/usr/bin/env bash
# Network upload figures from one run of a Release build (build-bench): a
# 9600-baud paced upload on the pty, through ser2net raw and through ser2net
# RFC 2217 (~66 s each, ~3.5 min in all); wall-time ratios to the pty and the
# tool's CPU share.
#   bench/net/run.sh [--runs N] [--baud N (0: unpaced, a quick check)]
#                    [--ser2net-option "chardelay: false"]...
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_SANITIZE=OFF \
      -DVESSARO_TESTS=OFF -DVESSARO_BENCH=ON >/dev/null
cmake --build build-bench -j 2 --target net_bench >/dev/null
exec build-bench/bench/net/net_bench "$@"
