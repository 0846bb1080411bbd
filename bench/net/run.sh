#!/usr/bin/env bash
# Network upload figures from one run of the benchmarks' Release build
# (bench/build.sh): a 9600-baud paced upload on the pty, through ser2net raw
# and through ser2net RFC 2217 (~66 s each, ~3.5 min in all); wall-time
# ratios to the pty and the tool's CPU share.
#   bench/net/run.sh [--runs N] [--baud N (0: unpaced, a quick check)]
#                    [--ser2net-option "chardelay: false"]...
set -euo pipefail
cd "$(dirname "$0")/../.."

build=$(bash bench/build.sh net_bench)
exec "$build/bench/net/net_bench" "$@"
