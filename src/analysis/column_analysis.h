// The analysis of every column: the straightforward reference and the fast engine.
#pragma once

#include <cstddef>
#include <functional>

#include "analysis/data_matrix.h"

namespace coldiv {

/// Receives each column's statistics, in column order, as soon as the column is complete.
/// It may throw (a failed write); that ends the analysis.
using ColumnSink = std::function<void(std::size_t c, const ColumnStatistics& stats)>;

struct AnalysisOptions {
  /// Threads to use; 0 means one per hardware thread. Results never depend on it.
  unsigned threads = 0;
  /// Memory of the similarity strip, in bytes: small enough to stay in the processor's cache
  /// while every column's pair loop reads it (at least a few rows are used whatever n is).
  std::size_t strip_bytes = std::size_t{6} << 20;
  /// Called after each strip of rows with the strips done, the strips in all, and the share
  /// of the pairs of rows done (strips further down hold fewer pairs, so it is the better
  /// measure of the time left).
  std::function<void(std::size_t strips_done, std::size_t strips, double pairs_done)> progress;
};

/// The straightforward analysis: the n x n row similarity once, then for each column its
/// shares and entropy, Gini (exchange sort), pair loop over all n(n-1)/2 pairs, and its line.
/// Time C n^2, memory 2 n^2 doubles. Kept as the oracle of the fast engine.
/// Raises the first error in run order; the sink has received the columns before it.
void AnalyseColumnsReference(const DataMatrix& data, const ColumnSink& sink);

/// The same results, bit for bit, and the same first error, from a faster computation:
///  - shares, entropy and Gini (sorted in O(n log n)) of all columns first, in parallel;
///  - the row similarity in strips of rows, each strip consumed by the pair loop of every
///    column before the next is built, so memory stays at the input plus a bounded strip;
///  - inner products by a register-blocked vector kernel (or, for sparse data, only over
///    non-zero entries), every cell still summing its column products in column order;
///  - the pair loop of 8 columns side by side, each column's sums still in pair order, rows
///    without a positive share skipped, sparse columns only over their positive rows.
/// Work is split across columns, strips of cells and batches, never within one sum, so the
/// results are the same for every thread count. Columns reach the sink after the last strip.
void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options = {});

}  // namespace coldiv
