#!/usr/bin/env bash
# Several devices at once: N = 1, 2, 4 and 8 simulated devices paced like a
# 115200-baud line, uploaded by one vessaro-flash process. Prints the median
# wall time of each N over that of one device (target <= 1.1 for N <= 4 on two
# cores) and the process's CPU time over its wall time (getrusage of the
# child). With --simulate the devices run inside the flasher's process, so a
# second table runs them as separate vessaro-devsim processes on --port, which
# leaves the flasher's own CPU share.
#   bench/multi/run.sh            (BAUD=9600 REPEAT=5 bench/multi/run.sh to vary)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=$(bash bench/build.sh vessaro-flash vessaro-devsim bench_write_hex)

python3 - "$build/bin/vessaro-flash" "$build/bin/vessaro-devsim" "$build/bench/common/bench_write_hex" "${BAUD:-115200}" "${REPEAT:-3}" "${COUNTS:-1 2 4 8}" <<'PY'
import os, random, statistics, subprocess, sys, tempfile, time

flash, devsim, write_hex = sys.argv[1], sys.argv[2], sys.argv[3]
baud, repeat, counts = int(sys.argv[4]), int(sys.argv[5]), [int(n) for n in sys.argv[6].split()]

# The HEX file comes from the tests' HEX text helper (bench/common/write_hex.cpp).
hexfile = tempfile.NamedTemporaryFile("w", suffix=".hex", delete=False)
hexfile.close()
subprocess.run([write_hex, hexfile.name], check=True)

def timed(args):
    start = time.monotonic()
    child = subprocess.Popen(args)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: " + " ".join(args))
    return wall, usage.ru_utime + usage.ru_stime

def run_simulated(n):
    return timed([flash, "--quiet", "--simulate=%d,baud=%d" % (n, baud), hexfile.name])

def run_external(n):
    # Not --once: a device that exits right after its echo can take the line
    # away before the flasher has taken the echo out of its input.
    devices = [subprocess.Popen([devsim, "--baud", str(baud)], stdout=subprocess.PIPE, text=True)
               for _ in range(n)]
    try:
        ports = [d.stdout.readline().strip() for d in devices]
        args = [flash, "--quiet"]
        for port in ports:
            args += ["--port", port]
        return timed(args + [hexfile.name])
    finally:
        for d in devices:
            d.terminate()
            try:
                d.wait(timeout=10)
            except subprocess.TimeoutExpired:
                d.kill()
                d.wait()

def table(title, run):
    print(title)
    print("%3s  %9s  %8s  %9s  %10s" % ("N", "wall [s]", "wall/1", "CPU [s]", "CPU/wall"))
    base = None
    for n in counts:
        runs = [run(n) for _ in range(repeat)]
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        base = base or wall
        print("%3d  %9.3f  %8.3f  %9.3f  %9.2f%%" % (n, wall, wall / base, cpu, 100 * cpu / wall))

line_s = 62593 * 10 / baud
print("line time of one upload at %d baud: %.2f s (start byte and image, without acknowledgements)" % (baud, line_s))
try:
    table("vessaro-flash --simulate=N,baud=%d (devices in the same process), median of %d" % (baud, repeat),
          run_simulated)
    table("vessaro-flash --port x N against N vessaro-devsim --baud %d processes (the flasher alone), median of %d"
          % (baud, repeat), run_external)
finally:
    os.unlink(hexfile.name)
PY
