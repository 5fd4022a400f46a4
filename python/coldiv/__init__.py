"""Diversity and dispersion statistics of every column of a numeric matrix.

Each column of the matrix is a unit (a community, a sample) and each row a category. For a
column x of n rows, with T its total, p_r = x_r / T its shares (negative shares counted as 0)
and s the cosine similarity of the rows over all columns:

    ColumnTotal               T = sum of x_r (in row order)
    PositiveCount             m = number of rows with x_r > 0
    Prevalence                m / n
    ShannonEntropyBits        H = -sum over positive shares of (p ln p) / ln 2
    Gini                      G = S / (T n), S = sum_k (2k - n - 1) a_k over the values
                              sorted ascending (k from 1)
    GiniCorrected             G n / (n - 1)
    GiniSimpson               2 sum over pairs r < k of p_r p_k
    RaoQ                      Q = 2 sum over qualifying pairs of p_r p_k (1 - s_rk)
    RaoEquivalentNumber       1 / (1 - Q)
    MeanPairDistance          D = sum over qualifying pairs of (1 - s_rk), divided by P
    CompositeDiversity        W = sum over qualifying pairs of ((1 - G)(1 - s_rk)) m / n,
                              divided by P
    CompositeDiversityScaled  W n

where a pair of rows qualifies when both hold a positive share, and P is the number of
qualifying pairs.

By default (method="closed-form") the sums are computed exactly as these formulas define
them, through their algebraic forms around each column's centre (u_r the unit row x / |x|,
c the share-weighted centre of the column's rows, c_S the plain centre of its m rows with a
positive value):

    RaoQ              = (sum p) sum_r p_r |u_r - c|^2
    MeanPairDistance  = sum over the m rows of |u_r - c_S|^2 / (m - 1)
    CompositeDiversity = (1 - G) D m / n

in O(n C min(n, C)) time and to about the last bit, so the last digits may differ from
coldiv-cli's fixed run, whose sums follow a fixed order over every pair. With
method="pairwise" the numbers are bit for bit those of coldiv-cli's fixed run on the same
matrix.
"""

import warnings

import numpy as np

from ._core import Error, __version__
from . import _core

try:
    import pandas as _pandas
except ImportError:  # the results come as a dict of arrays then
    _pandas = None

__all__ = ["analyse", "read_fixed", "Error", "STATISTICS", "__version__"]

#: The twelve statistics, in the order of the result's columns.
STATISTICS = (
    "ColumnTotal",
    "PositiveCount",
    "Prevalence",
    "ShannonEntropyBits",
    "Gini",
    "GiniCorrected",
    "GiniSimpson",
    "RaoQ",
    "RaoEquivalentNumber",
    "MeanPairDistance",
    "CompositeDiversity",
    "CompositeDiversityScaled",
)


def _matrix_and_labels(data):
    """The matrix as float64 and the labels of its columns."""
    if _pandas is not None and isinstance(data, _pandas.DataFrame):
        for label, dtype in data.dtypes.items():
            if not _pandas.api.types.is_numeric_dtype(dtype):
                error = Error(
                    "error 13: type mismatch: column %r: its type %s is not numeric" % (label, dtype)
                )
                error.kind, error.number, error.column, error.rows = "type mismatch", 13, label, None
                error.where, error.detail = "column %r" % (label,), "its type is not numeric"
                raise error
        values = data.to_numpy(dtype=np.float64, na_value=np.nan)
        return values, list(data.columns), True
    array = np.asarray(data)
    if array.dtype.kind not in "biuf":
        raise TypeError(
            "coldiv.analyse needs real numbers (a numeric array or DataFrame), not %s" % array.dtype
        )
    if array.ndim != 2:
        raise ValueError("coldiv.analyse needs a 2-D array (rows x columns), not %d-D" % array.ndim)
    return array.astype(np.float64, copy=False), list(range(array.shape[1])), False


def analyse(data, *, threads=None, keep_going=False, progress=None, method="closed-form"):
    """Twelve statistics of every column of `data`, one result row per column.

    data: a 2-D numpy array (rows x columns; any memory order, any real dtype, converted to
        float64) or a pandas DataFrame of numeric columns, whose column labels become the
        result's index. Rows are the rows of the matrix, as in the fixed run's f3.txt.
    threads: threads to use (default: one per core); the results never depend on it.
    keep_going: when a statistic of a column is undefined (a total that is not positive,
        fewer than two rows with a positive share, a single row, RaoQ = 1, a value beyond
        the decimal type), write NaN for it and for what depends on it, and warn once for
        the column; by default the first such column raises coldiv.Error.
    method: "closed-form" (default): the pair statistics through their algebraic forms, in
        O(n C min(n, C)) and accurate to about the last bit; "pairwise": over every pair of
        rows in the fixed run's order, giving coldiv-cli's fixed-run numbers bit for bit.
    progress: called now and then (at most five times a second, and with 1.0 at the end)
        with the fraction of the work done, holding the GIL.

    Returns a pandas DataFrame with the columns in STATISTICS (PositiveCount an integer
    column), or without pandas a dict of numpy arrays keyed the same way. The GIL is released
    during the analysis. NaN or infinite input is an error naming the cell: a NaN is never
    analysed. Raises coldiv.Error with .kind, .number, .column (a label) and .rows
    (positions) as coldiv-cli reports them.
    """
    matrix, labels, named = _matrix_and_labels(data)
    if threads is None:
        threads = 0
    elif isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or not 1 <= threads <= 1024:
        raise ValueError("threads must be a whole number from 1 to 1024, or None for every core")
    # Messages name a DataFrame's columns as coldiv-cli names a table's: column 3 ("height").
    names = [str(label) for label in labels] if named else []
    try:
        columns, undefined = _core.analyse(matrix, names, int(threads), bool(keep_going), progress, method)
    except Error as error:
        if error.column is not None and error.column < len(labels):
            error.column = labels[error.column]
        raise
    for column, reasons in undefined:
        warnings.warn(
            "column %r: NaN where undefined: %s" % (labels[column], reasons), RuntimeWarning, stacklevel=2
        )
    if _pandas is None:
        return {name: columns[name] for name in STATISTICS}
    frame = _pandas.DataFrame({name: columns[name] for name in STATISTICS})
    frame.index = _pandas.Index(labels)
    return frame


def read_fixed(path):
    """The matrix of a data file in the fixed run's format (f3.txt), as coldiv-cli reads it.

    Lines end at CR or CR LF (a lone LF stays inside its line); fields are separated by
    commas; every field is read by the leading-number rule (blanks removed, the longest
    leading number, 0 when there is none). Returns a float64 array, rows x columns; raises
    coldiv.Error as the run would.
    """
    return _core.read_fixed(str(path))
