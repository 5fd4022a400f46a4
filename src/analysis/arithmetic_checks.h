// Turning a result that left the double range into the run's overflow error.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

#include "common/run_error.h"

namespace coldiv {

/// Raises an overflow error when `value` is infinite or NaN. Sums and products that overflow
/// stay non-finite through every later addition, so checking an accumulator once, after its
/// last addition, catches an overflow anywhere in it.
inline void RequireFinite(double value, std::size_t c, const char* quantity) {
  if (!std::isfinite(value)) {
    throw RunError(ErrorKind::kOverflow, ColumnWhere(c),
                   std::string(quantity) + " lies beyond the double range");
  }
}

}  // namespace coldiv
