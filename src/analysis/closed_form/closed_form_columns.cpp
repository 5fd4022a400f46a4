#include "analysis/closed_form/closed_form_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/closed_form/unit_rows.h"
#include "analysis/gini.h"
#include "analysis/kernels/kernels.h"
#include "analysis/natural_log.h"
#include "common/large_array_allocator.h"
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

// -sum of p ln p over the positive values, in double-double: row r's term in lane r mod 8 and
// the lanes met in the kernels' fixed tree, so that eight running sums overlap where one
// would wait on each addition in turn (plain code: the same bits whatever the kernel).
DoubleDouble EntropyNats(std::span<const double> scaled, DoubleDouble total) {
  constexpr std::size_t kLanes = simd::kClosedFormLanes;
  AccurateSum lanes[kLanes];
  // A block of rows at a time: their shares, then the logarithms of those up to 1/2 side by
  // side (NaturalLogs: the same bits as one by one), then the terms in the rows' order.
  constexpr std::size_t kBlockRows = 256;
  static_assert(kBlockRows % kLanes == 0);
  double shares[kBlockRows];
  double small_shares[kBlockRows];
  double logs[kBlockRows];
  const std::size_t n = scaled.size();
  for (std::size_t first = 0; first < n; first += kBlockRows) {
    const std::size_t count = std::min(kBlockRows, n - first);
    std::size_t small_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double x = scaled[first + i];
      // (0 where x adds nothing, and for a share below the double range)
      shares[i] = x > 0 ? x / total.hi : 0.0;
      if (shares[i] > 0 && shares[i] <= 0.5) small_shares[small_count++] = shares[i];
    }
    NaturalLogs(small_shares, logs, small_count);
    std::size_t next_log = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double p = shares[i];
      if (!(p > 0)) continue;
      double log_p;
      if (p > 0.5) {
        // ln p from 1 - p = (T - x) / T, formed without cancellation: near p = 1 the
        // logarithm of the rounded share would keep only a few correct digits.
        const DoubleDouble rest = TwoSum(total.hi, -scaled[first + i]);
        const double q = (rest.hi + (rest.lo + total.lo)) / total.hi;
        log_p = NaturalLog1p(-q);
      } else {
        log_p = logs[next_log++];
      }
      lanes[i % kLanes].Add(-(p * log_p));
    }
  }
  DoubleDouble totals[kLanes];
  for (std::size_t lane = 0; lane < kLanes; ++lane) totals[lane] = lanes[lane].Total();
  return simd::MeetLanes(totals);
}

// A column's lanes met in the kernels' fixed tree, each lane's sum normalised first.
DoubleDouble LaneTotal(const simd::LaneSums& sums) {
  DoubleDouble l[simd::kClosedFormLanes];
  for (std::size_t i = 0; i < simd::kClosedFormLanes; ++i) {
    l[i] = Normalized(sums.hi[i], sums.lo[i]);
  }
  return simd::MeetLanes(l);
}

// The Gini weight 2k - n - 1 of rank k (one-based), exact.
double RankWeight(std::size_t k, std::size_t n) {
  return static_cast<double>(2 * static_cast<std::int64_t>(k) - static_cast<std::int64_t>(n) - 1);
}

}  // namespace

ColumnSums ComputeColumnSums(std::span<const double> column, std::size_t c, OnUndefined policy) {
  ColumnRoom room;
  return ComputeColumnSums(column, c, policy, room);
}

ColumnSums ComputeColumnSums(std::span<const double> column, std::size_t c, OnUndefined policy,
                             ColumnRoom& room) {
  using namespace statistic;
  ColumnSums result;
  ColumnStatistics& stats = result.stats;
  StatisticChecks checks(c, policy, stats);
  const std::size_t n = column.size();

  // Four maxima and counts side by side, so that each value does not wait on the comparison
  // before it; the largest and the count do not depend on the order.
  double largest_of[4] = {0, 0, 0, 0};
  std::int64_t positive_of[4] = {0, 0, 0, 0};
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const double x = column[r + lane];
      largest_of[lane] = std::max(largest_of[lane], std::fabs(x));
      positive_of[lane] += x > 0 ? 1 : 0;
    }
  }
  for (; r < n; ++r) {
    largest_of[0] = std::max(largest_of[0], std::fabs(column[r]));
    positive_of[0] += column[r] > 0 ? 1 : 0;
  }
  const double largest =
      std::max(std::max(largest_of[0], largest_of[1]), std::max(largest_of[2], largest_of[3]));
  const std::int64_t positive_count =
      (positive_of[0] + positive_of[1]) + (positive_of[2] + positive_of[3]);
  result.scaling = ScalingFor(largest, result.scale);
  const double scaling = result.scaling;

  // The sums below run in the kernels' lanes, each row in lane r mod 8 and the lanes met in
  // a fixed tree: the same bits on every instruction set, as accurate as one running sum.
  const simd::KernelTable& kernels = simd::Kernels();
  // (Left unset: the kernel below writes every value, and clearing a column's worth first
  // cost as much as the kernel.)
  LargeDoubles& scaled = room.scaled;
  scaled.resize(n);
  simd::LaneSums total;
  simd::LaneSums positive_total;
  kernels.ScaledColumnTotals(column.data(), n, scaling, scaled.data(), total, positive_total);
  result.total = LaneTotal(total);
  result.positive_total = LaneTotal(positive_total);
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
  simd::LaneSums pair_sums;
  kernels.GiniSimpsonPairSums(scaled.data(), n, result.positive_total.hi, result.positive_total.lo,
                              pair_sums);
  const DoubleDouble gini_simpson = LaneTotal(pair_sums) / (result.total * result.total);
  stats.GiniSimpson = gini_simpson.hi;
  checks.RequireFinite(stats.GiniSimpson, "the Gini-Simpson index", kGiniSimpson);

  // Gini: the non-zero values sorted, the zeros standing between the negative and the
  // positive ones.
  LargeDoubles& sorted = scaled;
  sorted.erase(std::remove(sorted.begin(), sorted.end(), 0.0), sorted.end());
  SortNonZeroValues(sorted, room.sort);
  const std::size_t negatives = static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), 0.0) - sorted.begin());
  const std::size_t zeros = n - sorted.size();
  const auto value_at_rank = [&](std::size_t k) {  // one-based
    if (k <= negatives) return sorted[k - 1];
    if (k <= negatives + zeros) return 0.0;
    return sorted[k - 1 - zeros];
  };
  const double median = value_at_rank((n + 1) / 2);
  // The negative values take the ranks from 1, the positive ones those after the zeros.
  simd::LaneSums rank_sums;
  kernels.GiniRankSums(sorted.data(), negatives, RankWeight(1, n), median, rank_sums);
  kernels.GiniRankSums(sorted.data() + negatives, sorted.size() - negatives,
                       RankWeight(negatives + zeros + 1, n), median, rank_sums);
  DoubleDouble gini_sum = LaneTotal(rank_sums);
  if (zeros > 0 && median != 0) {
    gini_sum = gini_sum + TwoProduct(WeightSum(negatives + 1, negatives + zeros, n), -median);
  }
  const DoubleDouble count = Dd(static_cast<double>(n));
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
