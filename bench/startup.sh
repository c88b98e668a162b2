#!/usr/bin/env bash
# Start-up time (process start to first accepted connection), median of 20 runs, and resident
# memory right after start. Goals: under 50 ms, under 20 MiB.
# Usage: bench/startup.sh [path/to/orvanthedb-lumora] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/orvanthedb-lumora}"
[ -d "$bin" ] && bin="$bin/orvanthedb-lumora"  # a build directory names its binary
runs="${2:-20}"
exec python3 - "$bin" "$runs" <<'PY'
import os, signal, socket, statistics, subprocess, sys, tempfile, time

binary, runs = sys.argv[1], int(sys.argv[2])
port = 18433
times, rss = [], []
with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "state.hcl"), "w") as f:
        f.write("version = 1\n")
    for _ in range(runs):
        start = time.monotonic()
        p = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", str(port), "--state",
                              os.path.join(work, "state.hcl"), "--log", os.path.join(work, "log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = start + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline or p.poll() is not None:
                    sys.exit("server did not start")
                time.sleep(0.0005)
        times.append((time.monotonic() - start) * 1000)
        with open("/proc/%d/status" % p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss.append(int(line.split()[1]) / 1024)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
print("%-32s %10.1f ms   (goal < 50)" % ("start-up, median of %d" % runs, statistics.median(times)))
print("%-32s %10.1f MiB  (goal < 20)" % ("resident memory after start", statistics.median(rss)))
PY
