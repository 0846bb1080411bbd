#!/usr/bin/env bash
# Takes docs/window-after-upload.png: the window after a complete upload of
# examples/sample.hex to vessaro-devsim, driven as a user would under Xvfb
# (click SendFile, type the file's path, type the simulator's device path into
# the port prompt). Prints where the window opened and its size.
#
#   bash docs/make_screenshot.sh [BUILD_DIR]       (default: build)
#
# Needs xvfb, xdotool, x11-utils (xwininfo) and imagemagick. Set WM to a window
# manager command (e.g. WM=openbox) to have a frame drawn and measured.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
app=$build/bin/vessaro-update
devsim=$build/bin/vessaro-devsim
hex=$PWD/examples/sample.hex
out=$PWD/docs/window-after-upload.png
[[ -x $app && -x $devsim ]] || { echo "build $app and $devsim first" >&2; exit 2; }

if [[ -z ${INSIDE_XVFB:-} ]]; then
    exec env INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

if [[ -n ${WM:-} ]]; then
    $WM >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
fi

"$devsim" >"$work/devsim.out" &
pids+=($!)
for _ in $(seq 50); do [[ -s $work/devsim.out ]] && break; sleep 0.1; done
device=$(head -n1 "$work/devsim.out")

# A visible window by its title. xdotool's own --sync gives up with an X error
# when another window vanishes during its search, so search again instead.
find_window() {
    local id
    for _ in $(seq 300); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
        [[ -n $id ]] && { echo "$id"; return; }
        sleep 0.1
    done
    echo "no window '$1'" >&2
    exit 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
"$app" &
pids+=($!)
window=$(find_window '^vessaro tesk Update V1\.0$')
sleep 1

# The outermost window below the root: the frame that a window manager drew
# around ours, or ours itself.
root=$(xwininfo -root | awk '/Window id:/ {print $4}')
frame=$window
while :; do
    parent=$(xwininfo -tree -id "$frame" | awk '/Parent window id:/ {print $4}')
    [[ $parent == "$root" || -z $parent ]] && break
    frame=$parent
done
geometry_of() {
    xwininfo -id "$1" | awk '
        /Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
        /Width:/ {w=$2} /Height:/ {h=$2} END {printf "%dx%d+%d+%d", w, h, x, y}'
}
echo "at open: frame $(geometry_of "$frame"), client $(geometry_of "$window")"

# The button holds the focus: the space bar presses it.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --window "$window" space
dialog=$(find_window '^Open HexFile$')
sleep 0.5
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool type --delay 5 "$hex"
xdotool key Return
prompt=$(find_window '^Select Port$')
sleep 0.5
if [[ -n ${PROMPT_SHOT:-} ]]; then   # also a picture of the port prompt
    import -window root "$work/prompt.png"
    convert "$work/prompt.png" -crop "$(geometry_of "$prompt")" +repage "$PROMPT_SHOT"
fi
xdotool windowfocus --sync "$prompt" 2>/dev/null || true
xdotool key ctrl+a
xdotool type --delay 5 "$device"
xdotool key Return

# An unpaced upload takes a second or two (more under a sanitizer). The
# simulator keeps the line open, so the echo is read before anything ends.
sleep "${UPLOAD_SECONDS:-8}"
xdotool mousemove 0 767
sleep 0.3
import -window root "$work/root.png"
geometry=$(geometry_of "$frame")
echo "cropped to the frame, $geometry"
convert "$work/root.png" -crop "$geometry" +repage "$out"
echo "wrote $out"
