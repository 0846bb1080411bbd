#!/usr/bin/env bash
# help2man makes two of the three man pages, so a tree that would install or
# package the programs without it is refused when it is configured, with the
# package to install; once help2man is there, configuring the same tree again
# finds it and the pages are made. help2man is hidden by having CMake's
# program searches ignore the system's folders (the tools the configure needs
# otherwise are given by their paths).
#   help2man_required_test.sh SOURCE GENERATOR MAKE_PROGRAM CXX_COMPILER GZIP
set -uo pipefail
source=$1 generator=$2 make=$3 cxx=$4 gzip=$5
command -v help2man >/dev/null || { echo "help2man is not installed: the found-again step cannot run"; exit 77; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
hidden="/usr/local/bin;/usr/bin;/bin;/usr/local/sbin;/usr/sbin;/sbin"
configure() { cmake -S "$source" -B "$tree" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make" -DCMAKE_CXX_COMPILER="$cxx" \
                    -DVESSARO_GZIP="$gzip" "$@" 2>&1; }
failures=0
fail() { echo "FAIL: $*"; ((failures++)); }

output=$(configure -DCMAKE_IGNORE_PATH="$hidden")
status=$?
((status != 0)) || fail "configured without help2man"
# CMake wraps the message's lines.
tr -s '[:space:]' ' ' <<<"$output" | grep -q "apt-get install help2man" || fail "the error does not say what to install: $output"

output=$(configure -DCMAKE_IGNORE_PATH="$hidden" -DVESSARO_MAN_PAGES=OFF)
status=$?
((status == 0)) || fail "-DVESSARO_MAN_PAGES=OFF does not configure without help2man: $output"
grep -q "no package target" <<<"$output" || fail "a package target without the man pages: $output"

# help2man "installed" since: the same tree, configured again.
output=$(configure -DCMAKE_IGNORE_PATH= -DVESSARO_MAN_PAGES=ON)
status=$?
((status == 0)) || fail "not configured once help2man is there: $output"
for page in vessaro-flash vessaro-devsim vessaro-update; do
    grep -rqs "$page.1.gz" "$tree"/build.ninja "$tree"/docs/man/Makefile "$tree"/docs/man/CMakeFiles ||
        fail "no rule makes $page.1.gz"
done
grep -q "^CPACK_GENERATOR\|set(CPACK_GENERATOR" "$tree"/CPackConfig.cmake 2>/dev/null || fail "no package configuration"
echo "help2man required: $failures failed"
((failures == 0))
