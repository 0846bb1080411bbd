#!/usr/bin/env bash
# The flashing station at scale: N simulated devices at 9600 baud, each a
# vessaro-devsim process of its own behind a link in a folder, flashed by one
# vessaro-flash --watch (all links there when it starts, --max-uploads N).
# Prints, for N = 1 and N = 64 (COUNTS to vary): the station's wall time,
# that over one device's (target <= 1.02), its CPU time over its wall time
# (target < 10 % of one core) and its peak memory (max RSS); then the CPU the
# station takes while it waits for devices (IDLE seconds, default 10).
#   bench/station/run.sh            (COUNTS="1 8" IDLE=5 bench/station/run.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=$(bash bench/build.sh vessaro-flash vessaro-devsim bench_write_hex)

python3 - "$build/bin/vessaro-flash" "$build/bin/vessaro-devsim" "$build/bench/common/bench_write_hex" "${COUNTS:-1 64}" "${IDLE:-10}" <<'PY'
import json, os, random, resource, shutil, signal, subprocess, sys, tempfile, time

flash, devsim, write_hex = sys.argv[1], sys.argv[2], sys.argv[3]
counts, idle = [int(n) for n in sys.argv[4].split()], float(sys.argv[5])

# Every device needs a few descriptors in the station (the claim, the port,
# its thread's event loop): ask for room before 64 of them.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))

work = tempfile.mkdtemp(prefix="vessaro-station-bench-")
hexpath = os.path.join(work, "fw.hex")
# From the tests' HEX text helper (bench/common/write_hex.cpp).
subprocess.run([write_hex, hexpath], check=True)

def station(n):
    folder = os.path.join(work, "devices-%d" % n)
    os.mkdir(folder)
    devices = [subprocess.Popen([devsim, "--baud=9600", "--link", os.path.join(folder, "dev%02d" % i)],
                                stdout=subprocess.PIPE, text=True) for i in range(n)]
    try:
        for d in devices:
            d.stdout.readline()
        start = time.monotonic()
        report = os.path.join(work, "report-%d.jsonl" % n)
        child = subprocess.Popen([flash, "--quiet", "--watch", os.path.join(folder, "dev*"),
                                  "--max-uploads", str(n), "--report", report, hexpath])
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("the station failed with %d devices" % n)
        # Each upload's own time, from the open of its port: what the line and
        # the simulators took, apart from the station's start and end.
        seconds = [json.loads(line)["seconds"] for line in open(report)]
        return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, max(seconds)
    finally:
        for d in devices:
            d.terminate()
            d.wait()

def idle_cpu(seconds):
    folder = os.path.join(work, "empty")
    os.mkdir(folder)
    child = subprocess.Popen([flash, "--quiet", "--watch", os.path.join(folder, "dev*"), hexpath])
    time.sleep(1)   # past the load of the file
    before = open("/proc/%d/stat" % child.pid).read().rsplit(")", 1)[1].split()
    time.sleep(seconds)
    after = open("/proc/%d/stat" % child.pid).read().rsplit(")", 1)[1].split()
    child.send_signal(signal.SIGINT)
    child.wait()
    ticks = (int(after[11]) + int(after[12])) - (int(before[11]) + int(before[12]))
    return ticks / os.sysconf("SC_CLK_TCK")

try:
    print("%4s  %9s  %8s  %9s  %9s  %12s  %16s" % ("N", "wall [s]", "wall/1", "CPU [s]", "CPU/wall", "max RSS [MB]",
                                                "longest upload [s]"))
    base = None
    for n in counts:
        wall, cpu, rss, longest = station(n)
        base = base or wall
        print("%4d  %9.2f  %8.4f  %9.2f  %8.2f%%  %12.1f  %16.2f" % (n, wall, wall / base, cpu, 100 * cpu / wall, rss,
                                                                      longest), flush=True)
    cpu = idle_cpu(idle)
    print("idle, waiting for devices: %.2f s of CPU in %.0f s (%.3f%%)" % (cpu, idle, 100 * cpu / idle))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
