#include "analysis/column_shares.h"

#include <algorithm>
#include <cmath>

#include "analysis/natural_log.h"
#include "analysis/statistic_checks.h"
#include "common/number_text.h"

namespace coldiv {

void ComputeColumnShares(const DataMatrix& data, std::size_t c, ShareMatrix& shares,
                         ColumnStatistics& stats, OnUndefined on_undefined) {
  ComputeColumnShares(data, c, shares.column(c), stats, on_undefined);
}

void ComputeColumnShares(const DataMatrix& data, std::size_t c, std::span<double> p,
                         ColumnStatistics& stats, OnUndefined on_undefined) {
  using namespace statistic;
  StatisticChecks checks(c, on_undefined, stats);
  const std::size_t n = data.rows;
  double total = 0.0;
  std::int64_t positive_count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    total = total + data.at(c, r);
    if (data.at(c, r) > 0) ++positive_count;
  }
  stats.ColumnTotal = total;
  stats.PositiveCount = positive_count;
  stats.Prevalence = static_cast<double>(positive_count) / static_cast<double>(n);

  // Without a positive total there are no shares: the loops of a run that goes on see a
  // column of zero shares, and everything derived from them or the Gini is undefined.
  const bool total_positive =
      checks.RequireFinite(total, "the column total", kColumnTotal | kFromShares | kFromGini) &&
      (total > 0 || checks.Fail(ErrorKind::kInvalidArgument,
                                "the column total " + FormatDouble(total) +
                                    " is not positive, so its shares and entropy are undefined",
                                kFromShares | kFromGini));
  if (!total_positive) {
    std::fill(p.begin(), p.end(), 0.0);
    return;
  }

  for (std::size_t r = 0; r < n; ++r) {
    const double share = data.at(c, r) / total;
    if (!checks.RequireFinite(share, "a share of the column total", kFromShares)) {
      std::fill(p.begin(), p.end(), 0.0);
      return;
    }
    p[r] = share > 0 ? share : 0.0;
  }
  // The entropy, row by row: the positive shares' logarithms are taken a block at a time,
  // which gives each the same bits as alone, several side by side.
  static const double ln2 = NaturalLog(2.0);  // once, not for every column
  double entropy = 0.0;
  constexpr std::size_t kBlockRows = 256;
  double positive[kBlockRows];
  double logs[kBlockRows];
  for (std::size_t first = 0; first < n; first += kBlockRows) {
    const std::size_t end = std::min(n, first + kBlockRows);
    std::size_t count = 0;
    for (std::size_t r = first; r < end; ++r) {
      if (p[r] > 0) positive[count++] = p[r];
    }
    NaturalLogs(positive, logs, count);
    for (std::size_t i = 0; i < count; ++i) {
      entropy = entropy - (positive[i] * logs[i]) / ln2;
    }
  }
  checks.RequireFinite(entropy, "the entropy", kShannonEntropyBits);
  stats.ShannonEntropyBits = entropy;
}

}  // namespace coldiv
