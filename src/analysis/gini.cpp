#include "analysis/gini.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/arithmetic_checks.h"

namespace coldiv {

double GiniWeightedSum(std::span<const double> sorted) {
  const auto n = static_cast<std::int64_t>(sorted.size());
  double sum = 0.0;
  for (std::int64_t k = 1; k <= n; ++k) {
    auto weight = static_cast<double>(2 * k - n - 1);  // exact: |weight| < 2^53
    sum = sum + weight * sorted[static_cast<std::size_t>(k - 1)];
  }
  return sum;
}

void FinishGini(double weighted_sum, double total, std::size_t n, std::size_t c,
                ColumnStatistics& stats) {
  const auto count = static_cast<double>(n);
  RequireFinite(weighted_sum, c, "the Gini weighted sum");
  double denominator = total * count;
  RequireFinite(denominator, c, "the Gini denominator");
  double gini = weighted_sum / denominator;
  RequireFinite(gini, c, "the Gini coefficient");
  if (n == 1) {
    throw RunError(ErrorKind::kDivisionByZero, ColumnWhere(c),
                   "the data file has a single row, so the corrected Gini coefficient divides "
                   "by n - 1 = 0");
  }
  double scaled = gini * count;
  RequireFinite(scaled, c, "the corrected Gini coefficient");
  stats.Gini = gini;
  stats.GiniCorrected = scaled / (count - 1);
}

void ComputeGini(const DataMatrix& data, std::size_t c, ColumnStatistics& stats) {
  const std::size_t n = data.rows;
  std::vector<double> a(n);
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = data.at(c, r);
    total = total + a[r];
  }

  // Exchange sort that remembers where it was: after sinking a value it walks back down,
  // then jumps forward to the first position not yet visited.
  if (n > 1) {
    const std::size_t lo = 1;
    const std::size_t hi = n - 1;
    std::size_t k = lo;
    std::size_t next = k + 1;
    while (k <= hi) {
      if (a[k] < a[k - 1]) {
        std::swap(a[k], a[k - 1]);
        if (k > lo) --k;
      } else {
        k = next;
        ++next;
      }
    }
  }

  FinishGini(GiniWeightedSum(a), total, n, c, stats);
}

}  // namespace coldiv

namespace coldiv {

// Must match ComputeGini operation for operation but for the sort, whose order of equal
// values cannot change S.
void ComputeGiniStdSort(const DataMatrix& data, std::size_t c, ColumnStatistics& stats) {
  std::span<const double> column = data.column(c);
  std::vector<double> a(column.begin(), column.end());
  double total = 0.0;
  for (double value : a) total = total + value;
  std::sort(a.begin(), a.end());
  FinishGini(GiniWeightedSum(a), total, a.size(), c, stats);
}

}  // namespace coldiv
