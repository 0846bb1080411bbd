#!/usr/bin/env bash
# The README's "Installing" section as a user follows it: the Release tree
# (scripts/build-release.sh), `cmake --install` into a temporary prefix, then
# the installed vessaro-flash uploads examples/sample.hex to its built-in
# simulated device. Fails if any of it fails or anything is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/scripts/build-release.sh")

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/vessaro-update bin/vessaro-flash bin/vessaro-devsim \
            share/applications/invalid.vessaro.update.desktop \
            share/metainfo/invalid.vessaro.update.metainfo.xml \
            share/icons/hicolor/{16x16,32x32,64x64}/apps/vessaro-update.png \
            share/man/man1/vessaro-{update,flash,devsim}.1.gz \
            share/bash-completion/completions/vessaro-{flash,devsim} \
            share/doc/vessaro-update/copyright share/doc/vessaro-update/examples/sample.hex; do
    [[ -e $prefix/$file ]] || { echo "install check: $file was not installed" >&2; exit 1; }
done
"$prefix/bin/vessaro-flash" --quiet --simulate "$root/examples/sample.hex"
echo "install check: installed into a temporary prefix; the installed vessaro-flash confirmed an upload"
