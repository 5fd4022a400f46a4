// The closed-form engine: every column's statistics through their algebraic forms, in
// O(n C min(n, C)) instead of the pairwise engine's O(C n^2), and accurate to the last bit
// or so instead of to the pairwise order's rounding.
//
// With u_r = x_r / |x_r| the unit row over all columns, a pair's distance 1 - u_r . u_k is
// |u_r - u_k|^2 / 2, and sums over pairs become sums around a centre:
//   RaoQ = sum over ordered pairs of p_r p_k (1 - s_rk) = W sum_r p_r |u_r - c_p|^2,
//     W = sum p, c_p = sum p_r u_r / W (the share-weighted centre);
//   MeanPairDistance = sum over pairs (1 - s_rk) / P = sum_{r in S} |u_r - c_S|^2 / (m - 1),
//     S the m rows holding a positive share, c_S their plain centre.
// Every term is >= 0, so nothing cancels; an error e in a centre adds only W |e|^2 (the
// centre minimises the sum), so the centres are formed in doubles while the unit rows carry
// about 106 bits (a double and its remainder). Rows are scaled by powers of two before their
// lengths are taken, so that no length overflows or underflows.
//
// Reproducible: the rows are cut into chunks whose size depends on n alone, each chunk's
// sums run in row order, the chunks are added in order, and the sums over a row's columns
// run in the kernels' fixed logical lanes (kernels/kernels.h): the same bits for every thread
// count, vector kernel and processor.
#pragma once

#include <cstddef>

#include "analysis/analysis_options.h"
#include "analysis/data_matrix.h"

namespace coldiv::closed_form {

/// How the sums are formed: around each column's centres, in O(n C^2) (kColumns), or, with
/// at least as many columns as rows, over the distances between every two rows, in O(n^2 C)
/// (kRows).
/// The two give the same statistics to about the last bit, not always the same bits.
enum class ClosedFormRoute { kColumns, kRows };

/// The route a matrix of this shape takes: by rows when it has at least as many columns as
/// rows (the distances between rows then take no more memory than the matrix).
ClosedFormRoute Route(std::size_t rows, std::size_t columns);
/// "by columns" or "by rows".
const char* RouteName(ClosedFormRoute route);

/// The closed-form analysis of every column, handed to the sink in column order. Failures
/// are those of the pairwise engine, in the same order, but for the row similarity's: the
/// unit rows are scaled, so rows of tiny or huge values neither divide by zero nor overflow.
void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink, const AnalysisOptions& options);

}  // namespace coldiv::closed_form
