// The per-column stages of the fast engine: shares and entropy, then Gini, of every column.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

#include "analysis/data_matrix.h"
#include "analysis/fast/column_layout.h"
#include "analysis/statistic_checks.h"
#include "common/worker_pool.h"

namespace coldiv::fast {

struct ColumnStages {
  std::vector<ColumnStatistics> stats;  // filled for every column before first_failing
  std::size_t first_failing = 0;        // the number of columns when none failed
  std::exception_ptr error;             // the error of column first_failing
};

/// ComputeColumnShares and ComputeGiniSorted of every column, in parallel, each column's
/// shares going straight to its place in `layout`. Returns the first column whose stage
/// failed, with its error; columns after it are never written, so they are skipped once a
/// failure is known. Tasks start in column order, so every column before the first failing
/// one is still analysed, whatever the threads do. Under OnUndefined::kMark no column fails
/// on an undefined statistic (only running out of memory ends the stages).
ColumnStages RunColumnStages(const DataMatrix& data, ColumnLayout& layout, WorkerPool& pool,
                             OnUndefined on_undefined = OnUndefined::kStop);

}  // namespace coldiv::fast
