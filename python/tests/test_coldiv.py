"""The Python package against coldiv-cli, and its conversions, errors and threads."""

import os
import subprocess
import signal
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import coldiv

CLI = os.environ.get("COLDIV_CLI")

# The results line's order (results2.txt) of the statistics.
LINE_ORDER = (
    "CompositeDiversityScaled",
    "CompositeDiversity",
    "RaoEquivalentNumber",
    "RaoQ",
    "GiniSimpson",
    "ShannonEntropyBits",
    "Prevalence",
    "MeanPairDistance",
    "Gini",
    "GiniCorrected",
    "ColumnTotal",
    "PositiveCount",
)


def fixed_run(matrix, folder):
    """coldiv-cli's results2.txt lines for the matrix, split into fields."""
    with open(folder / "f3.txt", "w", newline="") as f:
        for row in matrix:
            f.write(",".join(repr(float(v)) for v in row) + "\r\n")
    run = subprocess.run([CLI, "--dir", str(folder), "--quiet"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    with open(folder / "results2.txt", newline="") as f:
        return [line.split(",") for line in f.read().split("\r\n")[:-1]]


def random_matrix(rng, kind, n, c):
    m = rng.lognormal(0, 1.5, (n, c))
    if kind == "sparse":
        m[rng.random((n, c)) < 0.85] = 0
    elif kind == "negatives":
        m[rng.random((n, c)) < 0.2] *= -0.2
    m[:2] = 5  # every column analysable: a positive total and two positive rows
    return m


@pytest.mark.skipif(CLI is None, reason="COLDIV_CLI names coldiv-cli (set by ctest)")
@pytest.mark.parametrize("kind", ["dense", "sparse", "negatives"])
def test_the_numbers_are_coldiv_clis(tmp_path, kind):
    rng = np.random.default_rng(11)
    for n, c in [(7, 3), (60, 11), (300, 20)]:
        matrix = random_matrix(rng, kind, n, c)
        expected = fixed_run(matrix, tmp_path)
        result = coldiv.analyse(matrix, method="pairwise")
        assert list(result.columns) == list(coldiv.STATISTICS)
        assert coldiv.STATISTICS == (
            "ColumnTotal", "PositiveCount", "Prevalence", "ShannonEntropyBits", "Gini",
            "GiniCorrected", "GiniSimpson", "RaoQ", "RaoEquivalentNumber", "MeanPairDistance",
            "CompositeDiversity", "CompositeDiversityScaled",
        )
        for column, fields in enumerate(expected):
            for name, text in zip(LINE_ORDER, fields):
                value = result[name].iloc[column]
                if name == "PositiveCount":
                    assert int(text) == value
                else:
                    # results2.txt holds every value rounded to 15 significant digits
                    assert float(text) == float("%.15g" % value), (n, column, name)


def test_dataframe_labels_and_dtypes():
    frame = pd.DataFrame({"meadow": [0, 20, 5, 1], "forest": [12, 2, 9, 7]}, index=list("abcd"))
    result = coldiv.analyse(frame)
    assert list(result.index) == ["meadow", "forest"]
    assert result["PositiveCount"].dtype == np.int64
    assert result.loc["forest", "ColumnTotal"] == 30
    assert all(result[name].dtype == np.float64 for name in coldiv.STATISTICS if name != "PositiveCount")


def test_a_dataframe_is_not_copied_whole_before_the_engine_copies_it():
    rng = np.random.default_rng(2)
    floats = pd.DataFrame(rng.random((50, 4)), columns=list("abcd"))
    assert np.shares_memory(coldiv._frame_columns(floats), floats.to_numpy(copy=False))
    mixed = pd.DataFrame({"a": rng.random(50), "n": np.arange(50) % 7, "b": rng.random(50)})
    columns = coldiv._frame_columns(mixed)
    assert isinstance(columns, list) and len(columns) == 3
    for position, column in enumerate(columns):
        assert np.shares_memory(column, mixed.iloc[:, position].to_numpy(copy=False))
    pd.testing.assert_frame_equal(coldiv.analyse(mixed), coldiv.analyse(mixed.to_numpy(dtype=float)).set_axis(list("anb")))


def test_any_dtype_and_memory_order_gives_the_same_bits():
    rng = np.random.default_rng(5)
    base = np.round(rng.lognormal(0, 1, (50, 16)) * 8)  # whole numbers: exact in every dtype
    expected = coldiv.analyse(base)
    wide = np.zeros((100, 32))
    wide[::2, ::2] = base
    for variant in [
        base.astype(np.float32),
        base.astype(np.int64),
        base.astype(np.uint16),
        np.asfortranarray(base),
        wide[::2, ::2],  # a view that is not contiguous
        pd.DataFrame(base).astype("Int64"),
    ]:
        result = coldiv.analyse(variant)
        pd.testing.assert_frame_equal(result.reset_index(drop=True), expected.reset_index(drop=True))


BOTH = ("closed-form", "pairwise")


@pytest.mark.parametrize(
    "data, kind, number, column, rows, methods",
    [
        (pd.DataFrame({"a": [1.0, 2.0], "b": [1.0, np.nan]}), "invalid argument", 5, "b", (1,), BOTH),
        (np.array([[1.0, np.inf], [2.0, 1.0]]), "invalid argument", 5, 1, (0,), BOTH),
        (pd.DataFrame({"a": [1, 2, 3], "zeros": [0, 0, 0]}), "invalid argument", 5, "zeros", None, BOTH),
        (np.array([[2.0, 3.0]]), "division by zero", 11, 0, None, BOTH),
        (np.array([[0.0, 1], [3, 1], [0, 1]]), "division by zero", 11, 0, None, BOTH),
        # Only the pairwise method: the closed form scales its rows.
        (np.array([[1.0, 1], [1e-100, 0], [-1e-100, 0]]), "division by zero", 11, None, (1, 2), ("pairwise",)),
        (np.array([[1e200, 1], [1.0, 2]]), "overflow", 6, None, (0,), ("pairwise",)),
        (pd.DataFrame({"a": [1, 2], "s": ["x", "y"]}), "type mismatch", 13, "s", None, BOTH),
        (np.zeros((0, 3)), "input past end of file", 62, None, None, BOTH),
    ],
)
def test_every_error_kind_is_a_coldiv_error(data, kind, number, column, rows, methods):
    for method in methods:
        with pytest.raises(coldiv.Error) as raised:
            coldiv.analyse(data, method=method, strict=True)
        error = raised.value
        assert isinstance(error, ValueError)
        assert (error.kind, error.number, error.column, error.rows) == (kind, number, column, rows), method
        assert str(error).startswith("error %d: %s: " % (number, kind))


@pytest.mark.skipif(CLI is None, reason="COLDIV_CLI names coldiv-cli (set by ctest)")
def test_messages_are_coldiv_clis(tmp_path):
    matrix = np.array([[1.0, 0], [2, 0], [3, 1]])
    with pytest.raises(coldiv.Error) as raised:
        coldiv.analyse(matrix, strict=True)
    with open(tmp_path / "f3.txt", "w", newline="") as f:
        f.write("1,0\r\n2,0\r\n3,1\r\n")
    run = subprocess.run([CLI, "--dir", str(tmp_path)], capture_output=True, text=True)
    assert run.stderr == "coldiv-cli: %s\n" % raised.value


def test_undefined_statistics_are_nan_with_a_warning_per_column_unless_strict():
    frame = pd.DataFrame({"good": [1, 2, 3], "zeros": [0, 0, 0], "single": [0, 3, 0]})
    for arguments in ({}, {"keep_going": True}):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = coldiv.analyse(frame, **arguments)
        messages = [str(w.message) for w in caught]
        assert len(messages) == 2
        assert messages[0].startswith("column 'zeros': NaN where undefined: the column total 0")
        assert messages[1].startswith("column 'single': NaN where undefined: fewer than two rows")
        assert not result.loc["good"].isna().any()
        assert result.loc["zeros"].isna().sum() == 9  # all but the total, the count, the prevalence
        assert result.loc["single", "RaoQ"] == 0 and np.isnan(result.loc["single", "MeanPairDistance"])
    for arguments in ({"strict": True}, {"keep_going": False}):
        with pytest.raises(coldiv.Error, match="column 2 \\(\"zeros\"\\)"):
            coldiv.analyse(frame, **arguments)
    with pytest.raises(ValueError):
        coldiv.analyse(frame, strict=True, keep_going=True)


def test_a_dataframe_cell_is_named_by_its_index_label():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [1.0, np.nan, 2.0]}, index=["x", "y", "z"])
    with pytest.raises(coldiv.Error) as raised:
        coldiv.analyse(frame)
    assert str(raised.value) == (
        "error 5: invalid argument: row 2 (index 'y'), column 2 (\"b\"): NaN is not a value (a missing value?)"
    )
    assert (raised.value.column, raised.value.rows) == ("b", (1,))


def test_what_would_be_misread_is_refused():
    masked = np.ma.masked_array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], mask=[[0, 0], [0, 1], [0, 0]])
    with pytest.raises(coldiv.Error, match="row 2, column 2: the cell is masked") as raised:
        coldiv.analyse(masked)
    # Worded and filled in as the engine's own errors are.
    assert str(raised.value).startswith("error 5: invalid argument: row 2, column 2: ")
    assert (raised.value.kind, raised.value.number) == ("invalid argument", 5)
    assert (raised.value.column, raised.value.rows) == (1, (1,))
    # A mask that hides nothing is no reason to refuse.
    unmasked = np.ma.masked_array(masked.data, mask=False)
    assert coldiv.analyse(unmasked).equals(coldiv.analyse(masked.data))
    with pytest.raises(TypeError, match="column 'c' holds complex numbers"):
        coldiv.analyse(pd.DataFrame({"a": [1.0, 2.0], "c": [1 + 1j, 2.0]}))
    with pytest.raises(TypeError, match="complex"):
        coldiv.analyse(np.array([[1 + 0j, 2], [3, 4]]))
    with pytest.raises(coldiv.Error, match=r"make it the index: data.set_index\('site'\)"):
        coldiv.analyse(pd.DataFrame({"site": ["a", "b"], "x": [1.0, 2.0]}))


def test_sparse_input_and_samples_as_rows_give_the_dense_columns_numbers():
    scipy_sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(7)
    dense = rng.poisson(0.6, size=(40, 6)).astype(float)
    dense[:2] += 1  # every column analysable
    expected = coldiv.analyse(dense)
    for sparse in (scipy_sparse.csr_matrix(dense), scipy_sparse.csc_array(dense)):
        pd.testing.assert_frame_equal(coldiv.analyse(sparse), expected)
    frame = pd.DataFrame(dense.T, index=["u%d" % k for k in range(6)])
    by_rows = coldiv.analyse(frame, transpose=True)
    assert list(by_rows.index) == list(frame.index)
    np.testing.assert_array_equal(by_rows.to_numpy(), expected.to_numpy())


@pytest.mark.parametrize(
    "frame, words",
    [
        (pd.DataFrame({"Unnamed: 0": [0, 1, 2], "a": [1.0, 2, 3], "b": [2.0, 1, 1]}), "is named like row ids"),
        (pd.DataFrame({"species": [17, 3, 9], "a": [1.0, 2, 3], "b": [2.0, 1, 1]}), "is named like row ids"),
        (pd.DataFrame({"n": [1, 2, 3, 4, 5], "a": [1.0, 2, 3, 1, 1], "b": [2.0, 1, 1, 4, 1]}), "counts the rows"),
    ],
)
def test_a_first_column_of_ids_is_warned_about(frame, words):
    with pytest.warns(UserWarning, match=words) as caught:
        result = coldiv.analyse(frame)
    assert "pd.read_csv(f, index_col=0)" in str(caught[0].message)
    assert len(result) == 3  # analysed as asked, not dropped


def test_the_gil_is_released_during_the_analysis():
    rng = np.random.default_rng(3)
    # Long enough to tell on a fast processor: 5000 rows took 0.08 s on one Zen 5 core.
    matrix = rng.lognormal(0, 1, (9000, 60))
    counted = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        # How fast the other thread counts while this one waits without the GIL...
        before = counted[0]
        time.sleep(0.2)
        rate = (counted[0] - before) / 0.2
        # ...and while this one analyses on one thread.
        before = counted[0]
        start = time.monotonic()
        coldiv.analyse(matrix, threads=1, method="pairwise")
        elapsed = time.monotonic() - start
        during = counted[0] - before
    finally:
        done.set()
        counter.join()
    assert elapsed > 0.1, "too quick to tell"
    # Held, the GIL would let the other thread count only around the call.
    assert during > 0.3 * rate * elapsed, (during, rate, elapsed)


def test_progress_is_reported_in_order_and_ends_at_one():
    fractions = []
    coldiv.analyse(np.random.default_rng(4).lognormal(0, 1, (3000, 20)), progress=fractions.append)
    assert fractions and fractions[-1] == 1.0 and fractions == sorted(fractions)


def _long_analysis_matrix():
    # Several seconds of pairwise work on one thread.
    return np.random.default_rng(8).lognormal(0, 1, (24000, 40))


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
def test_ctrl_c_stops_the_analysis_at_once():
    matrix = _long_analysis_matrix()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        coldiv.analyse(matrix, threads=1, method="pairwise")
    elapsed = time.monotonic() - start
    timer.join()
    # Seconds of work, stopped within a second of the signal.
    assert elapsed < 1.3, elapsed


def test_a_progress_callback_that_raises_stops_the_analysis_at_once():
    calls = []

    def progress(fraction):
        calls.append(fraction)
        raise RuntimeError("stop here")

    start = time.monotonic()
    with pytest.raises(RuntimeError, match="stop here"):
        coldiv.analyse(_long_analysis_matrix(), threads=1, method="pairwise", progress=progress)
    assert len(calls) == 1 and time.monotonic() - start < 1.5
    with pytest.raises(TypeError, match="progress must be callable"):
        coldiv.analyse(np.ones((3, 2)), progress=5)


def test_read_fixed_reads_as_the_fixed_run(tmp_path):
    path = tmp_path / "f3.txt"
    path.write_bytes(b"a,b,c\r\n 1 5,2.5D1,x7\r\n-4,7kg\n,\r")
    expected = np.array([[0, 0, 0], [15, 25, 0], [-4, 7, 0]], dtype=float)
    for spelling in (path, str(path), os.fsencode(path)):  # path-like, str, bytes
        np.testing.assert_array_equal(coldiv.read_fixed(spelling), expected)
    with pytest.raises(ValueError, match="NUL"):
        coldiv.read_fixed(str(path) + "\0x")
    for name, text, kind, number in [
        ("missing.txt", None, "file not found", 53),
        ("empty.txt", b"", "input past end of file", 62),
        ("short.txt", b"1,2\r\n3\r\n", "subscript out of range", 9),
    ]:
        if text is not None:
            (tmp_path / name).write_bytes(text)
        with pytest.raises(coldiv.Error) as raised:
            coldiv.read_fixed(tmp_path / name)
        assert (raised.value.kind, raised.value.number) == (kind, number)


def test_without_pandas_a_dict_of_arrays(monkeypatch):
    monkeypatch.setattr(coldiv, "_pandas", None)
    result = coldiv.analyse(np.array([[1.0, 4], [2, 1], [3, 2]]))
    assert list(result) == list(coldiv.STATISTICS)
    assert result["PositiveCount"].dtype == np.int64
    assert result["Gini"][0] == pytest.approx(2 / 9)


def test_arguments_it_refuses():
    with pytest.raises(ValueError):
        coldiv.analyse(np.ones(4))
    with pytest.raises(TypeError):
        coldiv.analyse(np.array([["a", "b"]]))
    with pytest.raises(ValueError):
        coldiv.analyse(np.ones((3, 2)), threads=0)
