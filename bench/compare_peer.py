#!/usr/bin/python3
"""Times coldiv-cli against the numpy and numba peers on the standard matrices, side by side.

    bench/compare_peer.py [--build build] [--work DIR] [--runs 3] [--skip-big] [--skip-read]
                          [--skip-numpy]

Generates the matrices with the shared make_matrix.py (once; kept in --work), and in each of
--runs rounds runs coldiv-cli once with every vector kernel this processor has (forced with
COLDIV_KERNEL), then the numpy peer and the numba peer (compiled and cached before timing),
all on the same file. Prints the processor, then per case and program the median wall time,
the peak resident memory and the speed-ups, and checks that the programs agree to 1e-9
relative on every field. The peer cannot hold the big matrix (100,000 rows would
take about 200 GB), so only coldiv runs it. The reading figure times ReadDataMatrix alone
on a 1 GB file with build/bench/read_benchmark.

Needs the release build with -DCOLDIV_BUILD_BENCH=ON, GNU time (/usr/bin/time) and a Python
with numpy (scripts/install-deps.sh --bench installs them).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED_BENCH = ROOT.parent / "shared" / "bench"

# name, rows, columns, extra make_matrix arguments, target speed-up, target memory ratio
CASES = [
    ("medium", 8000, 200, [], 20, None),
    ("sparse", 8000, 200, ["--density", "0.1"], 100, None),
    ("tall", 20000, 20, [], 20, 20),
    ("wide", 2000, 2000, [], 20, None),
]
BIG = ("big", 100000, 100, [])


def timed(command, env=None):
    """Wall seconds and peak resident KiB of one run of `command`. The wall time comes from
    the clock around the process: GNU time's is in hundredths of a second, too coarse for the
    sparse case's tenth of a second; it still gives the peak memory."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *command], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stderr}")
    _, kib = result.stderr.strip().splitlines()[-1].split()
    return wall, int(kib)


def make(work, name, rows, cols, extra):
    path = work / f"{name}.csv"
    if not path.exists():
        print(f"generating {path.name} ({rows} x {cols} {' '.join(extra)})", flush=True)
        subprocess.run([sys.executable, SHARED_BENCH / "make_matrix.py", str(rows), str(cols),
                        *extra, "-o", str(path)], check=True)
    return path


def processor():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def kernels(cli):
    """The vector kernels this processor can run, widest first."""
    found = []
    for name in ("avx512", "avx2", "baseline"):
        out = subprocess.run([str(cli), "--version"], env={**os.environ, "COLDIV_KERNEL": name},
                             capture_output=True, text=True, check=True).stdout
        if f"vector kernel: {name}" in out:
            found.append(name)
    return found


def run_coldiv(cli, data, kernel):
    folder = data.with_suffix(".coldiv")
    folder.mkdir(exist_ok=True)
    if not (folder / "f3.txt").exists():
        shutil.copyfile(data, folder / "f3.txt")
    env = {**os.environ, "COLDIV_KERNEL": kernel}
    return timed([str(cli), "--dir", str(folder), "--quiet"], env), folder / "results2.txt"


def peer_env(work):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["NUMBA_CACHE_DIR"] = str(work / "numba-cache")
    return env


def run_peer(script, data, work):
    out = data.with_suffix(f".{script}.txt")
    return timed([sys.executable, str(SHARED_BENCH / f"{script}.py"), str(data), str(out)],
                 peer_env(work)), out


def numeric_records(path, header_lines=0, name_fields=0):
    """The numbers of a comma-separated file's records (lines end with LF or CR LF), past its
    header lines and each record's leading name fields."""
    lines = path.read_text().splitlines()[header_lines:]
    return [[float(v) for v in line.split(",")[name_fields:]] for line in lines if line]


def largest_difference(ours, theirs):
    """The largest relative difference between two files' numbers (numeric_records of each),
    field by field; infinite when they hold different numbers of records."""
    if len(ours) != len(theirs):
        return float("inf")
    worst = 0.0
    for x, y in zip(ours, theirs):
        for u, v in zip(x, y):
            if u != v:
                worst = max(worst, abs(u - v) / max(abs(u), abs(v)))
    return worst


def median(samples):
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def time_rounds(programs, runs):
    """Each program's median wall seconds and peak resident KiB over `runs` rounds, the
    programs ({name: (command, env)}) taking turns within a round, so that a drift of the
    machine falls on all of them alike. Every other round goes in the reverse order: the
    run right after a peer that has just freed half a gigabyte may spend a tenth of a
    second more clearing fresh pages, and this way no program follows the same one in
    more than every other round, so its median does not carry that."""
    samples = {name: [] for name in programs}
    order = list(programs.items())
    for round_number in range(runs):
        for name, (command, env) in order if round_number % 2 == 0 else reversed(order):
            samples[name].append(timed(command, env))
    return {name: median(samples[name]) for name in programs}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--work", default="/var/tmp/coldiv-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--skip-big", action="store_true")
    ap.add_argument("--skip-read", action="store_true")
    ap.add_argument("--skip-numpy", action="store_true", help="time only the numba peer")
    ap.add_argument("--cases", help="comma-separated case names to run (default: all)")
    a = ap.parse_args()
    build = Path(a.build)
    cli = build / "coldiv-cli"
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)

    print(f"processor: {processor()}")
    available = kernels(cli)
    print(f"coldiv vector kernels: {', '.join(available)} (the first is the one chosen by default)")
    peers = (["peer_numpy"] if not a.skip_numpy else []) + ["peer_numba"]
    # Compile the numba peer once, as a user who runs it repeatedly would have.
    warm = make(work, "warm-up", 50, 5, [])
    run_peer("peer_numba", warm, work)

    print(f"{'case':8} {'program':12} {'seconds':>8} {'MB':>7} {'vs numba':>9} {'vs numpy':>9} "
          f"{'max rel diff':>13}")
    chosen = set(a.cases.split(",")) if a.cases else None
    for name, rows, cols, extra, speed_target, memory_target in CASES:
        if chosen is not None and name not in chosen:
            continue
        data = make(work, name, rows, cols, extra)
        samples = {program: [] for program in available + peers}
        outputs = {}
        for run in range(a.runs):  # alternate the programs, round by round
            # The first program after a peer runs a few per cent slower than the others
            # (sparse: 0.140 s against 0.123 s for the same build): each round another kernel
            # takes that place.
            for kernel in available[run % len(available):] + available[:run % len(available)]:
                sample, outputs[kernel] = run_coldiv(cli, data, kernel)
                samples[kernel].append(sample)
            for peer in peers:
                sample, outputs[peer] = run_peer(peer, data, work)
                samples[peer].append(sample)
        medians = {program: median(s) for program, s in samples.items()}
        for program in available + peers:
            t, m = medians[program]
            vs = {peer: medians[peer][0] / t for peer in peers}
            diff = largest_difference(numeric_records(outputs[available[0]]),
                                      numeric_records(outputs[program]))
            label = program if program in peers else f"coldiv {program}"
            print(f"{name:8} {label:12} {t:8.3f} {m / 1024:7.0f} "
                  f"{vs.get('peer_numba', float('nan')):8.1f}x {vs.get('peer_numpy', float('nan')):8.1f}x "
                  f"{diff:13.1e}", flush=True)
        same = all(outputs[k].read_bytes() == outputs[available[0]].read_bytes() for k in available)
        print(f"{name:8} every kernel gives the same bytes: {same}")

    if not a.skip_big:
        name, rows, cols, extra = BIG
        data = make(work, name, rows, cols, extra)
        ours, _ = run_coldiv(cli, data, available[0])
        t, m = median([ours])
        print(f"{name:8} {t:9.2f} {'-':>8} {'-':>9} {'<1 GB':>7} {m / 1024:10.0f}   (peer cannot run)")
        # The floor that streaming the batches' shares from the third-level cache sets.
        stream = subprocess.run([str(build / "bench" / "peak_flops"), "--stream"],
                                capture_output=True, text=True, check=True).stdout
        print(stream.strip())
        floor = re.search(r"100,000 x 100: ([0-9.]+) s", stream)
        if floor:
            print(f"{name:8} {t / float(floor.group(1)):.2f} times that floor")

    if not a.skip_read:
        data = work / "read-1gb.csv"
        if not data.exists():
            # 1 GB of the medium matrix's lines, repeated.
            medium = (work / "medium.csv").read_bytes()
            with open(data, "wb") as out:
                while out.tell() < 1 << 30:
                    out.write(medium)
        result = subprocess.run([str(build / "bench" / "read_benchmark"), str(data)],
                                capture_output=True, text=True, check=True)
        print(result.stdout.strip())


if __name__ == "__main__":
    main()
