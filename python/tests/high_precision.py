"""The twelve statistics of a matrix at 40 significant digits (mpmath), as the oracle of
the engines' accuracy.

Small matrices go straight through the definitions, over every pair of rows; larger ones
through the centre forms, which are exact identities and keep 40 digits at any size. Both
routes are checked against each other in the tests.
"""

import math

import mpmath
from mpmath import mp, mpf

mp.dps = 40

from coldiv import STATISTICS  # noqa: E402  (the names only)


def _unit_rows(rows):
    units = []
    for row in rows:
        length = mpmath.sqrt(mpmath.fsum(v * v for v in row))
        units.append([v / length for v in row] if length > 0 else [mpf(0)] * len(row))
    return units


def _column_part(x):
    """Total, count, prevalence, entropy, Gini of one column of mpf values."""
    n = len(x)
    total = mpmath.fsum(x)
    positive = [v for v in x if v > 0]
    m = len(positive)
    shares = [v / total for v in positive]
    entropy = -mpmath.fsum(p * mpmath.log(p, 2) for p in shares)
    ordered = sorted(x)
    weighted = mpmath.fsum((2 * k - n - 1) * a for k, a in enumerate(ordered, start=1))
    gini = weighted / (total * n)
    return total, m, shares, entropy, gini


def _finish(stats, n, m, gini, rao, distance):
    prevalence = mpf(m) / n
    stats["Prevalence"] = prevalence
    stats["RaoQ"] = rao
    stats["RaoEquivalentNumber"] = 1 / (1 - rao)
    stats["MeanPairDistance"] = distance
    composite = (1 - gini) * distance * prevalence
    stats["CompositeDiversity"] = composite
    stats["CompositeDiversityScaled"] = composite * n


def statistics(matrix, by_pairs=None):
    """A list (one per column) of dicts of mpf statistics; matrix: rows of floats."""
    rows = [[mpf(float(v)) for v in row] for row in matrix]
    n = len(rows)
    columns = len(rows[0])
    units = _unit_rows(rows)
    if by_pairs is None:
        by_pairs = n <= 120
    if by_pairs:
        similarity = [[mpmath.fsum(a * b for a, b in zip(units[r], units[k])) if r != k else mpf(1)
                       for k in range(n)] for r in range(n)]
    result = []
    for c in range(columns):
        x = [row[c] for row in rows]
        total, m, shares, entropy, gini = _column_part(x)
        stats = {"ColumnTotal": total, "PositiveCount": m, "ShannonEntropyBits": entropy,
                 "Gini": gini, "GiniCorrected": gini * n / (n - 1)}
        present = [r for r in range(n) if x[r] > 0]
        p = {r: x[r] / total for r in present}
        if by_pairs:
            stats["GiniSimpson"] = mpmath.fsum(p[r] * p[k] for r in present for k in present if r != k)
        else:  # 40 digits leave ample room for the cancellation
            weight = mpmath.fsum(p.values())
            stats["GiniSimpson"] = weight * weight - mpmath.fsum(v * v for v in p.values())
        if by_pairs:
            rao = mpmath.fsum(p[r] * p[k] * (1 - similarity[r][k])
                              for r in present for k in present if r != k)
            pair_distances = [1 - similarity[r][k] for i, r in enumerate(present) for k in present[i + 1:]]
            distance = mpmath.fsum(pair_distances) / len(pair_distances)
        else:
            weight = mpmath.fsum(p.values())
            centre = [mpmath.fsum(p[r] * units[r][j] for r in present) / weight for j in range(columns)]
            rao = weight * mpmath.fsum(
                p[r] * mpmath.fsum((units[r][j] - centre[j]) ** 2 for j in range(columns)) for r in present)
            plain = [mpmath.fsum(units[r][j] for r in present) / m for j in range(columns)]
            distance = mpmath.fsum(
                mpmath.fsum((units[r][j] - plain[j]) ** 2 for j in range(columns)) for r in present) / (m - 1)
        _finish(stats, n, m, gini, rao, distance)
        result.append(stats)
    return result


def relative_errors(values, exact):
    """{statistic: worst relative error over the columns} of float results against the oracle."""
    worst = {}
    for name in STATISTICS:
        if name == "PositiveCount":
            continue
        for got, want in zip(values[name], (s[name] for s in exact)):
            if not math.isfinite(float(got)):
                # An undefined (NaN) or infinite result where the oracle has a value: max()
                # would pass over a NaN, so it counts as the worst error there is.
                worst[name] = math.inf
                continue
            error = abs(mpf(float(got)) - want) / abs(want) if want != 0 else abs(mpf(float(got)))
            worst[name] = max(worst.get(name, 0.0), float(error))
    return worst
