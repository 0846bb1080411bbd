#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest; then builds the
# loader's fuzzer with clang and runs it for a bounded time; follows the
# README's "Installing" section into a temporary prefix (scripts/install-check.sh);
# builds, installs, uses and removes the Debian package (scripts/package-check.sh);
# and cross-builds the portable core for Windows and runs its tests under Wine
# (scripts/test-windows.sh; about a minute and a half, plus its packages once).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSARO_TESTS=ON \
      -DVESSARO_WERROR=ON -DVESSARO_SANITIZE=ON -DVESSARO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVESSARO_FUZZ=ON -DVESSARO_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"

status=0
bash scripts/install-check.sh || status=1
bash scripts/package-check.sh || status=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
ctest --test-dir build-fuzz --output-on-failure || status=1
bash scripts/test-windows.sh || status=1
exit $status
