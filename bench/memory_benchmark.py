#!/usr/bin/python3
"""Peak memory of coldiv-cli against the size of the matrix, for shapes that stress it.

For each shape it writes a data file (kept in --work), runs coldiv-cli under GNU time and
prints the peak resident memory, the matrix size (8 n C bytes) and the goal
2 x matrix + 64 MB. A run that would take long is stopped after --limit seconds: by then the
analysis is under way and its buffers are allocated, so the peak is what the whole run would
reach. Usage: bench/memory_benchmark.py [--cli build/coldiv-cli] [--work DIR] [--limit S]
"""
import argparse
import os
import platform
import random
import re
import subprocess
import sys
import time

MB = 1e6


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def write_matrix(path, rows, cols, seed=1):
    """rows x cols of positive values with 4 decimals, CR LF line ends."""
    rng = random.Random(seed)
    with open(path, "w", newline="") as f:
        for _ in range(rows):
            f.write(",".join("%.4f" % (0.1 + rng.random()) for _ in range(cols)))
            f.write("\r\n")


def write_long_field(path, size):
    """One line of one field: a 1 followed by `size` blanks (which the reading removes)."""
    with open(path, "w", newline="") as f:
        f.write("1")
        chunk = " " * (1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)
        f.write("\r\n")


# name, rows, columns (None: the long-field file), extra coldiv-cli arguments
SHAPES = [
    ("200000 x 2", 200000, 2, []),
    ("20000 x 2, 128 threads", 20000, 2, ["--threads", "128"]),
    ("1 x 10,000,000", 1, 10_000_000, []),
    ("2 x 10,000,000", 2, 10_000_000, []),
    ("one 1 GB line, one value", 1, None, []),
    ("100000 x 100", 100000, 100, []),
    # The closed form by rows: its n x n distances and unit rows, short rows and long ones.
    ("2000 x 2000, closed form", 2000, 2000, ["--method", "closed-form"]),
    ("40 x 200,000, closed form", 40, 200_000, ["--method", "closed-form", "--threads", "16"]),
    ("2 x 10,000,000, closed form", 2, 10_000_000, ["--method", "closed-form"]),
]


def measure(cli, folder, extra, limit):
    cmd = ["/usr/bin/time", "-v", cli, "--dir", folder, "--quiet"] + extra
    start = time.time()
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=limit)
        stopped = False
    except subprocess.TimeoutExpired:
        # Stop coldiv-cli itself (the child of time), so that time reports its peak.
        subprocess.run(["pkill", "-TERM", "-P", str(proc.pid)])
        _, err = proc.communicate()
        stopped = True
    peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    outcome = "stopped" if stopped else ("ok" if "coldiv-cli: error" not in err else "error")
    return peak_kb * 1024, time.time() - start, outcome


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default="build/coldiv-cli")
    ap.add_argument("--work", default="/var/tmp/coldiv-memory")
    ap.add_argument("--limit", type=float, default=20.0)
    args = ap.parse_args(argv)
    print("processor: %s; vector kernel: %s" % (processor(), kernel_name()))
    print("%-26s %12s %12s %10s %12s %8s  %s" %
          ("shape", "matrix MB", "peak MB", "peak/mat", "goal MB", "seconds", "run"))
    all_within = True
    for name, rows, cols, extra in SHAPES:
        folder = os.path.join(args.work, re.sub(r"[^0-9a-z]+", "_", name))
        os.makedirs(folder, exist_ok=True)
        data = os.path.join(folder, "f3.txt")
        if not os.path.exists(data):
            if cols is None:
                write_long_field(data, 1 << 30)
            else:
                write_matrix(data, rows, cols)
        matrix = 8 * rows * (cols if cols is not None else 1)
        peak, seconds, outcome = measure(os.path.abspath(args.cli), folder, extra, args.limit)
        goal = 2 * matrix + 64 * MB
        all_within &= peak <= goal
        print("%-26s %12.1f %12.1f %10.2f %12.1f %8.1f  %s%s" %
              (name, matrix / MB, peak / MB, peak / matrix, goal / MB, seconds, outcome,
               "" if peak <= goal else "  OVER THE GOAL"))
    return 0 if all_within else 1


def kernel_name():
    flags = open("/proc/cpuinfo").read()
    return "avx512" if "avx512f" in flags else ("avx2" if "avx2" in flags else "baseline")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
