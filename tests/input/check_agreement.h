// Whether --check agrees with the run on a data file: what the tests and the run fuzzer both
// require of it.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "analysis/data_matrix.h"
#include "input/data_file_check.h"

namespace coldiv::testing {

/// Where `check` disagrees with the run whose reading gave `matrix` (nothing when reading
/// failed): it must say that the run stops exactly when reading fails or the matrix has a
/// single row or a column without a positive total or two positive rows, and its column
/// totals must be the run's, bit for bit (so it read every value as the run did). Empty when
/// they agree.
inline std::string CheckDisagreement(const DataFileCheck& check,
                                     const std::optional<DataMatrix>& matrix) {
  if (!matrix) return check.run_stops ? "" : "--check misses where the reading stops";
  if (matrix->columns != check.column_totals.size()) return "--check counts other columns";
  bool stops = matrix->rows == 1;
  for (std::size_t c = 0; c < matrix->columns; ++c) {
    double total = 0;
    std::size_t positive = 0;
    for (double x : matrix->column(c)) {
      total += x;
      positive += x > 0;
    }
    stops = stops || !(total > 0) || positive < 2;
    if (std::memcmp(&total, &check.column_totals[c], sizeof total) != 0) {
      return "--check reads column " + std::to_string(c + 1) + " otherwise than the run";
    }
  }
  if (stops == check.run_stops) return "";
  return std::string("--check says the run ") + (check.run_stops ? "stops" : "goes on") +
         " where it does not";
}

}  // namespace coldiv::testing
