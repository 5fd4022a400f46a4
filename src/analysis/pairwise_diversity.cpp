/*
 * Sums one column's shares and the row distances over pairs of rows, then turns those sums into
 * the six pairwise indices. ComputePairwiseDiversity runs the plain double loop and hands its
 * PairSums to FinishPairwiseDiversity, which does the doubling, the divisions and the failure
 * checks. Gini and Prevalence must already be set in the statistics, because both are read before
 * the first pair.
 */
#include "analysis/pairwise_diversity.h"

#include <span>

#include "analysis/statistic_checks.h"

namespace coldiv {

void FinishPairwiseDiversity(const PairSums& sums, std::size_t n, std::size_t c,
                             ColumnStatistics& stats, OnUndefined on_undefined) {
  using namespace statistic;
  StatisticChecks checks(c, on_undefined, stats);
  if (!checks.AnyDefined(kPairwise)) return;  // the column has no shares
  // The loop visits each pair once, so the sum over ordered pairs is twice as large: two rows with
  // shares 0.5 and s = 0 give Qsum = 0.25, RaoQ = 0.5 and an equivalent number of 2.
  double rao = 2 * sums.rao;
  const bool rao_defined =
      checks.RequireFinite(rao, "Rao's quadratic entropy", kRaoQ | kRaoEquivalentNumber);
  stats.RaoQ = rao;
  double gini_simpson = 2 * sums.gini_simpson;
  checks.RequireFinite(gini_simpson, "the Gini-Simpson index", kGiniSimpson);
  stats.GiniSimpson = gini_simpson;
  constexpr std::uint16_t kOverPairs =
      kCompositeDiversity | kMeanPairDistance | kCompositeDiversityScaled;
  if (sums.pairs > 0 ||
      checks.Fail(ErrorKind::kDivisionByZero,
                  "fewer than two rows hold a positive share, so the mean over pairs of rows "
                  "divides by 0 pairs",
                  kOverPairs)) {
    const auto pairs = static_cast<double>(sums.pairs);
    double composite = sums.composite / pairs;
    // A failure of W also covers the scaled index, which is derived from it. A finite W can still
    // overflow when multiplied by n, hence the second check.
    if (checks.AnyDefined(kCompositeDiversity) &&
        checks.RequireFinite(composite, "the composite index",
                             kCompositeDiversity | kCompositeDiversityScaled)) {
      stats.CompositeDiversity = composite;
      double composite_scaled = composite * static_cast<double>(n);
      checks.RequireFinite(composite_scaled, "the scaled composite index",
                           kCompositeDiversityScaled);
      stats.CompositeDiversityScaled = composite_scaled;
    }
    stats.MeanPairDistance = sums.distance / pairs;
  }
  // Returning only here lets the pair means be computed even when RaoQ failed without stopping the
  // run.
  if (!rao_defined) return;
  // An exact comparison is enough: for a finite double other than 1, 1 - rao is never 0.
  if (rao == 1) {
    checks.Fail(ErrorKind::kDivisionByZero,
                "Rao's quadratic entropy is exactly 1, so its equivalent number 1 / (1 - Q) "
                "divides by zero",
                kRaoEquivalentNumber);
    return;
  }
  double equivalent_number = 1 / (1 - rao);
  checks.RequireFinite(equivalent_number, "the equivalent number of Rao's quadratic entropy",
                       kRaoEquivalentNumber);
  stats.RaoEquivalentNumber = equivalent_number;
}

void ComputePairwiseDiversity(const ShareMatrix& shares, const RowSimilarity& similarity,
                              std::size_t c, std::size_t n, ColumnStatistics& stats,
                              OnUndefined on_undefined) {
  std::span<const double> p = shares.column(c);
  const double evenness = 1 - stats.Gini;
  const double prevalence = stats.Prevalence;
  PairSums sums;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = r + 1; k < n; ++k) {
      double product = p[r] * p[k];
      sums.gini_simpson = sums.gini_simpson + product;
      double s = similarity.at(r, k);
      // With shares 0.5, 0.5 and 0 only the first two rows form a qualifying pair, so P = 1.
      if (product > 0) {
        double distance = 1 - s;
        sums.distance = sums.distance + distance;
        sums.rao = sums.rao + product * distance;
        // Regrouping these factors could change the last bit of the sum.
        double w = (evenness * distance) * prevalence;
        sums.composite = sums.composite + w;
        ++sums.pairs;
      }
    }
  }
  FinishPairwiseDiversity(sums, n, c, stats, on_undefined);
}

}  // namespace coldiv
