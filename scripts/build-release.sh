#!/usr/bin/env bash
# The Release tree build-release/: configured and built as the README's
# "Installing" section does, with the project's warnings as errors on top.
# Every step that needs a Release build (the install check, packaging) uses
# this one tree rather than making its own.
#   bash scripts/build-release.sh        (prints the tree's path)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_WERROR=ON \
      -DVESSARO_TESTS=OFF -DVESSARO_BENCH=OFF -DVESSARO_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >&2
echo "$build"
