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

# mentions PAGE TEXT...: the rendered page holds each TEXT.
mentions()
{
    local page=$folder/$1.1.gz text
    shift
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | col -b)
    local what
    for what in "$@"; do
        if ! grep -qF -- "$what" <<<"$text"; then
            echo "FAIL: $page does not mention $what"
            ((failures++))
        fi
    done
}
# The window's prompt takes network ports as the flasher does.
mentions vessaro-update "Network ports" "rfc2217://HOST:PORT" "socket://HOST:PORT"
echo "man pages: $failures failed"
((failures == 0))
