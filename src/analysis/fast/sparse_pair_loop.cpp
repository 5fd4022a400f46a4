#include "analysis/fast/sparse_pair_loop.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace coldiv::fast {
namespace {

// Must match ComputePairwiseDiversity's pair loop (pairwise_diversity.cpp) operation for
// operation, over the pairs whose two shares are positive.
template <bool kEveryPairQualifies>
void PairLoopOverPositiveRows(SparseColumn& column, std::size_t r_begin, std::size_t r_end,
                              const double* dist_strip, std::size_t stride) {
  const std::vector<std::uint32_t>& rows = column.rows;
  const double* shares = column.shares.data();
  const std::size_t count = rows.size();
  const auto first =
      static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), r_begin) - rows.begin());
  const auto last =
      static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), r_end) - rows.begin());
  const double evenness = column.evenness;
  const double prevalence = column.prevalence;
  PairSums sums = column.sums;
  for (std::size_t i = first; i < last; ++i) {
    const double p_r = shares[i];
    const double* dist_row = dist_strip + (rows[i] - r_begin) * stride;
    for (std::size_t j = i + 1; j < count; ++j) {
      const double product = p_r * shares[j];
      sums.gini_simpson = sums.gini_simpson + product;
      if (kEveryPairQualifies || product > 0) {
        const double distance = dist_row[rows[j]];
        sums.distance = sums.distance + distance;
        sums.rao = sums.rao + product * distance;
        const double w = (evenness * distance) * prevalence;
        sums.composite = sums.composite + w;
        if (!kEveryPairQualifies) ++sums.pairs;
      }
    }
    if (kEveryPairQualifies) sums.pairs += static_cast<std::int64_t>(count - i - 1);
  }
  column.sums = sums;
}

}  // namespace

void SparsePairLoop(SparseColumn& column, std::size_t r_begin, std::size_t r_end,
                    const double* dist_strip, std::size_t stride) {
  if (column.every_pair_qualifies) {
    PairLoopOverPositiveRows<true>(column, r_begin, r_end, dist_strip, stride);
  } else {
    PairLoopOverPositiveRows<false>(column, r_begin, r_end, dist_strip, stride);
  }
}

}  // namespace coldiv::fast
