// What happens when a column's statistic is undefined: the run stops, or the statistic is
// marked and the others go on.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/statistics_table.h"
#include "common/run_error.h"

namespace coldiv {

/// The policy of a run towards a column statistic that cannot be computed.
enum class OnUndefined {
  kStop,  // raise the error: the fixed run's behaviour
  kMark,  // mark the statistic (and those derived from it) undefined, say why, go on
};

/// The checks of one column's statistics, applying the run's policy.
class StatisticChecks {
 public:
  StatisticChecks(std::size_t c, OnUndefined policy, ColumnStatistics& stats)
      : c_(c), policy_(policy), stats_(stats) {}

  /// Whether some of `fields` is still defined, i.e. worth computing.
  bool AnyDefined(std::uint16_t fields) const { return (stats_.undefined & fields) != fields; }

  /// The column's error: raised under kStop; under kMark, `fields` are marked undefined and
  /// `detail` joins the column's reasons (unless they were all undefined already). Returns
  /// false, so that checks read `if (!checks.Fail(...))`.
  bool Fail(ErrorKind kind, const std::string& detail, std::uint16_t fields) {
    if (policy_ == OnUndefined::kStop) throw ColumnError(kind, c_, detail);
    if (AnyDefined(fields)) {
      if (!stats_.undefined_reasons.empty()) stats_.undefined_reasons += "; ";
      stats_.undefined_reasons += detail;
      stats_.undefined |= fields;
    }
    return false;
  }

  /// An overflow error when `value` is infinite or NaN. Sums and products that overflow stay
  /// non-finite through every later addition, so checking an accumulator once, after its
  /// last addition, catches an overflow anywhere in it. Returns whether `value` is finite.
  bool RequireFinite(double value, const char* quantity, std::uint16_t fields) {
    if (std::isfinite(value)) return true;
    return Fail(ErrorKind::kOverflow, std::string(quantity) + " lies beyond the double range",
                fields);
  }

 private:
  std::size_t c_;
  OnUndefined policy_;
  ColumnStatistics& stats_;
};

}  // namespace coldiv
