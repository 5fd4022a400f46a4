// The order of work in the fast engine: strips of the distance matrix, each consumed by the
// pair loop of every column while the next one is built.
#pragma once

#include <cstddef>

#include "analysis/analysis_options.h"
#include "analysis/data_matrix.h"
#include "analysis/fast/column_layout.h"
#include "analysis/fast/strip_inner_products.h"
#include "common/large_array_allocator.h"
#include "common/worker_pool.h"

namespace coldiv::fast {

/// Builds the distance matrix in strips of rows within the byte budget
/// options.strip_bytes, three strips in flight (two strips within 15 MiB for a matrix four times
/// as large, at first of up to 24 rows, later of more and shorter rows): while the pair loops
/// (dense batches and sparse columns of `layout`) consume the strips built so far, each in strip
/// order, the next strips are built, with no barrier between strips, so that a few long pair loops
/// and many short row tasks keep every thread busy. Raises the similarity's first failure in row
/// order, before any pair loop reads the strip that holds it. Reports progress, from the calling
/// thread, as strips are done with.
void RunStrips(const DataMatrix& data, const RowLengths& lengths, ColumnLayout& layout,
               WorkerPool& pool, const AnalysisOptions& options);

/// The distances of every row, when they fit the strip budget in one strip: then they are
/// built once and the columns can go through their pair loops a group at a time, which
/// keeps the per-column state of very wide data small.
class WholeDistanceStrip {
 public:
  /// Whether the strip budget holds every row of `data`.
  static bool Fits(const DataMatrix& data, const AnalysisOptions& options);

  /// Builds the strip; raises the similarity's first failure in row order.
  WholeDistanceStrip(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool);

  /// Runs the pair loop of every column of `layout` over all pairs of rows.
  void RunPairLoops(ColumnLayout& layout, WorkerPool& pool) const;

 private:
  std::size_t n_;
  std::size_t stride_;
  LargeDoubles distances_;
};

}  // namespace coldiv::fast
