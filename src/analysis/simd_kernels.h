// The inner loops of the fast engine, compiled once per instruction set and picked at run time.
//
// Every kernel performs, for each output cell or accumulator, exactly the additions and
// multiplications of the straightforward loops, in the same order: vector lanes hold
// independent cells or independent columns, never parts of one sum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coldiv::simd {

/// Columns handled side by side by the pair kernel.
inline constexpr std::size_t kBatchWidth = 8;

/// Inner products of rows [r_begin, r_end) with rows k, for every k > r (some cells with
/// k <= r are computed too and must be ignored):
///   strip[(r - r_begin) * strip_stride + k] = sum_c x[c][r] * x[c][k], c ascending,
/// from the data matrix's values (column-major, n per column). Cells are written for
/// k < n only; the strip's rows hold at least n cells.
struct GramTask {
  const double* values;  // x[c][r] at values[c * n + r]
  std::size_t n;
  std::size_t r_begin;
  std::size_t r_end;
  double* strip;
  std::size_t strip_stride;
};

/// The rows that the inner-product kernel computes together (strip heights are multiples).
std::size_t GramRowBlock();

/// Computes the strip rows [r_first, r_last) of `task` (r_last <= task.r_end), skipping the
/// columns not listed in `columns` (ascending, count `column_count`): a column where all of
/// these rows are zero only adds zeros, which leave every sum as it is.
void GramRows(const GramTask& task, std::size_t r_first, std::size_t r_last,
              const std::uint32_t* columns, std::size_t column_count);

/// Turns the inner products g of row r into the distances of its strip row, for k in (r, n):
///   row[k] = 1 - s,  s = g[k] / sqrt(g_rr * g_kk) when g_rr > 0 and g_kk > 0, else s = 0.
/// `inner_products` may be `row` itself; otherwise it is left holding +0 at those k, ready
/// to gather the next row's sums. The caller has made sure that nothing here can overflow.
void DistanceRow(double* inner_products, double* row, const double* squared_lengths, std::size_t r,
                 std::size_t n);

/// A batch of up to kBatchWidth columns in the pair loop. `shares` holds the clamped shares
/// interleaved by row: shares[k * kBatchWidth + j] is p_k of the batch's column j (unused
/// lanes hold 0). `rows` lists, ascending, the rows where some lane's share is positive.
struct PairBatch {
  const double* shares;
  const std::uint32_t* rows;
  std::size_t row_count;
  bool all_rows;  // rows lists every row 0 .. n-1
  // Every product of two shares of an active lane is positive (all shares positive, and the
  // smallest squared does not underflow): every pair qualifies in those lanes. Inactive
  // lanes then accumulate values nobody reads.
  bool every_pair_qualifies;
  bool unit_prevalence;            // every lane's prevalence is exactly 1
  double evenness[kBatchWidth];    // 1 - G of each column
  double prevalence[kBatchWidth];  // m / n of each column
  // Accumulators, each in pair order over all strips.
  double gini_simpson[kBatchWidth];
  double distance[kBatchWidth];
  double rao[kBatchWidth];
  double composite[kBatchWidth];
  std::int64_t pairs[kBatchWidth];
};

/// Adds the pairs (r, k), r in [r_begin, r_end), k > r, to the batch's accumulators, reading
/// each distance once: dist_strip[(r - r_begin) * strip_stride + k].
void PairBatchStrip(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,
                    std::size_t r_begin, std::size_t r_end, std::size_t n);

/// Whether the kernel runs two batches faster side by side (PairBatchesStrip) than one after
/// the other: true where one batch fills a vector, so that its sums are single chains.
bool PairsBatches();

/// The same as PairBatchStrip on `a`, then on `b`, bit for bit; side by side where the kernel
/// pairs batches and both list every row.
void PairBatchesStrip(PairBatch& a, PairBatch& b, const double* dist_strip,
                      std::size_t strip_stride, std::size_t r_begin, std::size_t r_end,
                      std::size_t n);

/// The closed-form engine's sums over the columns of a row run in this many logical lanes
/// (element j in lane j mod 8), each lane in blocks of kClosedFormBlock elements, whatever
/// the vector width: its results are the same bits on every instruction set. Rows are
/// padded with zeros to a multiple of kClosedFormLanes.
inline constexpr std::size_t kClosedFormLanes = 8;
inline constexpr std::size_t kClosedFormBlock = 64;

/// Rows handed to the closed-form kernels together, against a list of columns.
struct CentroidRows {
  const double* u_hi;  // rows x stride: each row's unit vector, rounded to doubles
  const double* u_lo;  // rows x stride: what u_hi misses of it (may be null in CentroidSums
                       // without centres)
  std::size_t rows;
  std::size_t stride;
  const std::uint32_t* columns;  // `count` of them
  std::size_t count;
  const double* weights;     // rows x count: the row's weight in the column, 0 if absent
  const double* indicators;  // rows x count: 1 where the row is present, else 0
};

/// The rows' part of the column centres: for each column i, row r (in order) and j < stride,
/// with at = columns[i] * stride,
///   weighted_sums[at + j] += weights[r][i] * u_hi[r][j],
///   plain_sums[at + j] += indicators[r][i] * u_hi[r][j];
/// or, given first centres (the refinement of a column whose rows lie close together), of
/// the rows' deviations from them, which are small and so summed with small errors:
///   weighted_sums[at + j] += weights[r][i] * ((u_hi[r][j] - weighted_centres[at + j])
///                                              + u_lo[r][j])
/// and plain_sums likewise from plain_centres. The same bits as one row at a time.
void CentroidSums(const CentroidRows& rows, const double* weighted_centres,
                  const double* plain_centres, double* weighted_sums, double* plain_sums);

/// Column centres as hi + lo; lo null when the centres are plain doubles.
struct CentrePair {
  const double* hi;
  const double* lo;
};

/// The rows' squared distances to the centres of the columns: for row r and column i, with
/// at = columns[i] * stride and a = weighted_centres,
///   weighted_distances[r * count + i] =
///     sum_j (((u_hi[r][j] - a.hi[at + j]) + u_lo[r][j]) - a.lo[at + j])^2
/// (without the last subtraction when a.lo is null), and plain_distances likewise from
/// plain_centres, each sum in the logical lanes and blocks above.
void CentroidDistances(const CentroidRows& rows, const CentrePair& weighted_centres,
                       const CentrePair& plain_centres, double* weighted_distances,
                       double* plain_distances);

/// The squared distances between rows: for row r of `rows` and row i of `others` (listed
/// in rows.columns, as a column's centre is; hi + lo, stride apart),
///   distances[r * count + i] =
///     sum_j (((u_hi[r][j] - others.hi[k][j]) + u_lo[r][j]) - others.lo[k][j])^2,
/// k = rows.columns[i], in the logical lanes and blocks above.
void RowDistances(const CentroidRows& rows, const CentrePair& others, double* distances);

/// sum_j weights[j] * values[j] and sum_j indicators[j] * values[j] over j < count, count
/// rounded up to kClosedFormLanes (the arrays hold zeros past it), in the logical lanes
/// and blocks above.
void WeightedRowSums(const double* values, const double* weights, const double* indicators,
                     std::size_t count, double* weighted_sum, double* plain_sum);

/// Forces an instruction set for tests ("avx512", "avx2", "baseline"); false when this
/// processor lacks it. Passing nullptr restores the automatic choice: the widest set the
/// processor has, or the one the environment variable COLDIV_KERNEL names if it has it.
bool ForceKernel(const char* name);

/// The instruction set of the kernels in use: "avx512", "avx2" or "baseline".
const char* KernelName();

}  // namespace coldiv::simd
