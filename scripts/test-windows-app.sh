#!/usr/bin/env bash
# The whole tool on Windows, under Wine: cross-builds vessaro-update.exe and
# vessaro-flash.exe with MinGW-w64 against Qt 6.4.2 for MinGW (preset
# windows-cross), makes the ZIP, and runs them under wine64 in a prefix of
# their own with COM1 connected to the pseudo-terminal of a Linux
# vessaro-devsim (built natively in build-windows-host/):
#   - uploads over COM1: exit 0, the verdict, the simulator's image byte for
#     byte the one --dump-image writes; a device that stops acknowledging:
#     exit 1; COM9, which does not exist: exit 2 naming it; Ctrl-C during
#     the contact: cancelled, exit 130;
#   - --simulate and --simulate=stop-at=100 (the simulated device in-process);
#   - --dump-image over an existing file, to NUL and to CON;
#   - a HEX file whose name is outside ASCII;
#   - the window under Xvfb: where it opens and its size, SendFile, the file
#     dialog, the port prompt with COM1 in its list, an upload confirmed by
#     the simulator and byte for byte its image, a missing file's error box;
#   - the ZIP unpacked into a fresh prefix where no Qt exists: the flasher
#     runs and the window opens.
# Qt for MinGW: unpacked from ${VESSARO_SHARED:-<repository>/../shared}/qt-mingw/
# into build-qt-mingw/; where that archive is missing, built from source by
# scripts/build-qt-mingw.sh (about an hour).
#   bash scripts/test-windows-app.sh        (scripts/test-windows.sh runs it)
# SHOT=docs/window-after-upload-wine.png also keeps a picture of the window
# after the upload.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ -z ${INSIDE_XVFB:-} ]]; then
    bash scripts/install-deps.sh windows
    exec env INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash "$0" "$@"
fi

started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# --- Qt for MinGW -------------------------------------------------------------
qt_home=$root/build-qt-mingw
qt=$qt_home/qt6-mingw
shared=${VESSARO_SHARED:-$root/../shared}
archive=$shared/qt-mingw/qt-6.4.2-mingw64.tar.xz
if [[ ! -f $qt/lib/cmake/Qt6/Qt6Config.cmake ]]; then
    mkdir -p "$qt_home"
    if [[ -f $archive ]]; then
        step "unpacking $archive"
        tar -xJf "$archive" -C "$qt_home"
    else
        step "no $archive: building Qt for MinGW from source (about an hour)"
        bash scripts/build-qt-mingw.sh "$qt_home/src" "$qt"
    fi
fi

# --- builds ----------------------------------------------------------------------
step "native vessaro-devsim (build-windows-host/)"
cmake -S . -B build-windows-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSARO_WERROR=ON >/dev/null
cmake --build build-windows-host -j "$(nproc)" --target vessaro-devsim >/dev/null
devsim=$root/build-windows-host/bin/vessaro-devsim

step "cross-build (preset windows-cross, build-windows-cross/)"
cmake --preset windows-cross -DCMAKE_PREFIX_PATH="$qt" >/dev/null
cmake --build --preset windows-cross -j "$(nproc)"
stage=$root/build-windows-cross/stage
rm -rf "$stage"
cmake --install build-windows-cross --prefix "$stage" >/dev/null
(cd build-windows-cross && cpack -G ZIP >/dev/null)
zip=$root/build-windows-cross/vessaro-update-1.0.0-win64.zip
[[ -f $zip ]] && pass "the ZIP: $(basename "$zip"), $(du -k "$zip" | cut -f1) KiB" || fail "no $zip"

# --- a Wine of our own ---------------------------------------------------------
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX=$work/wine /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$work/clean /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all
# Wine reads the Linux command line (and writes winepath's answers) in the
# locale's encoding: UTF-8, so that "Prüfdatei-Ω.hex" reaches the program as
# it would on Windows.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64

# A prefix made, with COM1 named in the registry: Wine's mount manager maps
# the ports when the prefix's wineserver starts, so a changed dosdevices link
# alone would not be seen. COM1 is a fixed link that each simulator makes.
com1=$work/com1
new_prefix() {
    export WINEPREFIX=$1
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -p >/dev/null 2>&1
    $wine wineboot --init >/dev/null 2>&1
    $wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$com1" /f >/dev/null 2>&1
    # The registry change takes effect with the next wineserver.
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -p >/dev/null 2>&1
}
step "Wine prefix"
new_prefix "$work/wine"

flash=$stage/bin/vessaro-flash.exe
update=$stage/bin/vessaro-update.exe
sample_unix=$root/examples/sample.hex
sample=$($wine winepath -w "$sample_unix" 2>/dev/null)
winpath() { $wine winepath -w "$1" 2>/dev/null; }

# A simulator on a pty, COM1 linked to it; its pid in $sim.
start_sim() {
    rm -f "$com1"
    "$devsim" --link="$com1" "$@" >"$work/devsim.out" 2>&1 &
    sim=$!
    pids+=("$sim")
    for _ in $(seq 50); do [[ -L $com1 ]] && break; sleep 0.1; done
}
stop_sim() { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }

# --- the flasher on COM1 -----------------------------------------------------------
step "vessaro-flash.exe over COM1"
$wine "$flash" --dump-image "$(winpath "$work/dump.bin")" "$sample" >/dev/null
start_sim --save="$work/saved.bin"
set +e
$wine "$flash" --port COM1 "$sample" >"$work/out.txt" 2>"$work/err.txt"
status=$?
set -e
stop_sim
tr -d '\r' <"$work/err.txt" >"$work/err.lf"
if [[ $status == 0 ]] && grep -q '^vessaro-flash: COM1: firmware confirmed by the device: 62592 bytes, checksum 0x' "$work/err.lf" &&
   cmp -s "$work/saved.bin" "$work/dump.bin"; then
    pass "COM1: exit 0, $(grep 'firmware confirmed' "$work/err.lf"), image byte-exact"
else
    fail "COM1 upload: exit $status"; cat "$work/err.lf" >&2
fi

start_sim --stop-at=100
set +e
$wine "$flash" --port COM1 "$sample" >/dev/null 2>"$work/err.txt"
status=$?
set -e
stop_sim
verdict=$(tr -d '\r' <"$work/err.txt" | grep '^vessaro-flash: COM1:' | tail -n1 || true)
[[ $status == 1 ]] && pass "a device that stops at sector 100: exit 1, $verdict" ||
    { fail "stop-at=100: exit $status"; cat "$work/err.txt" >&2; }

set +e
$wine "$flash" --port COM9 "$sample" >/dev/null 2>"$work/err.txt"
status=$?
set -e
if [[ $status == 2 ]] && grep -q 'COM9' "$work/err.txt" && grep -q 'COM9: no such port' "$work/err.txt"; then
    pass "COM9: exit 2, $(head -n1 "$work/err.txt" | tr -d '\r')"
else
    fail "COM9: exit $status"; cat "$work/err.txt" >&2
fi

# Ctrl-C in the console (Wine turns SIGINT into it) during the contact with a
# device that never answers: cancelled, the port closed, status 130.
start_sim --silent
$wine "$flash" --port COM1 "$sample" >/dev/null 2>"$work/err.txt" &
flasher=$!
sleep 5
kill -INT "$flasher"
set +e
wait "$flasher"
status=$?
set -e
stop_sim
verdict=$(tr -d '\r' <"$work/err.txt" | grep '^vessaro-flash: COM1:' | tail -n1 || true)
[[ $status == 130 && $verdict == *cancelled* ]] && pass "Ctrl-C: exit 130, $verdict" ||
    { fail "Ctrl-C: exit $status"; cat "$work/err.txt" >&2; }

# --dump-image: an existing file is replaced whole (no temporary file left
# beside it), NUL takes the bytes as /dev/null does, CON is refused as a
# terminal is.
echo old >"$work/replaced.bin"
$wine "$flash" --dump-image "$(winpath "$work/replaced.bin")" "$sample" >/dev/null 2>&1 || true
if cmp -s "$work/replaced.bin" "$work/dump.bin" && ! ls "$work" | grep -q '\.tmp$'; then
    pass "--dump-image over an existing file: replaced whole"
else
    fail "--dump-image over an existing file"
fi
set +e
$wine "$flash" --dump-image NUL "$sample" >/dev/null 2>&1
null_status=$?
$wine "$flash" --dump-image CON "$sample" >/dev/null 2>"$work/err.txt"
con_status=$?
set -e
[[ $null_status == 0 && $con_status == 2 ]] && grep -q 'refusing to write the image to a terminal' "$work/err.txt" &&
    pass "--dump-image NUL: exit 0; CON: exit 2, refused as a terminal" ||
    fail "--dump-image NUL: exit $null_status, CON: exit $con_status"

# --- a file name outside ASCII --------------------------------------------------------
cp "$sample_unix" "$work/Prüfdatei-Ω.hex"
$wine "$flash" --dump-image "$(winpath "$work/unicode.bin")" "$(winpath "$work/Prüfdatei-Ω.hex")" >/dev/null 2>"$work/err.txt" || true
cmp -s "$work/unicode.bin" "$work/dump.bin" && pass "Prüfdatei-Ω.hex opens (its --dump-image is sample.hex's)" ||
    { fail "Prüfdatei-Ω.hex"; cat "$work/err.txt" >&2; }

# --- --simulate --------------------------------------------------------------------------
set +e
$wine "$flash" --simulate "$sample" >/dev/null 2>"$work/err.txt"
status=$?
set -e
[[ $status == 0 ]] && pass "--simulate: exit 0" || { fail "--simulate: exit $status"; cat "$work/err.txt" >&2; }
set +e
$wine "$flash" --simulate "$(winpath "$work/Prüfdatei-Ω.hex")" >/dev/null 2>&1
status=$?
set -e
[[ $status == 0 ]] && pass "--simulate Prüfdatei-Ω.hex: exit 0" || fail "--simulate Prüfdatei-Ω.hex: exit $status"
set +e
$wine "$flash" --simulate=stop-at=100 "$sample" >/dev/null 2>&1
status=$?
set -e
[[ $status == 1 ]] && pass "--simulate=stop-at=100: exit 1" || fail "--simulate=stop-at=100: exit $status"

# --- the window -----------------------------------------------------------------------------
# A visible window by its title. xdotool's own --sync gives up with an X error
# when another window vanishes during its search, so search again instead.
find_window() {
    local id
    for _ in $(seq "${2:-300}"); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
        [[ -n $id ]] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
geometry_of() {
    xwininfo -id "$1" | awk '
        /Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
        /Width:/ {w=$2} /Height:/ {h=$2} END {printf "%dx%d+%d+%d", w, h, x, y}'
}
# Types into the focused window of Wine: a path in Windows form.
type_text() { xdotool type --delay 10 "$1"; }
# SendFile in the window $1, then the file dialog answered with the path $2
# (Windows form); fails when the dialog does not come.
choose_file() {
    local dialog
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key --window "$1" space
    dialog=$(find_window '^Open HexFile$') || return 1
    sleep 1
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    type_text "$2"
    xdotool key Return
}

step "the window under Xvfb"
start_sim --save="$work/window.bin" --verbose
$wine "$update" >/dev/null 2>&1 &
app=$!
pids+=("$app")
if window=$(find_window '^vessaro tesk Update V1\.0$' 600); then
    sleep 1
    # Without a window manager Wine draws the caption bar itself, above the
    # client area's X window: 23 px at 96 dpi. The window as a whole (what
    # Windows places and sizes) is the client with that bar.
    client=$(geometry_of "$window")
    read -r w h x y < <(echo "$client" | tr 'x+' '  ')
    geometry="${w}x$((h + 23))+$x+$((y - 23))"
    echo "window: $geometry (client area $client)"
    [[ $geometry == "449x171+474+111" ]] &&
        pass "\"vessaro tesk Update V1.0\" at 474,111, 449x171 as on Linux (client area $client)" ||
        fail "the window opened at $geometry, not 449x171 at 474,111"
    if choose_file "$window" "$sample"; then
        if prompt=$(find_window '^Select Port$'); then
            sleep 0.5
            # On Windows the prompt takes a listed port only; Enter takes the
            # first, which is COM1: the upload below shows it was listed.
            xdotool windowfocus --sync "$prompt" 2>/dev/null || true
            xdotool key Return
            # The simulator's trace shows the echo once the upload is through.
            for _ in $(seq 240); do grep -q 'echo 0x' "$work/devsim.out" && break; sleep 0.5; done
            sleep 2
            if [[ -n ${SHOT:-} ]]; then
                xdotool mousemove 0 767
                sleep 0.3
                # The client area: Wine without a window manager leaves the
                # caption bar's place empty.
                import -window root "$work/root.png" && convert "$work/root.png" -crop "$client" +repage "$root/$SHOT" &&
                    echo "wrote $SHOT"
            fi
            # A file that is not there: the error box, captioned with the
            # program's name.
            if choose_file "$window" "$(winpath "$work/missing.hex")"; then
                if box=$(find_window '^vessaro-update$' 100); then
                    pass "a missing file: the error box \"vessaro-update\""
                    xdotool windowfocus --sync "$box" 2>/dev/null || true
                    xdotool key Return
                else
                    fail "a missing file: no error box \"vessaro-update\""
                fi
            fi
        else
            fail "no port prompt"
        fi
    else
        fail "no file dialog"
    fi
    # Closing the window ends the program, which lets the simulator save.
    xdotool windowclose "$window" 2>/dev/null || xdotool key --window "$window" alt+F4
    for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    kill "$app" 2>/dev/null || true
else
    fail "no window \"vessaro tesk Update V1.0\""
fi
stop_sim
cmp -s "$work/window.bin" "$work/dump.bin" && pass "the window's upload: the simulator's image byte-exact" ||
    fail "the window's upload: the simulator saved no matching image"

# --- the ZIP on a clean Windows -----------------------------------------------
# A fresh prefix with no Qt anywhere and the program folder as the ZIP has
# it: every DLL and plugin the programs need must come with them.
step "the ZIP in a fresh prefix"
mkdir -p "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
bin=$work/unzipped/vessaro-update-1.0.0-win64/bin
new_prefix "$work/clean"
set +e
$wine "$bin/vessaro-flash.exe" --simulate "$sample" >/dev/null 2>"$work/err.txt"
status=$?
set -e
[[ $status == 0 ]] && pass "from the ZIP: vessaro-flash.exe --simulate: exit 0" ||
    { fail "from the ZIP: --simulate: exit $status"; cat "$work/err.txt" >&2; }
$wine "$bin/vessaro-update.exe" >/dev/null 2>&1 &
app=$!
pids+=("$app")
if window=$(find_window '^vessaro tesk Update V1\.0$' 600); then
    pass "from the ZIP: the window opens"
    xdotool windowclose "$window" 2>/dev/null || true
else
    fail "from the ZIP: no window"
fi
kill "$app" 2>/dev/null || true

echo "== $((SECONDS - started)) s"
if ((failures > 0)); then
    echo "$failures Windows check(s) failed" >&2
    exit 1
fi
