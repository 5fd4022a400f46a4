// The analysis of every column: the straightforward reference and the fast engine.
//
// The fast engine copies the straightforward loops on purpose (those stay as its test oracle);
// each copy must match its original operation for operation, and says so. The map:
//
//   straightforward (the Parts)         fast engine copy                 vector kernel
//   row_similarity.cpp step 1           fast/strip_inner_products.cpp    -
//     (squared lengths)                   ComputeRowLengths
//   row_similarity.cpp step 2           fast/strip_inner_products.cpp    simd_kernels_impl.cpp
//     (inner products)                    SparseInnerProductRow            GramRows, GramCells
//   row_similarity.cpp step 3           CosineSimilarity itself (checked) simd_kernels_impl.cpp
//     (CosineSimilarity)                                                   DistanceRow
//   pairwise_diversity.cpp pair loop    fast/sparse_pair_loop.cpp        simd_kernels_impl.cpp
//                                         RowWalk::Step                    PairLoopPass
//   gini.cpp ComputeGini (exchange      gini.cpp ComputeGiniStdSort      -
//     sort)                               (same S: ties are interchangeable)
//
// Where the fast engine's work lives: fast/column_layout (which columns run sparse or in
// batches of 8), fast/column_stages (shares, entropy and Gini of every column),
// fast/strip_inner_products (the distance strips), fast/sparse_pair_loop, and
// fast/strip_scheduler (the order of strips and tasks, and of errors).
//
// The closed-form engine (closed_form/, AnalysisMethod::kClosedForm) copies none of these
// loops: it computes the same statistics through their algebraic forms, and its tests hold
// it to 40-digit values and to the same bits on every kernel and thread count.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "analysis/data_matrix.h"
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
  /// and up to 16 rows in 10 MiB where the matrix is six times as large as such a strip).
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

/// The straightforward analysis: the n x n row similarity once, then for each column its
/// shares and entropy, Gini (exchange sort), pair loop over all n(n-1)/2 pairs, and its line.
/// Time C n^2, memory 2 n^2 doubles. Kept as the oracle of the fast engine.
/// Raises the first error in run order; the sink has received the columns before it.
void AnalyseColumnsReference(const DataMatrix& data, const ColumnSink& sink,
                             OnUndefined on_undefined = OnUndefined::kStop);

/// The same results, bit for bit, and the same first error, from a faster computation:
///  - shares, entropy and Gini (sorted in O(n log n)) of all columns first, in parallel;
///  - the row similarity in strips of rows, each strip consumed by the pair loop of every
///    column before the next is built, so memory stays at the input plus a bounded strip;
///  - inner products by a register-blocked vector kernel (or, for sparse data, only over
///    non-zero entries), every cell still summing its column products in column order;
///  - the pair loop of 8 columns side by side, each column's sums still in pair order, rows
///    without a positive share skipped, sparse columns only over their positive rows.
/// Work is split across columns, strips of cells and batches, never within one sum, so the
/// results are the same for every thread count. Columns reach the sink after the last strip;
/// when every row fits one strip (short, wide data), the distances are built once and the
/// columns go through in groups of a few thousand, each reaching the sink as it is done.
void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options = {});

}  // namespace coldiv
