#!/usr/bin/env bash
# The long soak: 200 uploads (or $1) with random faults, a few of them against
# a device that never answers the handshake (55 s or more each). Builds the
# soak test with the sanitizers in build-soak unless told otherwise.
#   tests/soak/run_long.sh [UPLOADS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/../.."

uploads=${1:-200}
build=${VESSARO_SOAK_BUILD:-build-soak}
cmake -S . -B "$build" -G Ninja -DVESSARO_TESTS=ON -DVESSARO_WERROR=ON -DVESSARO_SANITIZE=ON \
      -DVESSARO_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target soak_tests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}:quarantine_size_mb=8
export VESSARO_SOAK_UPLOADS=$uploads
export VESSARO_SOAK_HANDSHAKE_TIMEOUTS=${VESSARO_SOAK_HANDSHAKE_TIMEOUTS:-3}
if [[ $# -ge 2 ]]; then
  export VESSARO_SOAK_SEED=$2
fi
exec "$build"/tests/soak/soak_tests
