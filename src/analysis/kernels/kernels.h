// The engines' inner loops, compiled once per instruction set and picked at run time.
//
// Every kernel of the pairwise engine performs, for each output cell or accumulator, exactly
// the additions and multiplications of the straightforward loops, in the same order: vector
// lanes hold independent cells or independent columns, never parts of one sum. The
// closed-form engine's kernels lay their sums out in fixed logical lanes, whatever the
// vector width. Either way every kernel gives the same bits.
//
// Callers reach the kernels through the table of the set in use: Kernels().GramRows(...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

/// Two sparse columns' pairs of the same row r, walked side by side: walk w takes the pairs
/// (r, rows[w][s]) with share products row_share[w] * shares[w][s], s ascending. Each step
/// adds to its walk's sums exactly what the pair loop adds: the product to gini_simpson, and
/// for a positive product the distance, product * distance, (evenness * distance) *
/// prevalence and one pair.
struct SparseWalks {
  static constexpr std::size_t kWalks = 2;
  const double* shares[kWalks];
  const std::uint32_t* rows[kWalks];
  double row_share[kWalks];
  double evenness[kWalks];
  double prevalence[kWalks];
  bool every_pair_qualifies;  // every share product of both walks is positive
  double gini_simpson[kWalks];
  double distance[kWalks];
  double rao[kWalks];
  double composite[kWalks];
  std::int64_t pairs[kWalks];
};

/// The closed-form engine's sums over the columns of a row run in this many logical lanes
/// (element j in lane j mod 8), each lane in blocks of kClosedFormBlock elements, whatever
/// the vector width: its results are the same bits on every instruction set. Rows are
/// padded with zeros to a multiple of kClosedFormLanes.
inline constexpr std::size_t kClosedFormLanes = 8;
inline constexpr std::size_t kClosedFormBlock = 64;

/// The logical lanes' sums met in the one fixed tree every kernel uses:
/// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)); for doubles in the kernels, and for
/// lanes of double-double sums (LaneSums) where the closed form meets them.
template <typename T>
T MeetLanes(const T (&l)[kClosedFormLanes]) {
  static_assert(kClosedFormLanes == 8);
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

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

/// The rows of a block against columns, each column with its own list of the rows present in
/// it: for sparse data, where each row holds few columns and a column's centres then serve
/// all of its rows of the block while they are in the cache. Column i (at position
/// columns[i]) takes the block's rows rows[offsets[i]] .. rows[offsets[i + 1] - 1]
/// (ascending), with the weights and indicators at the same places.
struct ListedRows {
  const double* u_hi;  // the block's rows, stride apart, as in CentroidRows
  const double* u_lo;
  std::size_t stride;
  std::size_t block_rows;  // rows in the block
  const std::uint32_t* columns;
  std::size_t count;
  const std::uint32_t* offsets;  // count + 1 of them
  const std::uint32_t* rows;
  const double* weights;
  const double* indicators;
  // Where the caller knows them (else null): for each of the block's rows, the positions
  // where its values are non-zero, ascending (entry_columns[r], entry_counts[r] of them), of
  // which the kernels then look at no others.
  const std::uint32_t* const* entry_columns = nullptr;
  const std::size_t* entry_counts = nullptr;
};

/// Rows of values of one length against several columns' weights, all read from the same
/// position (WeightedRowSumsOfColumns): each weight vector loaded serves every row.
struct WeightedRowsOfColumns {
  static constexpr std::size_t kRows = 8;
  static constexpr std::size_t kMaxColumns = 32;
  const double* values[kRows];
  std::size_t count;
  const double* weights[kMaxColumns];
  const double* indicators[kMaxColumns];
  std::size_t columns;
};

/// Running double-double sums of one column's values, one per logical lane (row r in lane
/// r mod kClosedFormLanes), each as Ogita, Rump and Oishi's Sum2 keeps it: hi the rounded
/// sum, lo the sum of its rounding errors. Zero to start; the caller meets the lanes in a
/// fixed tree.
struct LaneSums {
  double hi[kClosedFormLanes] = {};
  double lo[kClosedFormLanes] = {};
};

/// Column centres as hi + lo; lo null when the centres are plain doubles. With plain
/// centres, `squares` (indexed by column position, as the centres are) may give each centre's
/// squared length |c|^2 rounded to a double: the distances of rows with few non-zero entries
/// are then taken by those entries (CentroidDistances).
struct CentrePair {
  const double* hi;
  const double* lo;
  const double* squares = nullptr;
};

// The functions every instruction set defines; the baseline's declarations give the
// dispatch table its types.
namespace baseline {
#include "analysis/kernels/kernel_functions.inc"
}  // namespace baseline

// The list of kernel functions, for building the table.
// clang-format off
#define COLDIV_KERNEL_FUNCTIONS(X) \
  X(GramRowBlock) \
  X(GramRows) \
  X(DistanceRow) \
  X(DistanceWidth) \
  X(DistanceRowOfWidth) \
  X(PairBatchStrip) \
  X(PairsBatches) \
  X(PairBatchesStrip) \
  X(SparseWalkSteps) \
  X(CentroidSums) \
  X(CentroidDistances) \
  X(ListedCentroidSums) \
  X(ListedCentroidDistances) \
  X(ForceHardwareGather) \
  X(AddWeightedValues) \
  X(AddSquares) \
  X(UnitEntries) \
  X(RowDistances) \
  X(AddRowDistanceLanes) \
  X(WeightedRowSums) \
  X(WeightedRowSumsOfColumns) \
  X(ScaledColumnTotals) \
  X(GiniSimpsonPairSums) \
  X(GiniRankSums)
// clang-format on

/// One instruction set's kernels: a member per function, typed from the function itself.
struct KernelTable {
#define COLDIV_KERNEL_MEMBER(function) decltype(&baseline::function) function;
  COLDIV_KERNEL_FUNCTIONS(COLDIV_KERNEL_MEMBER)
#undef COLDIV_KERNEL_MEMBER
};

/// The kernels in use: the widest set this processor has, or the one COLDIV_KERNEL names
/// (for measuring each set on one machine), or the one ForceKernel chose.
const KernelTable& Kernels();

/// The name of the set in use: "avx512", "avx2" or "baseline".
const char* KernelName();

/// Every set this build has, widest first, whether or not this processor runs it.
std::vector<const char*> KnownKernels();

/// The sets this processor runs, narrowest first.
std::vector<const char*> AvailableKernels();

/// What is wrong with the COLDIV_KERNEL environment variable, or "" when it is unset or
/// names a set this processor has. An unknown name or a set the processor lacks is not
/// used (the widest set runs instead); a front end should say so rather than let a
/// measurement silently run the wrong kernel.
std::string KernelRequestProblem();

/// Forces an instruction set ("avx512", "avx2", "baseline"); false when the name is unknown
/// or this processor lacks it. Passing nullptr restores the automatic choice.
bool ForceKernel(const char* name);

/// A kernel forced for a scope: the automatic choice comes back however the scope is left.
class ScopedKernel {
 public:
  explicit ScopedKernel(const char* name) : forced_(ForceKernel(name)) {}
  ~ScopedKernel() { ForceKernel(nullptr); }
  ScopedKernel(const ScopedKernel&) = delete;
  ScopedKernel& operator=(const ScopedKernel&) = delete;
  /// False when the set could not be forced (the automatic choice stands).
  bool forced() const { return forced_; }

 private:
  bool forced_;
};

}  // namespace coldiv::simd
