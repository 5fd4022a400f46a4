#!/usr/bin/python3
"""The worst relative error of every statistic against 40-digit values, for both methods.

    PYTHONPATH=build/python bench/accuracy_table.py

Each case kind is a small matrix (the 40-digit oracle, python/tests/high_precision.py, is
slow), plus one column of 100,000 rows; the table gives, per kind and method, the worst
relative error over the twelve statistics and which statistic it was. Needs python3-mpmath.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python" / "tests"))
import coldiv  # noqa: E402
import high_precision  # noqa: E402


def cases(rng):
    base = rng.lognormal(0, 1, 7)
    dominant = rng.lognormal(0, 1, (50, 4))
    dominant[0] *= 1e12
    tall = rng.lognormal(0, 1, (100_000, 2))
    tall[rng.random(tall.shape) < 0.3] = 0
    # Rows of a few entries (taken against the centres by those entries), and rows of five
    # entries all along one direction, each within 1e-6 of its columns' centres (taken whole),
    # among rows of two entries that give every column two positive rows.
    support = np.zeros(40)
    support[[3, 9, 17, 30, 33]] = rng.lognormal(0, 1, 5)
    near = np.array([support * rng.lognormal(0, 1) * (1 + 1e-6 * rng.standard_normal(40))
                     for _ in range(60)])
    pairs = np.eye(40) + np.roll(np.eye(40), 7, axis=1)
    return {
        "sparse counts 150 x 64, 10 %":
            (rng.poisson(3.0, (150, 64)) * (rng.random((150, 64)) < 0.1) + 2 * np.eye(150, 64)
             + np.roll(np.eye(150, 64), 1, axis=0)).astype(float),
        "sparse rows parallel to within 1e-6": np.vstack([near, pairs * rng.lognormal(0, 1, 40)]),
        "dense lognormal 90 x 7": rng.lognormal(0, 1.5, (90, 7)),
        "sparse counts 110 x 9": rng.poisson(0.7, (110, 9)).astype(float),
        "negative values 70 x 6": rng.normal(1, 1, (70, 6)),
        "wide 12 x 60": rng.lognormal(0, 1, (12, 60)),
        "100,000 rows x 2": tall,
        "rows parallel to within 1e-6": np.array(
            [base * rng.lognormal(0, 1) * (1 + 1e-6 * rng.standard_normal(7)) for _ in range(40)]),
        "values from 1e-120 to 1e120": 10.0 ** rng.uniform(-120, 120, (30, 5)),
        "one dominant row": dominant,
        "values equal to within 1e-12": 3.0 * (1 + 1e-12 * rng.standard_normal((60, 4))),
    }


def main():
    print("| case | closed-form | pairwise |")
    print("|---|---|---|")
    for name, matrix in cases(np.random.default_rng(19)).items():
        exact = high_precision.statistics(matrix)
        cells = []
        for method in ("closed-form", "pairwise"):
            try:
                worst = high_precision.relative_errors(coldiv.analyse(matrix, method=method), exact)
                statistic, error = max(worst.items(), key=lambda item: item[1])
                cells.append(f"{error:.1e} ({statistic})")
            except coldiv.Error as error:
                cells.append(f"fails: {error.kind}")
        print(f"| {name} | {cells[0]} | {cells[1]} |", flush=True)


if __name__ == "__main__":
    main()
