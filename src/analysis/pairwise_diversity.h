// Pairwise diversity of one column: Gini-Simpson, Rao's Q, mean pair distance, composite index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analysis/data_matrix.h"
#include "analysis/statistic_checks.h"

namespace coldiv {

/// The accumulators of the pair loop of one column, each summed in pair order
/// (r ascending, then k ascending for k > r).
struct PairSums {
  double gini_simpson = 0;  // GS: sum of p_r * p_k over every pair
  double distance = 0;      // Dsum: sum of (1 - s) over qualifying pairs
  double rao = 0;           // Qsum: sum of (p_r * p_k) * (1 - s) over qualifying pairs
  double composite = 0;     // Wsum: sum of ((1 - G) * (1 - s)) * Prevalence over qualifying pairs
  std::int64_t pairs = 0;   // P: the number of qualifying pairs
};

/// Pairwise indices of column c from its clamped shares p and the row similarity s.
/// A pair r < k qualifies when p_r * p_k > 0 (a product that underflows to 0 does not).
///   GiniSimpson = 2 * GS;  RaoQ = 2 * Qsum;  RaoEquivalentNumber = 1 / (1 - RaoQ)
///   MeanPairDistance = Dsum / P;  CompositeDiversity W = Wsum / P;  scaled W = W * n
/// Reads Prevalence and Gini from `stats` and fills the six fields above.
/// Raises "division by zero" when P = 0 (fewer than two rows hold a positive share) or
/// RaoQ = 1, and "overflow" when a result leaves the double range.
/// Ref: Rao, C. R. (1982); Simpson, E. H. (1949).
void ComputePairwiseDiversity(const ShareMatrix& shares, const RowSimilarity& similarity,
                              std::size_t c, std::size_t n, ColumnStatistics& stats,
                              OnUndefined on_undefined = OnUndefined::kStop);

/// The six results from the column's pair sums, with the failures above, in this order:
/// RaoQ = 2 * Qsum, GiniSimpson = 2 * GS, W = Wsum / P, D = Dsum / P, scaled W = W * n,
/// RaoEquivalentNumber = 1 / (1 - RaoQ).
/// Shared by every engine. Under OnUndefined::kMark a column without shares leaves all six
/// undefined, and each failure marks only what depends on it.
void FinishPairwiseDiversity(const PairSums& sums, std::size_t n, std::size_t c,
                             ColumnStatistics& stats,
                             OnUndefined on_undefined = OnUndefined::kStop);

}  // namespace coldiv
