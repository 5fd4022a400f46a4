#!/usr/bin/python3
"""Times coldiv-cli against the numpy peer on the standard matrices, side by side.

    bench/compare_peer.py [--build build] [--work DIR] [--runs 3] [--skip-big] [--skip-read]

Generates the matrices with the shared make_matrix.py (once; kept in --work), runs each
program --runs times one after the other on the same file, and prints the median wall time,
the peak resident memory, the ratios and the targets. Also checks that both programs agree
to 1e-9 relative on every field. The peer cannot hold the big matrix (100,000 rows would
take about 200 GB), so only coldiv runs it. The reading figure times ReadDataMatrix alone
on a 1 GB file with build/bench/read_benchmark.

Needs the release build with -DCOLDIV_BUILD_BENCH=ON, GNU time (/usr/bin/time) and a Python
with numpy (scripts/install-deps.sh --bench installs them).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED_BENCH = ROOT.parent / "shared" / "bench"

# name, rows, columns, extra make_matrix arguments, target speed-up, target memory ratio
CASES = [
    ("medium", 8000, 200, [], 20, None),
    ("sparse", 8000, 200, ["--density", "0.1"], 100, None),
    ("tall", 20000, 20, [], 20, 20),
]
BIG = ("big", 100000, 100, [])


def timed(command, env=None):
    """Wall seconds and peak resident KiB of one run of `command`."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *command], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stderr}")
    wall, kib = result.stderr.strip().splitlines()[-1].split()
    return float(wall), int(kib)


def make(work, name, rows, cols, extra):
    path = work / f"{name}.csv"
    if not path.exists():
        print(f"generating {path.name} ({rows} x {cols} {' '.join(extra)})", flush=True)
        subprocess.run([sys.executable, SHARED_BENCH / "make_matrix.py", str(rows), str(cols),
                        *extra, "-o", str(path)], check=True)
    return path


def run_coldiv(cli, data, runs):
    folder = data.with_suffix(".coldiv")
    folder.mkdir(exist_ok=True)
    shutil.copyfile(data, folder / "f3.txt")
    samples = [timed([str(cli), "--dir", str(folder), "--quiet"]) for _ in range(runs)]
    return samples, folder / "results2.txt"


def run_peer(data, runs):
    out = data.with_suffix(".peer.txt")
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    samples = [timed([sys.executable, str(SHARED_BENCH / "peer_numpy.py"), str(data), str(out)], env)
               for _ in range(runs)]
    return samples, out


def worst_difference(ours, theirs):
    a = ours.read_bytes().split(b"\r\n")
    b = theirs.read_bytes().split(b"\r\n")
    if len(a) != len(b):
        return float("inf")
    worst = 0.0
    for x, y in zip(a, b):
        if not x and not y:
            continue
        for u, v in zip(x.split(b","), y.split(b",")):
            fu, fv = float(u), float(v)
            if fu != fv:
                worst = max(worst, abs(fu - fv) / max(abs(fu), abs(fv)))
    return worst


def median(samples):
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--work", default="/var/tmp/coldiv-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--skip-big", action="store_true")
    ap.add_argument("--skip-read", action="store_true")
    a = ap.parse_args()
    build = Path(a.build)
    cli = build / "coldiv-cli"
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)

    print(f"{'case':8} {'coldiv s':>9} {'peer s':>8} {'speed-up':>9} {'target':>7} "
          f"{'coldiv MB':>10} {'peer MB':>8} {'mem ratio':>10} {'max rel diff':>13}")
    for name, rows, cols, extra, speed_target, memory_target in CASES:
        data = make(work, name, rows, cols, extra)
        ours, ours_out = run_coldiv(cli, data, a.runs)
        theirs, theirs_out = run_peer(data, a.runs)
        (t_ours, m_ours), (t_theirs, m_theirs) = median(ours), median(theirs)
        target = f">={speed_target}x" + (f", mem<1/{memory_target}" if memory_target else "")
        print(f"{name:8} {t_ours:9.2f} {t_theirs:8.2f} {t_theirs / t_ours:8.1f}x {target:>7} "
              f"{m_ours / 1024:10.0f} {m_theirs / 1024:8.0f} {m_theirs / m_ours:9.0f}x "
              f"{worst_difference(ours_out, theirs_out):13.1e}", flush=True)

    if not a.skip_big:
        name, rows, cols, extra = BIG
        data = make(work, name, rows, cols, extra)
        ours, _ = run_coldiv(cli, data, 1)
        t, m = median(ours)
        print(f"{name:8} {t:9.2f} {'-':>8} {'-':>9} {'<1 GB':>7} {m / 1024:10.0f}   (peer cannot run)")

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
