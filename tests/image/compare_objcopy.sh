#!/usr/bin/env bash
# Our image of real-world HEX files against binutils' reading of them.
#
#   compare_objcopy.sh VESSARO-FLASH [DIR...]
#
# For each file, `vessaro-flash --dump-image` must give, over 0x0000-0xF6FF
# (what the upload sends from), exactly what `objcopy -I ihex -O binary
# --gap-fill 0xff` gives, placed at the file's lowest address and 0xFF around
# it. Files are Debian's Arduino AVR bootloaders plus *.hex in each DIR given.
# A file whose data lies beyond 0xFFFF cannot fit the 64 KiB image; it is
# skipped, and our loader must refuse it for exactly that reason.
set -uo pipefail

flash=${1:?usage: compare_objcopy.sh VESSARO-FLASH [DIR...]}
shift
bootloaders=/usr/share/arduino/hardware/arduino/avr/bootloaders

for tool in objcopy objdump cmp; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool not installed (binutils)"
        exit 77
    fi
done

files=()
if [[ -d $bootloaders ]]; then
    while IFS= read -r f; do files+=("$f"); done < <(find "$bootloaders" -name '*.hex' | sort)
else
    echo "note: $bootloaders missing (package arduino-core-avr); comparing the examples only"
fi
for dir in "$@"; do
    for f in "$dir"/*.hex; do [[ -e $f ]] && files+=("$f"); done
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# n bytes of 0xFF
erased() { head -c "$1" /dev/zero | tr '\0' '\377'; }

compared=0 skipped=0 failed=0
for f in "${files[@]}"; do
    name=${f#"$bootloaders"/}
    # binutils' sections: the span from the lowest to the highest address it holds
    lo=-1 hi=0
    while read -r size lma; do
        start=$((16#$lma)) end=$((16#$lma + 16#$size))
        ((lo < 0 || start < lo)) && lo=$start
        ((end > hi)) && hi=$end
    done < <(objdump -h -b ihex "$f" | awk '$2 ~ /^\.sec/ { print $3, $5 }')
    if ((lo < 0)); then
        echo "FAIL $name: binutils found no data in it"
        failed=$((failed + 1))
        continue
    fi

    if "$flash" --dump-image "$tmp/ours.bin" "$f" >"$tmp/out" 2>&1; then
        accepted=1
    else
        accepted=0
    fi

    if ((hi > 0x10000)); then
        if ((accepted)); then
            echo "FAIL $name: data up to $(printf 0x%X $((hi - 1))) was accepted into a 64 KiB image"
            failed=$((failed + 1))
        elif ! grep -q 'beyond 0xFFFF' "$tmp/out"; then
            echo "FAIL $name: refused, but not for its data beyond 0xFFFF: $(cat "$tmp/out")"
            failed=$((failed + 1))
        else
            echo "skip $name: data up to $(printf 0x%X $((hi - 1))), beyond 0xFFFF (refused as it must be)"
            skipped=$((skipped + 1))
        fi
        continue
    fi
    if ((!accepted)); then
        echo "FAIL $name: refused: $(cat "$tmp/out")"
        failed=$((failed + 1))
        continue
    fi

    objcopy -I ihex -O binary --gap-fill 0xff "$f" "$tmp/theirs.bin"
    { erased "$lo"; cat "$tmp/theirs.bin"; erased $((0x10000 - hi)); } >"$tmp/reference.bin"
    if [[ $(stat -c %s "$tmp/ours.bin") != 65536 ]]; then
        echo "FAIL $name: the dumped image is $(stat -c %s "$tmp/ours.bin") bytes, not 65536"
        failed=$((failed + 1))
    elif ! cmp -n $((0xF700)) "$tmp/ours.bin" "$tmp/reference.bin" >"$tmp/cmp"; then
        echo "FAIL $name: $(head -1 "$tmp/cmp")"
        failed=$((failed + 1))
    else
        printf 'same %s (0x%04X-0x%04X)\n' "$name" "$lo" $((hi - 1))
        compared=$((compared + 1))
    fi
done

echo "$compared identical, $skipped skipped, $failed different"
((failed == 0 && compared > 0))
