#!/usr/bin/env bash
# The bash completion, called as bash calls it: COMP_WORDS split as bash
# splits them (at blanks, and at '=' and ':'), COMP_CWORD on the last word,
# the function run, COMPREPLY compared. Options and scenarios come from the
# built programs' own --help; ports from a stand-in for vessaro-flash that
# answers --list-ports with two ports of its own (a test machine has none)
# and passes everything else to the real program.
#   completion_test.sh COMPLETION_FILE VESSARO_FLASH VESSARO_DEVSIM
set -uo pipefail
completion=$(realpath "$1") flash=$(realpath "$2") devsim=$(realpath "$3")
# shellcheck source=/dev/null
source "$completion"
set +u  # as in an interactive shell, where completion functions run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
by_id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
cat >"$work/vessaro-flash" <<STUB
#!/bin/sh
if [ "\$1" = --list-ports ]; then
    printf '/dev/ttyUSB7\tFT232R USB UART\t$by_id\n/dev/ttyS0\t\t\n'
    exit 0
fi
exec "$flash" "\$@"
STUB
chmod +x "$work/vessaro-flash"
stub=$work/vessaro-flash

# Firmware operands and other files, in the folder completions run in.
mkdir "$work/files" "$work/files/sub"
touch "$work/files/fw.hex" "$work/files/FW2.HEX" "$work/files/notes.txt"
cd "$work/files" || exit 1

# compopt as the completion calls it: the options it sets, in options_set.
compopt() { options_set+=" $*"; }

# Completes LINE with the cursor at its end; the candidates in COMPREPLY.
complete_line()
{
    local line=$1 w
    local -a blank_words
    options_set=
    COMP_WORDS=()
    read -ra blank_words <<<"$line"
    for w in "${blank_words[@]}"; do
        while [[ $w =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
            [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
            COMP_WORDS+=("${BASH_REMATCH[2]}")
            w=${BASH_REMATCH[3]}
        done
        [[ -n $w ]] && COMP_WORDS+=("$w")
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _vessaro_complete
}

failures=0 passes=0
sorted() { printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' '; }

# expect exact|has LINE CANDIDATE...: the candidates for LINE are exactly
# these, or include them all.
expect()
{
    local how=$1 line=$2
    shift 2
    complete_line "$line"
    local got want missing=()
    got=$(sorted "${COMPREPLY[@]}")
    want=$(sorted "$@")
    if [[ $how == exact ]]; then
        [[ $got == "$want" ]] || missing=(differs)
    else
        local c
        for c in "$@"; do [[ " $got" == *" $c "* ]] || missing+=("$c"); done
    fi
    if ((${#missing[@]})); then
        echo "FAIL: '$line'"
        echo "      expected ($how): $want"
        echo "      got:             $got"
        ((failures++))
    else
        ((passes++))
    fi
}

# quoted yes|no LINE: whether bash quotes the candidates for LINE as file
# names (which turns the ':' of a network port into "\:").
quoted()
{
    local want=$1 line=$2 got=no
    complete_line "$line"
    [[ $options_set == *"-o filenames"* ]] && got=yes
    if [[ $got == "$want" ]]; then
        ((passes++))
    else
        echo "FAIL: '$line': quoted as file names: $got, expected $want (${COMPREPLY[*]})"
        ((failures++))
    fi
}

# Options, from the help (a long option that needs a value ends in '=').
expect exact "$flash --po" --port=
expect exact "$flash --s" --simulate --simulate=
expect has "$flash -" --port= --simulate --dump-image= --list-ports --quiet --help --version
expect has "$flash -" --watch= --again --max-uploads= --report=
expect exact "$devsim --st" --stop-at=
expect exact "$devsim --on" --once
expect exact "$devsim --port" ""
# Scenarios, from the help's list; the last of a list joined by ',' or '+'.
# Bash replaces only what follows the '=', so that is all a candidate holds.
expect exact "$flash --simulate=k" k-ack
expect exact "$flash --simulate=st" stop-at=
expect exact "$flash --simulate=la" late late=
expect exact "$flash --simulate=k-ack,ba" k-ack,baud=
expect exact "$flash --simulate=silent+no-e" silent+no-echo
expect exact "$devsim --double" --double-ack
# Ports, from --list-ports: by device and by stable name, after a space, after
# '=' and after the short option; and the network ports' two forms.
expect exact "$stub --port " /dev/ttyUSB7 "$by_id" /dev/ttyS0 socket:// rfc2217://
expect exact "$stub --port=r" rfc2217://
expect exact "$flash -p so" socket://
expect has "$stub --port=/dev/serial/by-id/usb-F" "$by_id"
expect has "$stub -p /dev/ttyU" /dev/ttyUSB7
expect has "$stub --quiet --port=/dev/tty" /dev/ttyUSB7 /dev/ttyS0
# A network port goes in as it is; a file that fits is quoted as one.
quoted no "$stub --port rf"
quoted no "$stub --port=rfc"
quoted no "$flash -p socket:"
quoted yes "$stub --port no"
# The firmware operand: .hex files (either case) and folders, nothing else;
# also after an option whose value is optional and not given.
expect exact "$flash --port /dev/ttyUSB0 " FW2.HEX fw.hex sub
expect exact "$flash --simulate f" fw.hex
expect exact "$flash --port=/dev/ttyUSB0 --simulate " FW2.HEX fw.hex sub
# A file for a FILE or OUT.bin value: any file.
expect exact "$flash --dump-image=" FW2.HEX fw.hex notes.txt sub
expect exact "$devsim --save n" notes.txt
expect exact "$flash --report=n" notes.txt
expect exact "$flash --watch s" sub
expect exact "$flash --max-uploads " ""
# vessaro-devsim takes no operand.
expect exact "$devsim " ""

echo "bash completion: $passes passed, $failures failed"
((failures == 0))
