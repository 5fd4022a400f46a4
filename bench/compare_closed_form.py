#!/usr/bin/python3
"""Times coldiv-cli's closed form against the numpy closed-form peer and the pairwise method.

    bench/compare_closed_form.py [--build build] [--work DIR] [--runs 3] [--skip-big]
                                 [--skip-pairwise]

The standard cases of the closed form: medium 8000 x 200, sparse 8000 x 200 at 10 %, tall
20000 x 20, a 20,000 x 500 count table at 10 %, wide 2000 x 2000 and big 100,000 x 100,
generated once with the shared make_matrix.py into --work. In each of --runs rounds every
program runs once on the same file, whole processes side by side: coldiv-cli's table run
(closed form) with every vector kernel this processor has (forced with COLDIV_KERNEL), the
numpy peer peer_closed_form.py (OpenBLAS), and coldiv-cli --method pairwise (skipped for big,
which takes it minutes). Prints the processor, then per case the median wall time and peak
memory of each, the speed-up against the peer, and the largest relative difference between
coldiv's closed form and the peer (a check that they compute the same statistics).
"""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare_peer import (  # noqa: E402
    SHARED_BENCH, kernels, largest_difference, make, numeric_records, processor, time_rounds)

CASES = [
    ("medium", 8000, 200, []),
    ("sparse", 8000, 200, ["--density", "0.1"]),
    ("tall", 20000, 20, []),
    ("counts", 20000, 500, ["--density", "0.1", "--decimals", "0"]),
    ("wide", 2000, 2000, []),
]
BIG = ("big", 100000, 100, [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/var/tmp/coldiv-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--skip-big", action="store_true")
    parser.add_argument("--skip-pairwise", action="store_true")
    args = parser.parse_args()
    cli = Path(args.build).resolve() / "coldiv-cli"
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    found = kernels(cli)
    print(f"processor: {processor()}; kernels: {', '.join(found)}; runs: {args.runs}")
    cases = CASES + ([] if args.skip_big else [BIG])
    peer_env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    for name, rows, cols, extra in cases:
        path = make(work, name, rows, cols, extra)
        programs = {f"closed-form {k}": ([str(cli), str(path), "-q", "-o", str(work / f"{name}.{k}.out")],
                                         {**os.environ, "COLDIV_KERNEL": k}) for k in found}
        programs["numpy peer"] = ([sys.executable, str(SHARED_BENCH / "peer_closed_form.py"), str(path),
                                   str(work / f"{name}.peer.out")], peer_env)
        if not args.skip_pairwise and name != "big":
            programs["pairwise"] = ([str(cli), str(path), "-q", "--method", "pairwise", "-o",
                                     str(work / f"{name}.pairwise.out")], None)
        results = time_rounds(programs, args.runs)
        peer = results["numpy peer"][0]
        print(f"\n{name} ({rows} x {cols} {' '.join(extra)})")
        for program, (wall, kib) in results.items():
            print(f"  {program:22s} {wall:8.3f} s {kib / 1024:8.1f} MB"
                  f"   {peer / wall:6.2f}x the peer")
        # Our CSV has a header line and a name column first; the peer's lines are numbers.
        diff = largest_difference(numeric_records(work / f"{name}.{found[0]}.out", 1, 1),
                                  numeric_records(work / f"{name}.peer.out"))
        print(f"  largest relative difference from the peer: {diff:.1e}")


if __name__ == "__main__":
    main()
