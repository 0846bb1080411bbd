#!/usr/bin/env bash
# Upload figures from one run of the benchmarks' Release build (bench/build.sh):
# (a) the tool's own time for a full upload over an unpaced pty, (b) a
# 9600-baud paced upload against the line's minimum (~66 s), (c) the tool's
# CPU share during (b).
#   bench/transfer/run.sh [--runs N] [--baud N] [--unpaced-only | --paced-only] [--in-process]
# --in-process: (b) and (c) against the in-process link of vessaro-flash --simulate.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=$(bash bench/build.sh transfer_bench)
exec "$build/bench/transfer/transfer_bench" "$@"
