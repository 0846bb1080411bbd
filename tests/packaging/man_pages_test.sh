#!/usr/bin/env bash
# The man pages as man renders them: each is there, renders without a troff
# warning, and holds the sections it should (the ones help2man takes from
# --help, and the ones the include files add).
#   man_pages_test.sh FOLDER     (the build tree's docs/man)
set -uo pipefail
folder=$1
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
[[ -e $folder/vessaro-flash.1.gz ]] || { echo "no generated pages (help2man is not installed)"; exit 77; }

failures=0
check() # PAGE SECTION...
{
    local page=$folder/$1.1.gz text warnings
    shift
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | col -b)
    if [[ -n $warnings ]]; then
        echo "FAIL: $page: $warnings"
        ((failures++))
    fi
    local section
    for section in "$@"; do
        if ! grep -qx "$section" <<<"$text"; then
            echo "FAIL: $page has no section $section"
            ((failures++))
        fi
    done
}

check vessaro-flash NAME SYNOPSIS DESCRIPTION "FLASHING STATION" "UPLOAD RECORDS" FILES EXAMPLES "SEE ALSO"
check vessaro-devsim NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"
check vessaro-update NAME SYNOPSIS DESCRIPTION FILES "SEE ALSO"
echo "man pages: $failures failed"
((failures == 0))
