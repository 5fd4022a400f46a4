#!/usr/bin/python3
"""Times the R package against what R users run today: vegan for Shannon and Gini-Simpson,
ade4's divc for Rao's quadratic entropy (with the same cosine distance between taxa).

    bench/compare_r.py [--runs 3] [--lib DIR]

Builds the source tarball (scripts/build-r-package.sh) and installs it into --lib, then in
each of --runs rounds runs, as whole R processes side by side on the same table, coldiv's
analyse() with every vector kernel this processor has (forced with COLDIV_KERNEL) and the
vegan + ade4 script. Tables: vegan's BCI (50 plots x 225 species, the largest real table
vegan ships) and a synthetic count table of 2000 taxa x 100 samples at 10 % (ade4 builds the
full taxa x taxa distance for every sample, which is where its time goes). Prints the
processor, the median wall time and peak memory, the speed-up, and the largest relative
difference of the three statistics between the two.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare_peer import largest_difference, numeric_records, processor, time_rounds  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

LOAD = {
    "BCI": 'data(BCI, package = "vegan"); sites <- as.matrix(BCI)',
    "counts 2000 x 100": ("set.seed(1); sites <- matrix(rpois(100 * 2000, 5) * "
                          "(runif(100 * 2000) < 0.1), 100, 2000)"),
}

CLOSED_FORM = """{load}
stats <- coldiv::analyse(sites)
write.csv(stats[, c("ShannonEntropyBits", "GiniSimpson", "RaoQ")], "{out}")
"""

PEERS = """{load}
shannon <- vegan::diversity(sites, "shannon", base = 2)
simpson <- vegan::diversity(sites, "simpson")
species <- t(sites)
unit <- species / sqrt(rowSums(species^2))
distance <- as.dist(sqrt(pmax(2 * (1 - tcrossprod(unit)), 0)))
rao <- suppressWarnings(ade4::divc(as.data.frame(species), distance))$diversity
write.csv(data.frame(ShannonEntropyBits = shannon, GiniSimpson = simpson, RaoQ = rao), "{out}")
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--lib", default=None)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="coldiv-r-bench-"))
    lib = Path(args.lib) if args.lib else work / "lib"
    lib.mkdir(parents=True, exist_ok=True)
    tarball = subprocess.run([ROOT / "scripts" / "build-r-package.sh", str(work)], check=True,
                             capture_output=True, text=True).stdout.strip()
    subprocess.run(["R", "CMD", "INSTALL", "-l", str(lib), tarball], check=True,
                   capture_output=True)
    env = {**os.environ, "R_LIBS": str(lib)}
    kernels = subprocess.run(["Rscript", "-e", "cat(coldiv:::.coldiv_kernel())"], env=env,
                             capture_output=True, text=True, check=True).stdout
    available = [k for k in ("avx512", "avx2", "baseline")
                 if subprocess.run(["Rscript", "-e", "cat(coldiv::vector_kernel())"],
                                   env={**env, "COLDIV_KERNEL": k}, capture_output=True,
                                   text=True).stdout == k]
    print(f"processor: {processor()}; kernel by default: {kernels}; runs: {args.runs}")
    for case, load in LOAD.items():
        scripts = {}
        for kernel in available:
            path = work / f"coldiv-{kernel}.R"
            path.write_text(CLOSED_FORM.format(load=load, out=work / "coldiv.csv"))
            scripts[f"coldiv {kernel}"] = (["Rscript", str(path)],
                                           {**env, "COLDIV_KERNEL": kernel})
        path = work / "peers.R"
        path.write_text(PEERS.format(load=load, out=work / "peers.csv"))
        scripts["vegan + ade4"] = (["Rscript", str(path)], env)
        results = time_rounds(scripts, args.runs)
        peer = results["vegan + ade4"][0]
        print(f"\n{case}")
        for name, (wall, kib) in results.items():
            print(f"  {name:<16} {wall:8.3f} s  {kib / 1024:8.1f} MB  "
                  f"{peer / wall:6.1f}x vegan + ade4")
        print("  largest relative difference: %.1e"
              % largest_difference(numeric_records(work / "coldiv.csv", 1, 1),
                                   numeric_records(work / "peers.csv", 1, 1)))


if __name__ == "__main__":
    main()
