#include "analysis/pairwise_diversity.h"

#include <span>

#include "analysis/arithmetic_checks.h"

namespace coldiv {

void FinishPairwiseDiversity(const PairSums& sums, std::size_t n, std::size_t c,
                             ColumnStatistics& stats) {
  double rao = 2 * sums.rao;
  RequireFinite(rao, c, "Rao's quadratic entropy");
  double gini_simpson = 2 * sums.gini_simpson;
  RequireFinite(gini_simpson, c, "the Gini-Simpson index");
  if (sums.pairs == 0) {
    throw RunError(ErrorKind::kDivisionByZero, ColumnWhere(c),
                   "fewer than two rows hold a positive share, so the mean over pairs of rows "
                   "divides by 0 pairs");
  }
  const auto pairs = static_cast<double>(sums.pairs);
  double composite = sums.composite / pairs;
  RequireFinite(composite, c, "the composite index");
  double distance = sums.distance / pairs;
  double composite_scaled = composite * static_cast<double>(n);
  RequireFinite(composite_scaled, c, "the scaled composite index");
  if (rao == 1) {
    throw RunError(ErrorKind::kDivisionByZero, ColumnWhere(c),
                   "Rao's quadratic entropy is exactly 1, so its equivalent number 1 / (1 - Q) "
                   "divides by zero");
  }
  double equivalent_number = 1 / (1 - rao);
  RequireFinite(equivalent_number, c, "the equivalent number of Rao's quadratic entropy");

  stats.RaoQ = rao;
  stats.GiniSimpson = gini_simpson;
  stats.CompositeDiversity = composite;
  stats.MeanPairDistance = distance;
  stats.CompositeDiversityScaled = composite_scaled;
  stats.RaoEquivalentNumber = equivalent_number;
}

void ComputePairwiseDiversity(const ShareMatrix& shares, const RowSimilarity& similarity,
                              std::size_t c, std::size_t n, ColumnStatistics& stats) {
  std::span<const double> p = shares.column(c);
  const double evenness = 1 - stats.Gini;
  const double prevalence = stats.Prevalence;
  PairSums sums;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = r + 1; k < n; ++k) {
      double product = p[r] * p[k];
      sums.gini_simpson = sums.gini_simpson + product;
      double s = similarity.at(r, k);
      if (product > 0) {
        double distance = 1 - s;
        sums.distance = sums.distance + distance;
        sums.rao = sums.rao + product * distance;
        double w = (evenness * distance) * prevalence;
        sums.composite = sums.composite + w;
        ++sums.pairs;
      }
    }
  }
  FinishPairwiseDiversity(sums, n, c, stats);
}

}  // namespace coldiv
