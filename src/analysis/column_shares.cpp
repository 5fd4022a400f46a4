#include "analysis/column_shares.h"

#include <cmath>

#include "analysis/arithmetic_checks.h"
#include "common/number_text.h"

namespace coldiv {
namespace {

// Raises the error of a column whose total is not positive (or not finite).
void RequirePositiveTotal(double total, std::size_t c) {
  RequireFinite(total, c, "the column total");
  if (total <= 0) {
    throw RunError(ErrorKind::kInvalidArgument, ColumnWhere(c),
                   "the column total " + FormatDouble(total) +
                       " is not positive, so its shares and entropy are undefined");
  }
}

}  // namespace

void ComputeColumnShares(const DataMatrix& data, std::size_t c, ShareMatrix& shares,
                         ColumnStatistics& stats) {
  ComputeColumnShares(data, c, shares.column(c), stats);
}

void ComputeColumnShares(const DataMatrix& data, std::size_t c, std::span<double> p,
                         ColumnStatistics& stats) {
  const std::size_t n = data.rows;
  double total = 0.0;
  std::int64_t positive_count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    total = total + data.at(c, r);
    if (data.at(c, r) > 0) ++positive_count;
  }
  RequirePositiveTotal(total, c);

  stats.ColumnTotal = total;
  stats.PositiveCount = positive_count;
  stats.Prevalence = static_cast<double>(positive_count) / static_cast<double>(n);

  const double ln2 = std::log(2.0);
  double entropy = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    double share = data.at(c, r) / total;
    RequireFinite(share, c, "a share of the column total");
    if (share > 0) {
      p[r] = share;
      entropy = entropy - (share * std::log(share)) / ln2;
    } else {
      p[r] = 0.0;
    }
  }
  RequireFinite(entropy, c, "the entropy");
  stats.ShannonEntropyBits = entropy;
}

}  // namespace coldiv
