#include "analysis/closed_form/closed_form_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/closed_form/unit_rows.h"
#include "analysis/gini.h"
#include "common/number_text.h"

namespace coldiv::closed_form {
namespace {

// The sum of the Gini weights 2k - n - 1 over the ranks k = first .. last (one-based): an
// integer of at most n^2 / 2, exact in a double for every n a run can hold.
double WeightSum(std::size_t first, std::size_t last, std::size_t n) {
  if (last < first) return 0;
  const auto count = static_cast<double>(last - first + 1);
  const double ends = static_cast<double>(first + last) - static_cast<double>(n) - 1;
  return count * ends;
}

// -sum of p ln p over the positive values, in double-double.
DoubleDouble EntropyNats(std::span<const double> scaled, DoubleDouble total) {
  AccurateSum sum;
  for (double x : scaled) {
    if (!(x > 0)) continue;
    const double p = x / total.hi;
    if (!(p > 0)) continue;  // a share below the double range adds nothing
    double log_p;
    if (p > 0.5) {
      // ln p from 1 - p = (T - x) / T, formed without cancellation: near p = 1 the
      // logarithm of the rounded share would keep only a few correct digits.
      const DoubleDouble rest = TwoSum(total.hi, -x);
      const double q = (rest.hi + (rest.lo + total.lo)) / total.hi;
      log_p = std::log1p(-q);
    } else {
      log_p = std::log(p);
    }
    sum.Add(-(p * log_p));
  }
  return sum.Total();
}

}  // namespace

ColumnSums ComputeColumnSums(std::span<const double> column, std::size_t c, OnUndefined policy) {
  using namespace statistic;
  ColumnSums result;
  ColumnStatistics& stats = result.stats;
  StatisticChecks checks(c, policy, stats);
  const std::size_t n = column.size();

  double largest = 0;
  std::int64_t positive_count = 0;
  for (double x : column) {
    largest = std::max(largest, std::fabs(x));
    if (x > 0) ++positive_count;
  }
  result.scaling = ScalingFor(largest, result.scale);
  const double scaling = result.scaling;

  std::vector<double> scaled(n);
  AccurateSum total;
  AccurateSum positive_total;
  for (std::size_t r = 0; r < n; ++r) {
    scaled[r] = column[r] * scaling;
    total.Add(scaled[r]);
    if (scaled[r] > 0) positive_total.Add(scaled[r]);
  }
  result.total = total.Total();
  result.positive_total = positive_total.Total();
  stats.ColumnTotal = std::ldexp(result.total.hi, result.scale);
  stats.PositiveCount = positive_count;
  stats.Prevalence = static_cast<double>(positive_count) / static_cast<double>(n);

  const bool total_positive =
      checks.RequireFinite(stats.ColumnTotal, "the column total",
                           kColumnTotal | kFromShares | kFromGini) &&
      (result.total.hi > 0 ||
       checks.Fail(ErrorKind::kInvalidArgument,
                   "the column total " + FormatDouble(stats.ColumnTotal) +
                       " is not positive, so its shares and entropy are undefined",
                   kFromShares | kFromGini));
  if (!total_positive) return result;

  // The entropy.
  const DoubleDouble entropy = EntropyNats(scaled, result.total) / kLn2;
  stats.ShannonEntropyBits = entropy.hi;
  checks.RequireFinite(stats.ShannonEntropyBits, "the entropy", kShannonEntropyBits);

  // Gini-Simpson: each positive x times the sum of the other positive values.
  AccurateSum pair_sum;
  for (double x : scaled) {
    if (!(x > 0)) continue;
    const DoubleDouble others = TwoSum(result.positive_total.hi, -x);
    const DoubleDouble product = TwoProduct(x, others.hi);
    pair_sum.Add(product);
    pair_sum.Add(x * (others.lo + result.positive_total.lo));
  }
  const DoubleDouble gini_simpson = pair_sum.Total() / (result.total * result.total);
  stats.GiniSimpson = gini_simpson.hi;
  checks.RequireFinite(stats.GiniSimpson, "the Gini-Simpson index", kGiniSimpson);

  // Gini: the non-zero values sorted, the zeros standing between the negative and the
  // positive ones.
  std::vector<double>& sorted = scaled;
  sorted.erase(std::remove(sorted.begin(), sorted.end(), 0.0), sorted.end());
  SortNonZeroValues(sorted);
  const std::size_t negatives = static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), 0.0) - sorted.begin());
  const std::size_t zeros = n - sorted.size();
  const auto value_at_rank = [&](std::size_t k) {  // one-based
    if (k <= negatives) return sorted[k - 1];
    if (k <= negatives + zeros) return 0.0;
    return sorted[k - 1 - zeros];
  };
  const double median = value_at_rank((n + 1) / 2);
  AccurateSum weighted;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::size_t k = i + 1 + (i < negatives ? 0 : zeros);
    const double weight =
        static_cast<double>(2 * static_cast<std::int64_t>(k) - static_cast<std::int64_t>(n) - 1);
    const DoubleDouble difference = TwoSum(sorted[i], -median);
    weighted.Add(TwoProduct(weight, difference.hi));
    weighted.Add(weight * difference.lo);
  }
  if (zeros > 0 && median != 0) {
    weighted.Add(TwoProduct(WeightSum(negatives + 1, negatives + zeros, n), -median));
  }
  const DoubleDouble count = Dd(static_cast<double>(n));
  const DoubleDouble gini_sum = weighted.Total();
  const DoubleDouble denominator = result.total * count;
  const DoubleDouble gini = gini_sum / denominator;
  if (!checks.RequireFinite(gini.hi, "the Gini coefficient", kFromGini)) return result;
  stats.Gini = gini.hi;
  result.evenness = (denominator - gini_sum) / denominator;
  if (n == 1) {
    checks.Fail(ErrorKind::kDivisionByZero,
                "the data file has a single row, so the corrected Gini coefficient divides "
                "by n - 1 = 0",
                kGiniCorrected);
  } else {
    const DoubleDouble corrected = gini_sum / (result.total * Dd(static_cast<double>(n - 1)));
    if (checks.RequireFinite(corrected.hi, "the corrected Gini coefficient", kGiniCorrected)) {
      stats.GiniCorrected = corrected.hi;
    }
  }
  result.needs_rows = positive_count >= 2;
  return result;
}

}  // namespace coldiv::closed_form
