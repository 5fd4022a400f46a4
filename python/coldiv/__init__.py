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

import os
import warnings

import numpy as np

from ._core import Error, __version__
from . import _core

try:
    import pandas as _pandas
except ImportError:  # the results come as a dict of arrays then
    _pandas = None

__all__ = ["analyse", "read_fixed", "Error", "STATISTICS", "__version__"]

#: The twelve statistics, in the order of the result's columns (ColumnTotal, PositiveCount,
#: Prevalence, ShannonEntropyBits, Gini, GiniCorrected, GiniSimpson, RaoQ,
#: RaoEquivalentNumber, MeanPairDistance, CompositeDiversity, CompositeDiversityScaled).
STATISTICS = _core.STATISTICS

_KERNEL_PROBLEM = _core.kernel_request_problem()
if _KERNEL_PROBLEM:
    warnings.warn("coldiv: " + _KERNEL_PROBLEM, RuntimeWarning, stacklevel=2)


# The dense copy of a sparse matrix above which the warning names its size.
_LARGE_DENSE_BYTES = 1 << 30


def _dense(data):
    """A scipy.sparse matrix or array as a dense one (the engine reads every cell), saying so
    when the copy is large; anything else as it is."""
    module = type(data).__module__ or ""
    if not module.startswith("scipy.sparse"):
        return data
    rows, columns = data.shape
    dense_bytes = rows * columns * 8
    if dense_bytes >= _LARGE_DENSE_BYTES:
        warnings.warn(
            "coldiv.analyse reads every cell: the sparse matrix becomes a dense copy of %.1f GB"
            % (dense_bytes / 1e9),
            ResourceWarning,
            stacklevel=4,
        )
    return data.toarray()


def _refuse_masked(array):
    """Masked cells have no value here; analysing the data beneath the mask would give numbers
    for something else."""
    if isinstance(array, np.ma.MaskedArray) and np.ma.is_masked(array):
        r, c = (int(i) for i in np.argwhere(np.ma.getmaskarray(array))[0])
        raise _core.error(5, "row %d, column %d" % (r + 1, c + 1),
                          "the cell is masked (fill the masked cells, e.g. with .filled(0), or drop them)",
                          column=c, rows=(r,))


def _refuse_complex(where):
    # The real part alone would be analysed as if it were the value.
    raise TypeError("coldiv.analyse needs real numbers: %s holds complex numbers" % where)


def _warn_if_ids(labels, matrix, named):
    """A first column that names the rows (pandas' index read back as data, an id column) would
    be analysed as a unit of values: say so, with what to do. `matrix` is a 2-D array or a
    list of columns."""
    if len(labels) < 2:
        return
    label = labels[0]
    id_name = named and _core.looks_like_id_name(str(label))
    first = np.asarray(matrix[0] if isinstance(matrix, list) else matrix[:, 0])
    counts_rows = len(first) >= 5 and first[0] in (0, 1) and np.array_equal(
        first, first[0] + np.arange(len(first))
    )
    if not (id_name or counts_rows):
        return
    why = "counts the rows" if counts_rows else "is named like row ids"
    advice = (
        "read the file with pd.read_csv(f, index_col=0), or make it the index: "
        "data.set_index(%r)" % (label,)
        if named
        else "leave it out: data[:, 1:]"
    )
    warnings.warn(
        "column %r %s and is analysed as values; if it names the rows, %s" % (label, why, advice),
        UserWarning,
        stacklevel=3,
    )


# Columns beyond which a frame is converted whole: the engine then takes it in one piece
# rather than column by column from Python.
_MOST_COLUMNS_ONE_BY_ONE = 4096


def _frame_columns(frame):
    """The frame's values without a copy of the whole frame where its dtypes allow: a single
    float64 block as a view, or else the columns one at a time (each a view of its block, or,
    for an extension dtype with NA, converted alone)."""
    dtypes = set(frame.dtypes)
    if len(dtypes) == 1 and next(iter(dtypes)) == np.dtype(np.float64):
        return frame.to_numpy(copy=False)
    if frame.shape[1] > _MOST_COLUMNS_ONE_BY_ONE:
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)
    columns = []
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if isinstance(column.dtype, np.dtype):
            columns.append(column.to_numpy(copy=False))
        else:  # pandas' nullable types: NA becomes NaN, which the engine names
            columns.append(column.to_numpy(dtype=np.float64, na_value=np.nan))
    return columns


def _matrix_and_labels(data, transpose):
    """The matrix as float64 (rows x units), the labels of its units and of its rows."""
    data = _dense(data)
    if _pandas is not None and isinstance(data, _pandas.DataFrame):
        if transpose:
            data = data.T
        for position, (label, dtype) in enumerate(data.dtypes.items()):
            if getattr(dtype, "kind", "") == "c":
                _refuse_complex("column %r" % (label,))
            if not _pandas.api.types.is_numeric_dtype(dtype):
                detail = "its type %s is not numeric" % (dtype,)
                if position == 0 and not transpose:
                    detail += " (if it names the rows, make it the index: data.set_index(%r))" % (label,)
                raise _core.error(13, "column %r" % (label,), detail, column=label)
        return _frame_columns(data), list(data.columns), list(data.index), True
    array = data if isinstance(data, np.ma.MaskedArray) else np.asarray(data)
    if array.dtype.kind == "c":
        _refuse_complex("the matrix")
    if array.dtype.kind not in "biuf":
        raise TypeError(
            "coldiv.analyse needs real numbers (a numeric array or DataFrame), not %s" % array.dtype
        )
    if array.ndim != 2:
        raise ValueError("coldiv.analyse needs a 2-D array (rows x columns), not %d-D" % array.ndim)
    _refuse_masked(array)
    array = np.ma.getdata(array)
    if transpose:
        array = array.T
    return array.astype(np.float64, copy=False), list(range(array.shape[1])), None, False


def analyse(data, *, threads=None, strict=False, progress=None, method="closed-form",
            transpose=False, keep_going=None):
    """Twelve statistics of every column of `data`, one result row per column.

    data: a 2-D numpy array (rows x columns; any memory order, any real dtype, converted to
        float64), a pandas DataFrame of numeric columns, whose column labels become the
        result's index, or a scipy.sparse matrix or array (read as a dense copy: the engine
        reads every cell, so a sparse n x C input takes 8 n C bytes; a warning names copies
        of a gigabyte or more). Rows are the rows of the matrix, as in the fixed run's f3.txt.
        A first column that looks like row ids (pandas' "Unnamed: 0", a name such as "id" or
        "species", or the numbers 0..n-1 or 1..n) is analysed but warned about.
    transpose: each row is a unit instead of each column (samples as rows, vegan's layout);
        the result is then indexed by the DataFrame's index.
    threads: threads to use (default: one per core); the results never depend on it.
    strict: when a statistic of a unit is undefined (a total that is not positive, fewer
        than two rows with a positive share, a single row, RaoQ = 1, a value beyond the
        decimal type), raise coldiv.Error; by default it is NaN, as is what depends on it,
        with one RuntimeWarning per unit naming it and the reason.
    keep_going: the earlier name of the default; keep_going=False is strict=True.
    method: "closed-form" (default): the pair statistics through their algebraic forms, in
        O(n C min(n, C)) and accurate to about the last bit; "pairwise": over every pair of
        rows in the fixed run's order, giving coldiv-cli's fixed-run numbers bit for bit.
    progress: called now and then (at most five times a second, and with 1.0 at the end)
        with the fraction of the work done, holding the GIL; an exception it raises stops the
        analysis at once and is raised by analyse. Ctrl-C (KeyboardInterrupt) stops it within
        a fraction of a second too.

    Returns a pandas DataFrame with the columns in STATISTICS (PositiveCount an integer
    column), or without pandas a dict of numpy arrays keyed the same way. The values are the
    engine's doubles, unrounded. The GIL is released during the analysis. NaN or infinite
    input is an error naming the cell (a DataFrame's by its index label too): a NaN is never
    analysed, nor a masked cell, nor a complex number. Raises coldiv.Error with .kind,
    .number, .column (a label) and .rows (positions) as coldiv-cli reports them.
    """
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable (it is called with the fraction done), not %s"
                        % type(progress).__name__)
    if keep_going is not None:
        if strict and keep_going:
            raise ValueError("strict=True and keep_going=True contradict each other")
        strict = not keep_going
    matrix, labels, row_labels, named = _matrix_and_labels(data, bool(transpose))
    if threads is None:
        threads = 0
    elif isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or not 1 <= threads <= 1024:
        raise ValueError("threads must be a whole number from 1 to 1024, or None for every core")
    rows = len(row_labels) if row_labels is not None else matrix.shape[0]
    if not transpose:
        _warn_if_ids(labels, matrix, named)
    # Messages name a DataFrame's columns as coldiv-cli names a table's: column 3 ("height").
    names = [str(label) for label in labels] if named else []
    try:
        columns, undefined = _core.analyse(matrix, rows, names, int(threads), not strict, progress, method)
    except Error as error:
        if error.column is not None and error.column < len(labels):
            error.column = labels[error.column]
        if row_labels is not None and error.rows and error.where.startswith("row "):
            # A cell of a DataFrame: its row by its index label as well as its position.
            position = error.rows[0]
            row_where = "row %d (index %r)" % (position + 1, row_labels[position])
            raise _core.error(error.number, row_where + error.where[error.where.index(","):],
                              error.detail, column=error.column, rows=error.rows) from None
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
    leading number, 0 when there is none). `path` is a str, bytes or path-like object.
    Returns a float64 array, rows x columns; raises coldiv.Error as the run would. The GIL is
    released while it reads.
    """
    return _core.read_fixed(os.fsdecode(os.fspath(path)))
