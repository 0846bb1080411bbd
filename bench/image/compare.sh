#!/usr/bin/env bash
# HEX load of a full-range file (0x0000-0xF6FF, 16 data bytes per record, about
# 175 KB): our loader in-process, beside binutils' objcopy and Debian's
# python3-intelhex on the same file. Prints medians and ratios from one run.
#
#   bash bench/image/compare.sh           (RUNS=N for the whole-process runs, default 30)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${RUNS:-30}
# Debian's interpreter: python3-intelhex lives in its dist-packages.
python=/usr/bin/python3
hex2bin=/usr/share/python3-intelhex/hex2bin.py

build=$(bash "$root/bench/build.sh" bench_image vessaro-flash)
flash=$build/bin/vessaro-flash

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
hex=$tmp/full.hex
"$build/bench/image/bench_image" --write-hex="$hex"

# Median wall time of a whole command in ms, over $runs runs (after one warm-up).
whole_process_ms() {
    if command -v hyperfine >/dev/null; then
        hyperfine -N --warmup 3 --runs "$runs" --export-json "$tmp/h.json" "$*" >/dev/null 2>&1
        "$python" -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1e3))' "$tmp/h.json"
        return
    fi
    "$@" >/dev/null 2>&1
    local times=() i start end
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "$@" >/dev/null 2>&1
        end=$EPOCHREALTIME
        times+=("$(echo "$start $end" | awk '{ printf "%.3f", ($2 - $1) * 1000 }')")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

"$build/bench/image/bench_image" --benchmark_repetitions=15 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$tmp/ours.json" 2>/dev/null
# ours_ms NAME [real_time|cpu_time]
ours_ms() {
    "$python" -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == sys.argv[2] + "_median":
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b["time_unit"]]
        print("%.4f" % (b[sys.argv[3]] * scale))' "$tmp/ours.json" "$1" "${2:-real_time}"
}
load=$(ours_ms BM_LoadFile)
load_cpu=$(ours_ms BM_LoadFile cpu_time)
parse=$(ours_ms BM_ParseText)

intelhex=$("$python" -c 'import statistics, sys, timeit
from intelhex import IntelHex
times = timeit.repeat(lambda: IntelHex().loadhex(sys.argv[1]), number=1, repeat=int(sys.argv[2]))
print("%.3f" % (statistics.median(times) * 1e3))' "$hex" "$runs")
objcopy_ms=$(whole_process_ms objcopy -I ihex -O binary "$hex" "$tmp/objcopy.bin")
hex2bin_ms=$(whole_process_ms "$python" "$hex2bin" "$hex" "$tmp/hex2bin.bin")
flash_ms=$(whole_process_ms "$flash" --dump-image "$tmp/ours.bin" "$hex")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%8.1f x", a / b }'; }
row() { printf '  %-52s %10.3f ms %s\n' "$1" "$2" "$3"; }

echo "HEX load of a full-range file: 0x0000-0xF6FF, $(stat -c %s "$hex") bytes"
echo "in-process (medians of 15 benchmark repetitions; python: of $runs runs):"
row "THexFileToInt::LoadFile (open, read, parse)" "$load" "(target < 0.25 ms)"
row "  its CPU time (wall time includes waits for a core)" "$load_cpu" ""
row "  of which parsing the text in memory" "$parse" ""
row "python3-intelhex IntelHex().loadhex" "$intelhex" "$(ratio "$intelhex" "$load") ours"
echo "whole process (medians of $runs runs$(command -v hyperfine >/dev/null && echo ', hyperfine')):"
row "vessaro-flash --dump-image (Qt start-up included)" "$flash_ms" ""
vs_flash() { echo "$(ratio "$1" "$flash_ms") vessaro-flash,"; }
row "objcopy -I ihex -O binary" "$objcopy_ms" "$(vs_flash "$objcopy_ms") $(ratio "$objcopy_ms" "$load") our load"
row "python3-intelhex hex2bin.py" "$hex2bin_ms" "$(vs_flash "$hex2bin_ms") $(ratio "$hex2bin_ms" "$load") our load"
awk -v t="$load" 'BEGIN { exit !(t < 0.25) }' && echo "target met: $load ms < 0.25 ms" || echo "TARGET MISSED: $load ms >= 0.25 ms"
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
