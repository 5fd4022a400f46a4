// The analysis of every column: the straightforward reference and the fast engine.
//
// The fast engine copies the straightforward loops on purpose (those stay as its test oracle);
// each copy must match its original operation for operation, and says so. The map:
//
//   straightforward (the Parts)         fast engine copy                 vector kernel
//   row_similarity.cpp step 1           fast/strip_inner_products.cpp    -
//     (squared lengths)                   ComputeRowLengths
//   row_similarity.cpp step 2           fast/strip_inner_products.cpp    pairwise_kernels.cpp
//     (inner products)                    SparseInnerProductRow            GramRows, GramCells
//   row_similarity.cpp step 3           CosineSimilarity itself (checked) pairwise_kernels.cpp
//     (CosineSimilarity)                                                   DistanceRow
//   pairwise_diversity.cpp pair loop    fast/sparse_pair_loop.cpp        pairwise_kernels.cpp
//                                         RowWalk::Step                    PairLoopPass,
//                                                                          SparseWalkSteps
//   gini.cpp ComputeGini (exchange      gini.cpp ComputeGiniSorted      -
//     sort)                               (same S: ties are interchangeable)
//
// Where the fast engine's work lives: fast/column_layout (which columns run sparse or in
// batches of 8), fast/column_stages (shares, entropy and Gini of every column),
// fast/strip_inner_products (the distance strips), fast/sparse_pair_loop, and
// fast/strip_scheduler (the order of strips and tasks, and of errors).
//
// The vector kernels of both engines live in kernels/ (pairwise_kernels.cpp and
// closed_form_kernels.cpp, one build per instruction set, picked in kernel_dispatch.cpp).
//
// The closed-form engine (closed_form/, AnalysisMethod::kClosedForm) copies none of these
// loops: it computes the same statistics through their algebraic forms, and its tests hold
// it to 40-digit values and to the same bits on every kernel and thread count.
#pragma once

#include <string>

#include "analysis/analysis_options.h"
#include "analysis/data_matrix.h"

namespace coldiv {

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

/// The vector kernels the analysis runs on this processor: "avx512", "avx2" or "baseline"
/// (the results are the same bits whichever runs).
const char* VectorKernelName();

/// What is wrong with a COLDIV_KERNEL setting in the environment (a name no kernel has, or a
/// kernel this processor lacks), or "" when nothing is; the analysis then runs the widest
/// kernel the processor has.
std::string VectorKernelRequestProblem();

}  // namespace coldiv
