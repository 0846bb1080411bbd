# Bash completion for vessaro-flash and vessaro-devsim.
#
# Everything is read off the program being completed when Tab is pressed, so
# that the completion cannot fall behind it: the options, and the kind of
# value each takes, from its --help; the scenario names from the help's list
# of scenarios; the serial ports from its --list-ports, and the forms of a
# network port (socket://, rfc2217://) for a DEVICE. A program whose usage
# line names a FILE.hex gets .hex files (and folders) for its operand.
#
# Installed as completions/vessaro-flash and completions/vessaro-devsim, the
# names bash-completion's loader looks for; it needs nothing of
# bash-completion itself.

# The word under the cursor as it was typed. Bash splits words at '=' and ':'
# as well (COMP_WORDBREAKS): "--port=/dev/ttyUSB0" arrives as "--port", "=",
# "/dev/ttyUSB0". Sets, in the caller: word (the pieces joined again), start
# (the index of its first piece) and tail (what a candidate replaces: the
# text after the last break).
_vessaro_current_word()
{
    local i=$COMP_CWORD break_re='^[=:]+$'
    word=${COMP_WORDS[i]}
    tail=$word
    [[ $tail =~ $break_re ]] && tail=
    while ((i > 1)) && [[ ${COMP_WORDS[i]} =~ $break_re || ${COMP_WORDS[i - 1]} =~ $break_re ]]; do
        ((i--))
        word=${COMP_WORDS[i]}$word
    done
    start=$i
}

# Reads the program's --help. Sets, in the caller: options (each long option
# as typed: "--once", "--port=" for one that needs a value, both for one whose
# value is optional), value_of[OPTION] (the name of the value that a short or
# long option needs, as the help writes it: DEVICE, FILE, N, ...),
# optional_of[OPTION] (the same for an optional value), scenarios (as typed,
# "k-ack", "stop-at="), hex_operand (1 when the usage names a FILE.hex).
_vessaro_read_help()
{
    local line long short in_scenarios=0 usage_re='^(Usage| +or):.* FILE\.hex'
    local option_re='^ +(-([[:alnum:]]), )?--([[:alnum:]][[:alnum:]-]*)(\[=([^] ]+)\]|=([^ ]+))?( |$)'
    local scenario_re='^  ([a-z][a-z0-9-]*)(\[=[^] ]+\]|=[^ ]+)?( |$)'
    options=() scenarios=() hex_operand=0
    while IFS= read -r line; do
        if [[ $line =~ $option_re ]]; then
            in_scenarios=0
            long=--${BASH_REMATCH[3]}
            short=${BASH_REMATCH[2]:+-${BASH_REMATCH[2]}}
            if [[ -n ${BASH_REMATCH[6]} ]]; then
                options+=("$long=")
                value_of[$long]=${BASH_REMATCH[6]}
                [[ -n $short ]] && value_of[$short]=${BASH_REMATCH[6]}
            elif [[ -n ${BASH_REMATCH[5]} ]]; then
                options+=("$long" "$long=")
                optional_of[$long]=${BASH_REMATCH[5]}
            else
                options+=("$long")
            fi
        elif [[ $line == Scenarios* ]]; then
            in_scenarios=1
        elif [[ -z $line ]]; then
            in_scenarios=0
        elif ((in_scenarios)) && [[ $line =~ $scenario_re ]]; then
            case ${BASH_REMATCH[2]} in
                "") scenarios+=("${BASH_REMATCH[1]}") ;;
                "["*) scenarios+=("${BASH_REMATCH[1]}" "${BASH_REMATCH[1]}=") ;;
                *) scenarios+=("${BASH_REMATCH[1]}=") ;;
            esac
        fi
        [[ $line =~ $usage_re ]] && hex_operand=1
    done < <("$program" --help 2>/dev/null)
}

# Candidates for a value named `kind` (as the help names it), typed so far as
# `value`; each prefixed with `lead`. Appends to the caller's candidates.
_vessaro_values()
{
    local kind=$1 value=$2 lead=$3 line device description link head item
    case $kind in
        DEVICE)
            # The ports the program lists, by device and by their stable
            # by-id name; and any path, for a device it does not list (a
            # pseudo-terminal, a symbolic link). A device behind a serial
            # device server: the two forms of a network port, for the user
            # to go on with HOST:PORT.
            while IFS=$'\t' read -r device description link; do
                [[ -n $device ]] && candidates+=("$lead$device")
                [[ -n $link ]] && candidates+=("$lead$link")
            done < <("$program" --list-ports 2>/dev/null)
            candidates+=("${lead}socket://" "${lead}rfc2217://")
            # Bash quotes what it inserts as a file name only where a file
            # fits: it would make "rfc2217://" "rfc2217\://".
            if [[ -n $value ]]; then
                while IFS= read -r line; do
                    candidates+=("$lead$line")
                    files=1
                done < <(compgen -f -- "$value")
            fi
            ;;
        SCENARIO)
            # A list joined by ',' or '+': complete its last item.
            local before=${value%[,+]*}
            head=
            [[ $before != "$value" ]] && head=${value:0:${#before}+1}
            for item in "${scenarios[@]}"; do candidates+=("$lead$head$item"); done
            ;;
        # A --watch PATTERN starts as a path; its wildcards are the user's.
        *FILE* | *PATH* | PATTERN | *.*)
            while IFS= read -r line; do candidates+=("$lead$line"); done < <(compgen -f -- "$value")
            files=1
            ;;
    esac
}

_vessaro_complete()
{
    local program=${COMP_WORDS[0]} word tail start prev hex_operand files=0 line
    local -a options scenarios candidates=()
    local -A value_of optional_of
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    _vessaro_current_word
    _vessaro_read_help
    prev=
    ((start > 1)) && prev=${COMP_WORDS[start - 1]}

    if [[ -n $prev && -n ${value_of[$prev]} ]]; then
        _vessaro_values "${value_of[$prev]}" "$word" ""
    elif [[ $word == --*=* ]]; then
        local option=${word%%=*}
        _vessaro_values "${value_of[$option]:-${optional_of[$option]}}" "${word#*=}" "$option="
    elif [[ $word == -* ]]; then
        candidates=("${options[@]}")
    elif ((hex_operand)); then
        while IFS= read -r line; do candidates+=("$line"); done < <(compgen -d -- "$word")
        while IFS= read -r line; do candidates+=("$line"); done < <(compgen -f -X '!*.[hH][eE][xX]' -- "$word")
        files=1
    fi

    # Keep what fits the word, and hand bash only the part after the last
    # break, which is all that it replaces.
    local cut=$((${#word} - ${#tail})) candidate nospace=0
    COMPREPLY=()
    for candidate in "${candidates[@]}"; do
        [[ $candidate == "$word"* ]] || continue
        COMPREPLY+=("${candidate:cut}")
        [[ $candidate == *= || $candidate == *:// ]] && nospace=1
    done
    # Outside of a real completion (a test calling this function) compopt
    # has nothing to act on.
    ((files)) && compopt -o filenames 2>/dev/null
    ((nospace)) && compopt -o nospace 2>/dev/null
    return 0
}

complete -F _vessaro_complete vessaro-flash vessaro-devsim
