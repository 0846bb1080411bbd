#!/usr/bin/env bash
# Draws the program's artwork with ImageMagick: the picture in the window
# (78 x 78, 256 colours), the window icon (64 x 64, 256 colours) and the
# program icon (32 x 32 and 16 x 16, 16 colours). The mark: a chip on a navy
# tile with an amber arrow carrying the firmware into it.
# Run from anywhere; writes next to this script. The PNGs and the .ico are
# committed, so a build needs neither ImageMagick nor icoutils.
set -euo pipefail
cd "$(dirname "$0")"
CONVERT=${CONVERT:-/usr/bin/convert}

NAVY='#000080'
AMBER='#F5A623'

# The full mark on a 78-unit grid. Drawn 8 times larger and scaled down, so
# that the edges are smooth.
full_mark() {
    cat <<MVG
affine 8 0 0 8 0 0
fill '$NAVY' roundrectangle 1,1 76,76 11,11
fill white
roundrectangle 20,30 58,66 3,3
rectangle 14,35 20,38
rectangle 14,43 20,46
rectangle 14,51 20,54
rectangle 14,59 20,62
rectangle 58,35 64,38
rectangle 58,43 64,46
rectangle 58,51 64,54
rectangle 58,59 64,62
fill '$NAVY' roundrectangle 25,35 53,61 1.5,1.5
fill '$AMBER' stroke '$NAVY' stroke-width 2.2
polygon 33,6 45,6 45,26 53,26 39,45 25,26 33,26
MVG
}

# A plainer mark for 16 and 32 pixels, where pins and outlines blur.
small_mark() {
    cat <<MVG
affine 8 0 0 8 0 0
fill '$NAVY' roundrectangle 0.5,0.5 15.5,15.5 3,3
fill white rectangle 3,9.5 13,13.5
fill '$NAVY' rectangle 4.5,11 11.5,12.5
fill '$AMBER' polygon 6.5,1.5 9.5,1.5 9.5,5 12,5 8,10 4,5 6.5,5
MVG
}

# The picture stands on the window's white; the icons keep clear corners for
# whatever the desktop puts behind them.
render() { # mvg-function grid size colours background output
    local mvg=$1 grid=$2 size=$3 colours=$4 background=$5 out=$6
    local big=$((grid * 8)) flatten=()
    if [[ $background != none ]]; then flatten=(-background "$background" -alpha remove -alpha off); fi
    "$CONVERT" -size "${big}x${big}" xc:none -draw "$("$mvg")" \
        -filter Box -resize "${size}x${size}" "${flatten[@]}" \
        -dither None -colors "$colours" -strip "PNG8:$out"
}

render full_mark 78 78 256 white vessaro-picture.png
render full_mark 78 64 256 none vessaro-64.png
render small_mark 16 32 16 none vessaro-32.png
render small_mark 16 16 16 none vessaro-16.png

# The program icon for Windows (the executable's resource, res/vessaro-update.rc):
# the three icons above in one .ico, made with icotool (Debian's icoutils).
icotool -c -o vessaro-update.ico vessaro-16.png vessaro-32.png vessaro-64.png
