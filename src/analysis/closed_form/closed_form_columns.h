// The closed-form engine's work on one column alone: total, count, prevalence, entropy,
// Gini and Gini-Simpson, each to about the last bit, and what the row passes need of it.
#pragma once

#include <cstddef>
#include <span>

#include "analysis/closed_form/double_double.h"
#include "analysis/data_matrix.h"
#include "analysis/gini.h"
#include "analysis/statistic_checks.h"
#include "common/large_array_allocator.h"

namespace coldiv::closed_form {

/// One column after its own stage. Every sum here is of the column's values times
/// 2^-scale, an exact scaling that keeps the largest value within [0.5, 1), so that no
/// product of two values overflows or underflows where the statistics are well defined.
struct ColumnSums {
  ColumnStatistics stats;  // ColumnTotal to GiniSimpson; the pair results come later
  int scale = 0;
  double scaling = 1;           // 2^-scale
  DoubleDouble total;           // T * 2^-scale
  DoubleDouble positive_total;  // the sum of the positive values, times 2^-scale
  DoubleDouble evenness;        // 1 - G
  /// The row passes are needed: the shares are defined and at least two rows hold one.
  bool needs_rows = false;
};

/// The column's stage. Formulas (x the values, T their total, p = x / T where x > 0):
///   ShannonEntropyBits = -sum p log2 p, with log(1 - q) for q = (T - x) / T where p > 1/2;
///   Gini G = S / (T n), S = sum over the sorted values a_k of (2k - n - 1)(a_k - a_mid),
///     a_mid the median: every term is >= 0, and the weights sum to 0, so the median changes
///     nothing but the rounding;
///   GiniCorrected = S / (T (n - 1));
///   GiniSimpson = sum over x > 0 of x (T+ - x) / T^2, T+ the sum of the positive values:
///     the sum over ordered pairs of distinct rows of p_r p_k, every term >= 0.
/// Each sum is accumulated in double-double. The failures are the straightforward stages'
/// (Parts: column shares, Gini), in their order, under `policy`.
ColumnSums ComputeColumnSums(std::span<const double> column, std::size_t c, OnUndefined policy);

/// Room for ComputeColumnSums of one column after another: the scaled values and the sort's
/// buffers, grown to the longest column and kept.
struct ColumnRoom {
  LargeDoubles scaled;
  SortRoom sort;
};

/// ComputeColumnSums in `room`.
ColumnSums ComputeColumnSums(std::span<const double> column, std::size_t c, OnUndefined policy,
                             ColumnRoom& room);

}  // namespace coldiv::closed_form
