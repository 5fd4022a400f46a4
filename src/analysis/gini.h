// Gini coefficient of one column's values, plain and small-sample corrected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/data_matrix.h"
#include "analysis/statistic_checks.h"

namespace coldiv {

/// Gini coefficient G of column c and its corrected form (G * n) / (n - 1).
///   T2 = sum_r x[c][r] (row order);  a = the column sorted ascending
///   S = sum_{k=1..n} (2k - n - 1) * a[k-1]   (k ascending, the integer weight formed first)
///   G = S / (T2 * n);  G* = (G * n) / (n - 1)
/// Fills Gini and GiniCorrected. Works on a private copy; the matrix is not changed.
/// Raises "division by zero" when n = 1 and "overflow" when S, T2 * n, G or G * n leaves the
/// double range. Sorts by exchanges (O(n^2)); equal values are never exchanged.
/// Ref: Gini, C. (1912).
void ComputeGini(const DataMatrix& data, std::size_t c, ColumnStatistics& stats,
                 OnUndefined on_undefined = OnUndefined::kStop);

/// Sorts non-zero, non-NaN doubles ascending: a least-significant-digit radix sort of their
/// bit patterns (made to order as unsigned integers: negative ones inverted, the sign bit set
/// on the others), 11 bits a pass over the bits in which the keys differ, the passes where
/// every key has the same digit skipped; where they differ in more bits than two or three
/// passes take, the passes sort by the leading ones and runs that share them are sorted
/// afterwards by comparison. std::sort below 256 values. Several times faster than std::sort on a
/// column of thousands (200 columns of 8000 rows: 16 ms against 93 ms); equal values are
/// interchangeable, so the order is the one std::sort gives.
void SortNonZeroValues(std::span<double> values);

/// Room for sorting columns one after another: the sort's two buffers of keys, grown to the
/// longest column and kept, so that a task sorting many columns takes its room once (and
/// wherever its owner took it).
struct SortRoom {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> spare_keys;

  void Reserve(std::size_t n) {
    keys.reserve(n);
    spare_keys.reserve(n);
  }
};

/// SortNonZeroValues in `room`'s buffers of keys.
void SortNonZeroValues(std::span<double> values, SortRoom& room);

/// The same results as ComputeGini, sorting the non-zero values with SortNonZeroValues
/// (O(n)) instead of the exchange sort. Equal values are interchangeable (even +0 and -0,
/// whose products with the weight only ever add zeros to S), so the sort's handling of ties
/// cannot change S.
void ComputeGiniSorted(const DataMatrix& data, std::size_t c, ColumnStatistics& stats,
                       OnUndefined on_undefined = OnUndefined::kStop);

/// Room for ComputeGiniSorted of one column after another: the column's non-zero values and
/// their sort's room.
struct GiniRoom {
  std::vector<double> values;
  SortRoom sort;

  void Reserve(std::size_t n) {
    values.reserve(n);
    sort.Reserve(n);
  }
};

/// ComputeGiniSorted in `room`.
void ComputeGiniSorted(const DataMatrix& data, std::size_t c, ColumnStatistics& stats,
                       OnUndefined on_undefined, GiniRoom& room);

/// S = sum_{k=1..n} (2k - n - 1) * sorted[k-1], k ascending.
double GiniWeightedSum(std::span<const double> sorted);

/// G and G* from S, T2 and n, with the failures above; shared by every engine.
/// Under OnUndefined::kMark a column already without a total leaves both undefined, and a
/// single row leaves G defined (it is 0) and G* undefined.
void FinishGini(double weighted_sum, double total, std::size_t n, std::size_t c,
                ColumnStatistics& stats, OnUndefined on_undefined = OnUndefined::kStop);

}  // namespace coldiv
