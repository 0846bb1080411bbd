#!/usr/bin/env bash
# The Release tree build-release/: configured and built as the README's
# "Installing" section does, with the project's warnings as errors on top.
# Every step that needs a Release build (the install check, packaging) uses
# this one tree rather than making its own. Its settings are the "release"
# preset of CMakePresets.json.
#   bash scripts/build-release.sh        (prints the tree's path)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release

(cd "$root" && cmake --preset release >/dev/null)
cmake --build "$build" -j "$(nproc)" >&2
echo "$build"
