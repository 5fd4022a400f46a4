"""The closed-form method against values computed with 40 significant digits."""

import os
import subprocess

import numpy as np
import pytest

import coldiv
import high_precision

CLI = os.environ.get("COLDIV_CLI")


def _ordinary(rng):
    return {
        "dense lognormal": rng.lognormal(0, 1.5, (90, 7)),
        "sparse counts": rng.poisson(0.7, (110, 9)).astype(float),
        "negative values": rng.normal(1, 1, (70, 6)),
        "wide table": rng.lognormal(0, 1, (12, 60)),
    }


def _ill_conditioned(rng):
    base = rng.lognormal(0, 1, 7)
    dominant = rng.lognormal(0, 1, (50, 4))
    dominant[0] *= 1e12
    return {
        "rows parallel to within 1e-6": np.array(
            [base * rng.lognormal(0, 1) * (1 + 1e-6 * rng.standard_normal(7)) for _ in range(40)]),
        "values from 1e-120 to 1e120": 10.0 ** rng.uniform(-120, 120, (30, 5)),
        "one dominant row": dominant,
        "values equal to within 1e-12": 3.0 * (1 + 1e-12 * rng.standard_normal((60, 4))),
        "a row and a column of subnormal values": _subnormal(rng),
    }


def _subnormal(rng):
    # Below 2.2e-308 a value's own power of two would scale it beyond the double range.
    matrix = rng.lognormal(0, 1, (40, 5))
    matrix[3] *= 1e-310
    matrix[:, 2] *= 1e-312
    return matrix


def _worst(matrix, method="closed-form"):
    exact = high_precision.statistics(matrix)
    return high_precision.relative_errors(coldiv.analyse(matrix, method=method), exact)


@pytest.mark.parametrize("bound, cases", [(1e-15, _ordinary), (1e-12, _ill_conditioned)])
def test_every_statistic_is_accurate(bound, cases):
    for name, matrix in cases(np.random.default_rng(19)).items():
        worst = _worst(matrix)
        assert max(worst.values()) <= bound, (name, worst)


def test_a_column_of_a_hundred_thousand_rows_is_accurate():
    rng = np.random.default_rng(5)
    matrix = rng.lognormal(0, 1, (100_000, 2))
    matrix[rng.random(matrix.shape) < 0.3] = 0
    worst = _worst(matrix)
    assert max(worst.values()) <= 1e-15, worst


def test_the_pairwise_order_is_less_accurate_where_the_closed_form_is_not():
    # Shows what the accuracy tests guard: nearly parallel rows lose most digits in pairs.
    rng = np.random.default_rng(2)
    base = rng.lognormal(0, 1, 5)
    matrix = np.array([base * (1 + 1e-6 * rng.standard_normal(5)) for _ in range(30)])
    assert _worst(matrix, "pairwise")["RaoQ"] > 1e-9
    assert _worst(matrix)["RaoQ"] <= 1e-15


def test_the_oracles_two_routes_agree():
    matrix = np.random.default_rng(8).lognormal(0, 1, (25, 4))
    by_pairs = high_precision.statistics(matrix, by_pairs=True)
    by_centres = high_precision.statistics(matrix, by_pairs=False)
    for pairs, centres in zip(by_pairs, by_centres):
        for name in ("RaoQ", "MeanPairDistance", "CompositeDiversity"):
            assert abs(pairs[name] - centres[name]) <= 1e-35 * abs(pairs[name])


def test_the_method_is_named():
    matrix = np.random.default_rng(1).lognormal(0, 1, (20, 3))
    closed = coldiv.analyse(matrix)
    assert closed.equals(coldiv.analyse(matrix, method="closed-form"))
    pairwise = coldiv.analyse(matrix, method="pairwise")
    assert np.allclose(closed.to_numpy(float), pairwise.to_numpy(float), rtol=1e-12, atol=0)
    with pytest.raises(ValueError, match="method must be"):
        coldiv.analyse(matrix, method="exact")


@pytest.mark.skipif(CLI is None, reason="COLDIV_CLI names coldiv-cli (set by ctest)")
def test_the_table_run_and_the_fixed_run_give_the_same_closed_form_numbers(tmp_path):
    matrix = np.random.default_rng(4).lognormal(0, 1, (50, 5))
    text = "".join(",".join(repr(float(v)) for v in row) + "\r\n" for row in matrix)
    (tmp_path / "f3.txt").write_text(text, newline="")
    (tmp_path / "table.csv").write_text(text, newline="")
    fixed = subprocess.run([CLI, "--dir", str(tmp_path), "--method", "closed-form", "-q"],
                           capture_output=True, text=True)
    assert fixed.returncode == 0, fixed.stderr
    table = subprocess.run([CLI, str(tmp_path / "table.csv"), "-q"], capture_output=True, text=True)
    assert table.returncode == 0, table.stderr
    fixed_lines = (tmp_path / "results2.txt").read_text().splitlines()
    table_lines = [line.split(",", 1)[1] for line in table.stdout.splitlines()[1:]]
    assert fixed_lines == table_lines
    result = coldiv.analyse(matrix)
    for line, (_, row) in zip(fixed_lines, result.iterrows()):
        assert float(line.split(",")[3]) == float("%.15g" % row["RaoQ"])
