// How an analysis runs: its method, threads, memory and what it does with an undefined
// statistic. Shared by the front door (column_analysis.h) and the engines behind it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "analysis/statistic_checks.h"

namespace coldiv {

class WorkerPool;

/// Receives each column's statistics, in column order, as soon as the column is complete.
/// It may throw (a failed write); that ends the analysis.
using ColumnSink = std::function<void(std::size_t c, const ColumnStatistics& stats)>;

/// How the pair statistics are computed.
enum class AnalysisMethod {
  /// Over every pair of rows, in the order of the straightforward loops: the fixed run's
  /// bits, identical on every machine.
  kPairwise,
  /// Through their algebraic forms around each column's centre, in O(n C min(n, C)),
  /// accurate to about the last bit (closed_form/closed_form_analysis.h); the last digits
  /// may differ from the pairwise order's.
  kClosedForm,
};

/// "pairwise" or "closed-form".
const char* AnalysisMethodName(AnalysisMethod method);
/// The method of that name; false when there is none.
bool AnalysisMethodFromName(const std::string& name, AnalysisMethod& method);

struct AnalysisOptions {
  AnalysisMethod method = AnalysisMethod::kPairwise;
  /// Threads to use; 0 means one per hardware thread. Results never depend on it.
  unsigned threads = 0;
  /// The run's worker pool, when it has one; otherwise the analysis starts its own with
  /// `threads` threads.
  WorkerPool* pool = nullptr;
  /// Memory of the similarity strip, in bytes: small enough to stay in the processor's cache
  /// while every column's pair loop reads it (at least a few rows are used whatever n is,
  /// and up to 24 rows in 15 MiB, two strips instead of three, where the matrix is four
  /// times as large as such a strip).
  std::size_t strip_bytes = std::size_t{6} << 20;
  /// The closed form's memory for partial column centres, in bytes: columns go through its
  /// row passes in groups that stay within it; and, by rows, for unit rows (the results do
  /// not depend on it).
  std::size_t centre_bytes = std::size_t{32} << 20;
  /// Whether a column statistic that cannot be computed stops the analysis (the fixed run)
  /// or is marked undefined in the column's statistics while every other goes on.
  OnUndefined on_undefined = OnUndefined::kStop;
  /// Called after each strip of rows with the strips done, the strips in all, and the share
  /// of the pairs of rows done (strips further down hold fewer pairs, so it is the better
  /// measure of the time left); for short, wide data, after each group of columns.
  std::function<void(std::size_t strips_done, std::size_t strips, double pairs_done)> progress;
};

}  // namespace coldiv
