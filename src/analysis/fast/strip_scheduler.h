// The order of work in the fast engine: strips of the distance matrix, each consumed by the
// pair loop of every column while the next one is built.
#pragma once

#include "analysis/column_analysis.h"
#include "analysis/data_matrix.h"
#include "analysis/fast/column_layout.h"
#include "analysis/fast/strip_inner_products.h"
#include "common/worker_pool.h"

namespace coldiv::fast {

/// Builds the distance matrix in strips of rows sized to stay in the processor's cache,
/// double-buffered: while the pair loops (dense batches and sparse columns of `layout`)
/// consume one strip, the inner products and distances of the next are computed in the
/// same parallel pass, so that a few long pair loops and many short row tasks keep every
/// thread busy. Raises the similarity's first failure in row order, before any pair loop
/// reads the strip that holds it. Reports progress after each strip.
void RunStrips(const DataMatrix& data, const RowLengths& lengths, ColumnLayout& layout,
               WorkerPool& pool, const AnalysisOptions& options);

}  // namespace coldiv::fast
