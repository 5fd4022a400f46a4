// A look at the data file before anyone trusts its numbers: what the fixed reading rules
// would silently read otherwise than the file's author meant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace coldiv {

struct DataFileCheck {
  std::vector<std::string> findings;  // one line each, with its place
  std::size_t rows = 0;               // lines, as the run counts them
  std::size_t columns = 0;            // fields of the first line
  /// Whether a finding says that the run stops (a short line, a number beyond the double
  /// range, an empty file, a single row, a column without a positive total or two positive
  /// rows).
  bool run_stops = false;
  /// Each column's total as the run sums it, from the values the run reads.
  std::vector<double> column_totals;
};

/// Reads the data file by the run's rules and lists, one line each with its place: a first
/// line that looks like a header, tabs or semicolons inside fields, lone line feeds, mixed
/// line ends, fields that are not plain numbers (and what the leading-number rule reads
/// them as), negative values, numbers beyond the double range, and lines the run would stop
/// at or cut short, a single row, and the first column whose total is not positive or that has
/// fewer than two positive rows (the run stops there). At most `per_kind` findings of each kind are
/// listed, then how many more. Never writes anything. Raises the reader's errors for a file that
/// cannot be read.
DataFileCheck CheckDataFile(const std::filesystem::path& path, std::size_t per_kind = 10);

}  // namespace coldiv
