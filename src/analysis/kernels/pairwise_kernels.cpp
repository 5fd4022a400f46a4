// The pairwise engine's kernels for one instruction set; built three times with different
// compiler flags into the namespaces named by COLDIV_SIMD_NAMESPACE.
//
// The code uses GCC vector extensions at the target's native width (2 doubles for SSE2,
// 4 for AVX2, 8 for AVX-512): a wider type would be split by the compiler into halves that
// go through the stack. Each operation on a vector rounds each lane exactly as the scalar
// operation would (no fused multiply-add: the build has -ffp-contract=off). Lanes are
// independent cells or columns, never parts of one sum.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "analysis/kernels/vector_target.h"
#include "common/sizes.h"

namespace coldiv::simd::COLDIV_SIMD_NAMESPACE {
namespace {

// Register blocking of the inner products: kRows strip rows by kVectors vectors of cells,
// kRows * kVectors accumulators plus kVectors loads and a broadcast within the target's
// registers (16 for SSE2 and AVX2, 32 for AVX-512). More rows share each load: on AVX2,
// 6 x 2 (15 registers) ran 8000 x 200 4 % and 2000 x 2000 12 % faster than 3 x 3; on
// AVX-512, 6 x 4 (29 registers) 3.5 % and 4.6 % faster than 4 x 4 (the kernel alone: 38 ->
// 43 GF/s), 8 x 3 and 8 x 2 less.
#if defined(COLDIV_SIMD_AVX512)
constexpr std::size_t kRows = 6;
constexpr std::size_t kVectors = 4;
#elif defined(COLDIV_SIMD_AVX2)
constexpr std::size_t kRows = 6;
constexpr std::size_t kVectors = 2;
#else
constexpr std::size_t kRows = 3;
constexpr std::size_t kVectors = 3;
#endif
constexpr std::size_t kCellsPerBlock = kVectors * kLanes;
// Cache blocking of the inner products: cells per tile, columns per chunk. A chunk's data is
// 32 KB, within the first-level cache, and the partial sums go through the strip once every
// 64 columns: on an AMD Zen 5 the kernel alone ran at 76-80 GF/s with AVX-512 against 48-60 in
// tiles of 256 cells and chunks of 16 columns, and the whole of 8000 x 200, 2000 x 2000 and
// 20000 x 20 took 0.96x the time (AVX2 0.96-0.99x).
constexpr std::size_t kTileCells = 64;
constexpr std::size_t kColumnChunk = 64;

}  // namespace

std::size_t GramRowBlock() { return kRows; }

namespace {

// Cells [k_begin, k_end) of strip rows [r, r_last), one at a time: the edges of the strip,
// where a whole block of rows or cells does not fit. Must match ComputeRowSimilarity step 2
// (row_similarity.cpp) operation for operation, skipping only columns of zeros.
void GramCells(const GramTask& task, std::size_t r, std::size_t r_last, std::size_t k_begin,
               std::size_t k_end, const std::uint32_t* columns, std::size_t column_count) {
  for (std::size_t row = r; row < r_last; ++row) {
    double* out = task.strip + (row - task.r_begin) * task.strip_stride;
    for (std::size_t k = k_begin; k < k_end; ++k) {
      double sum = 0.0;
      for (std::size_t i = 0; i < column_count; ++i) {
        const double* column = task.values + columns[i] * task.n;
        sum = sum + column[row] * column[k];
      }
      out[k] = sum;
    }
  }
}

}  // namespace

// Must match ComputeRowSimilarity step 2 (row_similarity.cpp) operation for operation: each
// lane is one cell, summing its column products in column order.
//
// Cache blocking: the cells go in tiles of kTileCells; within a tile the columns go in
// chunks of kColumnChunk, each chunk over every block of kRows rows, its partial sums kept
// in the strip between chunks. A chunk's data for a tile (32 KB) is read from
// memory once and reused by every row block of the task from the first-level cache, and the
// tile of partial sums stays in the second-level cache; continuing a sum from memory adds
// the same terms in the same order.
void GramRows(const GramTask& task, std::size_t r_first, std::size_t r_last,
              const std::uint32_t* columns, std::size_t column_count) {
  const std::size_t n = task.n;
  const std::size_t full_rows = r_first + (r_last - r_first) / kRows * kRows;
  // Cells k <= r are not needed: a block of rows starts at the vector that holds k = r + 1.
  auto first_cell = [](std::size_t r) { return (r + 1) & ~std::size_t{7}; };
  auto blocks_end = [&](std::size_t r) {
    return first_cell(r) + (n - std::min(n, first_cell(r))) / kCellsPerBlock * kCellsPerBlock;
  };
  // Every column listed (dense data; the numbers ascend): the next column lies n further on,
  // which saves reading its number and multiplying it in the inner loop.
  const bool contiguous =
      column_count > 0 && columns[column_count - 1] - columns[0] == column_count - 1;
  if (full_rows > r_first) {
    for (std::size_t tile = first_cell(r_first); tile < n; tile += kTileCells) {
      // At least one chunk, even without columns: every cell is written (with +0 then).
      for (std::size_t chunk = 0; chunk == 0 || chunk < column_count; chunk += kColumnChunk) {
        const std::size_t chunk_end = std::min(column_count, chunk + kColumnChunk);
        for (std::size_t r = r_first; r < full_rows; r += kRows) {
          double* out = task.strip + (r - task.r_begin) * task.strip_stride;
          const std::size_t k0 = first_cell(r);
          const std::size_t k_end = std::min(blocks_end(r), tile + kTileCells);
          // The row block's cell blocks that start in this tile.
          std::size_t k =
              tile <= k0 ? k0
                         : k0 + (tile - k0 + kCellsPerBlock - 1) / kCellsPerBlock * kCellsPerBlock;
          for (; k < k_end && k + kCellsPerBlock <= n; k += kCellsPerBlock) {
            vd acc[kRows][kVectors] = {};
            if (chunk > 0) {
              for (std::size_t row = 0; row < kRows; ++row) {
                for (std::size_t v = 0; v < kVectors; ++v) {
                  acc[row][v] = Load(out + row * task.strip_stride + k + kLanes * v);
                }
              }
            }
            const double* column = task.values + (chunk_end > chunk ? columns[chunk] : 0) * n;
            // The first row block asks for the same cells of the next tile ahead. A matrix
            // larger than the cache otherwise waits on memory at every tile: its chunk's columns
            // lie n apart, more streams than the processor follows by itself. The kernel alone
            // on an AMD Zen 5, 18-row strips of 100,000 x 100: 40-43 -> 69-70 GF/s with AVX-512,
            // 19 -> 38-41 with AVX2; 8000 x 200, whose data the third level holds, 59-69 -> 71-73.
            const bool ask_ahead = r == r_first && k + kTileCells + kCellsPerBlock <= n;
            for (std::size_t i = chunk; i < chunk_end; ++i) {
              if (!contiguous) column = task.values + columns[i] * n;
              if (ask_ahead) {
                for (std::size_t at = 0; at < kCellsPerBlock; at += kCacheLineDoubles) {
                  __builtin_prefetch(column + k + kTileCells + at, 0, 3);
                }
              }
              vd xk[kVectors];
              for (std::size_t v = 0; v < kVectors; ++v) xk[v] = Load(column + k + kLanes * v);
              for (std::size_t row = 0; row < kRows; ++row) {
                const vd xr = Splat(column[r + row]);
                for (std::size_t v = 0; v < kVectors; ++v) {
                  acc[row][v] = acc[row][v] + xr * xk[v];
                }
              }
              if (contiguous) column += n;
            }
            for (std::size_t row = 0; row < kRows; ++row) {
              for (std::size_t v = 0; v < kVectors; ++v) {
                Store(out + row * task.strip_stride + k + kLanes * v, acc[row][v]);
              }
            }
          }
        }
      }
    }
  }
  // The cells after each row block's last whole block, and the rows of a last, partial
  // block, one cell at a time.
  for (std::size_t r = r_first; r < full_rows; r += kRows) {
    GramCells(task, r, r + kRows, blocks_end(r), n, columns, column_count);
  }
  if (full_rows < r_last) {
    GramCells(task, full_rows, r_last, first_cell(full_rows), n, columns, column_count);
  }
}

namespace {

// The distances' vectors. Square roots and divisions take the divider, and how many lanes
// of it pay depends on the processor, not on its instruction set: on the Intel cores measured
// here the divider takes as long per double at 2, 4 or 8 lanes (1.5 ns), and 512-bit
// divisions lower the core's clock (4 lanes made sparse 8000 x 200 4 % faster), while a Zen 5
// divides 8 lanes twice as fast as 4 (0.45 against 0.88 ns a cell). Each lane's square root
// and quotient are correctly rounded, so every width gives the same bits.
// (Spelt out per width: GCC takes no vector size that depends on a template parameter.)
template <std::size_t kWidth>
struct DistanceVectorOf;
template <>
struct DistanceVectorOf<2> {
  using type = double __attribute__((vector_size(2 * sizeof(double))));
};
template <>
struct DistanceVectorOf<4> {
  using type = double __attribute__((vector_size(4 * sizeof(double))));
};
template <>
struct DistanceVectorOf<8> {
  using type = double __attribute__((vector_size(8 * sizeof(double))));
};
template <std::size_t kWidth>
using DistanceVector = typename DistanceVectorOf<kWidth>::type;

// The correctly rounded square root of each lane, as std::sqrt gives it: one vector square
// root (with -fno-math-errno the compiler needs no check of the sign). A function rather
// than a lambda, so that a unit whose instruction set comes from a target pragma (the R
// package's) compiles it for that set too.
template <std::size_t kWidth>
inline DistanceVector<kWidth> LaneSqrt(DistanceVector<kWidth> v) {
  DistanceVector<kWidth> root;
  for (std::size_t lane = 0; lane < kWidth; ++lane) root[lane] = std::sqrt(v[lane]);
  return root;
}

// DistanceRow in vectors of kWidth doubles.
template <std::size_t kWidth>
void DistanceCellsOfWidth(double* row, const double* squared_lengths, std::size_t r,
                          std::size_t n) {
  using dv = DistanceVector<kWidth>;
  const double g_rr = squared_lengths[r];
  std::size_t k = r + 1;
  if (!(g_rr > 0)) {
    for (; k < n; ++k) row[k] = 1.0;  // s = 0 against a row of zeros
    return;
  }
  // Written out in vectors: the compiler vectorises the conditional quotient only where it
  // can mask lanes (AVX-512), and square roots and divisions one at a time take twice as
  // long. Every lane is divided; a lane against a row of zeros (g_kk = 0: a division by
  // zero, which traps nowhere) then takes s = 0 instead, as below.
  const dv rr = Splat<dv>(g_rr);
  const dv one = Splat<dv>(1.0);
  const dv zero = {};
  for (; k + kWidth <= n; k += kWidth) {
    const dv g_kk = Load<dv>(squared_lengths + k);
    const dv quotient = Load<dv>(row + k) / LaneSqrt<kWidth>(rr * g_kk);
    Store(row + k, one - (g_kk > zero ? quotient : zero));
  }
  for (; k < n; ++k) {
    const double g_kk = squared_lengths[k];
    const double s = g_kk > 0 ? row[k] / std::sqrt(g_rr * g_kk) : 0.0;
    row[k] = 1 - s;
  }
}

// The width that divides fastest on this processor, among 4 and the set's own (where that is
// wider): each timed on a row of 2048 cells, alternately, the fastest of five runs each, and
// the wider taken only when clearly faster (by a fifth), since a processor that lowers its
// clock for wide vectors does so only after a while, beyond what a few microseconds show.
// About 50 us, once per process, at the first distance row.
std::size_t MeasureDistanceWidth() {
  if constexpr (kLanes <= 4) {
    return kLanes;
  } else {
    constexpr std::size_t kCells = 2048;
    // On the stack (32 KB), not in vectors: a vector's members the compiler leaves out of line
    // would be compiled for this instruction set, and the linker may keep that copy for the
    // whole program (WiderKernelsShareNoCode). Each run turns the row's values into distances
    // in place, ordinary numbers of the same size, so every run divides alike.
    double row[kCells + 1];
    double lengths[kCells + 1];
    for (std::size_t k = 0; k <= kCells; ++k) {
      lengths[k] = 1.0 + static_cast<double>(k % 97) / 8;
      row[k] = 0.5 + static_cast<double>(k % 89) / 16;
    }
    // (Through a pointer, as the engine calls it: inlined here, with the row's length a
    // constant, GCC 12 warns of its tail loop.)
    const auto over_the_row = [&](auto* distance_row) {
      return [&, distance_row] { distance_row(row, lengths, 0, kCells + 1); };
    };
    const bool wide = ClearlyFaster(over_the_row(&DistanceCellsOfWidth<kLanes>),
                                    over_the_row(&DistanceCellsOfWidth<4>), 4, 5);
    return wide ? kLanes : 4;
  }
}

}  // namespace

std::size_t DistanceWidth() {
  static const std::size_t width = MeasureDistanceWidth();
  return width;
}

void DistanceRowOfWidth(std::size_t width, double* row, const double* squared_lengths,
                        std::size_t r, std::size_t n) {
  switch (width) {
    case 2:
      DistanceCellsOfWidth<2>(row, squared_lengths, r, n);
      return;
    case 4:
      if constexpr (kLanes >= 4) {
        DistanceCellsOfWidth<4>(row, squared_lengths, r, n);
        return;
      }
      break;
    case 8:
      if constexpr (kLanes >= 8) {
        DistanceCellsOfWidth<8>(row, squared_lengths, r, n);
        return;
      }
      break;
  }
  DistanceCellsOfWidth<kLanes>(row, squared_lengths, r, n);
}

void DistanceRow(double* row, const double* squared_lengths, std::size_t r, std::size_t n) {
  DistanceRowOfWidth(DistanceWidth(), row, squared_lengths, r, n);
}

namespace {

// Columns of a batch that one pass of the pair loop takes, as kParts vectors: the four
// accumulators, the pair counts and the row's shares of a pass must stay in registers.
// SSE2 takes the 8 columns in two passes of 2 x 2, AVX2 in one of 2 x 4, AVX-512 of 1 x 8.
constexpr std::size_t kPassColumns = std::min(kBatchWidth, 2 * kLanes);
constexpr std::size_t kParts = kPassColumns / kLanes;
static_assert(kBatchWidth % kPassColumns == 0);

// kLanes columns of a batch in the pair loop: its shares and accumulators from `lane` on.
struct Part {
  PairBatch* batch;
  std::size_t lane;
};

// Must match ComputePairwiseDiversity's pair loop (pairwise_diversity.cpp) operation for
// operation in every lane. The pair loop of kCount parts of kLanes columns (of one batch, or of
// two batches whose rows are all rows) over rows [r_begin, r_end), `rows_of` giving the rows.
// The parts' accumulators are independent chains of additions, so with two or more the adds
// of one overlap the others'. kEveryPairQualifies: every share of every active lane is
// positive and no product of two of them underflows, so each pair qualifies and the
// comparison is not needed. kUnitPrevalence: every prevalence is 1, and w * 1 is w exactly.
template <bool kEveryPairQualifies, bool kUnitPrevalence, std::size_t kCount>
void PairLoopPass(const Part (&parts)[kCount], const PairBatch& rows_of, const double* dist_strip,
                  std::size_t strip_stride, std::size_t first, std::size_t last,
                  std::size_t r_begin, std::size_t n) {
  vd evenness[kCount], prevalence[kCount];
  vd gini_simpson[kCount], distance_sum[kCount], rao[kCount], composite[kCount];
  vl pairs[kCount];
  const double* shares[kCount];
  for (std::size_t j = 0; j < kCount; ++j) {
    const PairBatch& batch = *parts[j].batch;
    const std::size_t lane = parts[j].lane;
    evenness[j] = Load(batch.evenness + lane);
    prevalence[j] = Load(batch.prevalence + lane);
    gini_simpson[j] = Load(batch.gini_simpson + lane);
    distance_sum[j] = Load(batch.distance + lane);
    rao[j] = Load(batch.rao + lane);
    composite[j] = Load(batch.composite + lane);
    std::memcpy(&pairs[j], batch.pairs + lane, sizeof pairs[j]);
    shares[j] = batch.shares + lane;
  }
  const vd zero = {};
  const std::uint32_t* rows = rows_of.rows;
  const bool all_rows = rows_of.all_rows;

  for (std::size_t position = first; position < last; ++position) {
    const std::size_t r = all_rows ? position : rows[position];
    vd p_r[kCount];
    for (std::size_t j = 0; j < kCount; ++j) p_r[j] = Load(shares[j] + r * kBatchWidth);
    const double* dist_row = dist_strip + (r - r_begin) * strip_stride;
    auto add_pair = [&](std::size_t k) {
      const vd d = Splat(dist_row[k]);
      for (std::size_t j = 0; j < kCount; ++j) {
        const vd product = p_r[j] * Load(shares[j] + k * kBatchWidth);
        gini_simpson[j] = gini_simpson[j] + product;
        rao[j] = rao[j] + product * d;  // product is +0 where the pair does not qualify
        vd w = evenness[j] * d;
        if constexpr (!kUnitPrevalence) w = w * prevalence[j];
        if constexpr (kEveryPairQualifies) {
          distance_sum[j] = distance_sum[j] + d;
          composite[j] = composite[j] + w;
        } else {
          const vl qualifies = product > zero;
          // Adding +0 leaves a sum that is never -0 unchanged, so masked-off lanes add +0.
          distance_sum[j] = distance_sum[j] + (qualifies ? d : zero);
          composite[j] = composite[j] + (qualifies ? w : zero);
          pairs[j] = pairs[j] - qualifies;  // a true lane is -1
        }
      }
    };
    if (all_rows) {
      for (std::size_t k = r + 1; k < n; ++k) add_pair(k);
      if constexpr (kEveryPairQualifies) {
        for (std::size_t j = 0; j < kCount; ++j) {
          pairs[j] = pairs[j] + static_cast<std::int64_t>(n - r - 1);
        }
      }
    } else {
      for (std::size_t next = position + 1; next < rows_of.row_count; ++next) add_pair(rows[next]);
    }
  }

  for (std::size_t j = 0; j < kCount; ++j) {
    PairBatch& batch = *parts[j].batch;
    const std::size_t lane = parts[j].lane;
    Store(batch.gini_simpson + lane, gini_simpson[j]);
    Store(batch.distance + lane, distance_sum[j]);
    Store(batch.rao + lane, rao[j]);
    Store(batch.composite + lane, composite[j]);
    std::memcpy(batch.pairs + lane, &pairs[j], sizeof pairs[j]);
  }
}

template <bool kEveryPairQualifies, bool kUnitPrevalence>
void PairLoop(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,
              std::size_t r_begin, std::size_t r_end, std::size_t n) {
  // Positions in batch.rows of the first row >= r_begin and >= r_end.
  std::size_t first = r_begin;
  std::size_t last = r_end;
  if (!batch.all_rows) {
    first = 0;
    while (first < batch.row_count && batch.rows[first] < r_begin) ++first;
    last = first;
    while (last < batch.row_count && batch.rows[last] < r_end) ++last;
  }
  for (std::size_t lane = 0; lane < kBatchWidth; lane += kPassColumns) {
    Part parts[kParts];
    for (std::size_t j = 0; j < kParts; ++j) parts[j] = {&batch, lane + j * kLanes};
    PairLoopPass<kEveryPairQualifies, kUnitPrevalence>(parts, batch, dist_strip, strip_stride,
                                                       first, last, r_begin, n);
  }
}

// Calls pass(every, unit) with the template flags of PairLoopPass (as std::bool_constant)
// that hold for all of `batches`: kEveryPairQualifies needs every row listed as well, and
// comes only with unit prevalences (every share positive means every value positive).
template <typename Pass>
void WithPassFlags(std::initializer_list<const PairBatch*> batches, Pass&& pass) {
  bool every = true;
  bool unit = true;
  for (const PairBatch* batch : batches) {
    every = every && batch->every_pair_qualifies && batch->all_rows;
    unit = unit && batch->unit_prevalence;
  }
  if (every && unit) {
    pass(std::true_type{}, std::true_type{});
  } else if (unit) {
    pass(std::false_type{}, std::true_type{});
  } else {
    pass(std::false_type{}, std::false_type{});
  }
}

}  // namespace

void PairBatchStrip(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,
                    std::size_t r_begin, std::size_t r_end, std::size_t n) {
  WithPassFlags({&batch}, [&](auto every, auto unit) {
    PairLoop<decltype(every)::value, decltype(unit)::value>(batch, dist_strip, strip_stride,
                                                            r_begin, r_end, n);
  });
}

// A pass holds one part when the vectors are as wide as a batch (AVX-512): its four sums are
// then single chains, and two batches side by side fill the pipeline.
bool PairsBatches() { return kParts == 1; }

void PairBatchesStrip(PairBatch& a, PairBatch& b, const double* dist_strip,
                      std::size_t strip_stride, std::size_t r_begin, std::size_t r_end,
                      std::size_t n) {
  if constexpr (kParts == 1) {
    if (a.all_rows && b.all_rows) {
      const Part parts[2] = {{&a, 0}, {&b, 0}};
      WithPassFlags({&a, &b}, [&](auto every, auto unit) {
        PairLoopPass<decltype(every)::value, decltype(unit)::value>(
            parts, a, dist_strip, strip_stride, r_begin, r_end, r_begin, n);
      });
      return;
    }
  }
  COLDIV_SIMD_NAMESPACE::PairBatchStrip(a, dist_strip, strip_stride, r_begin, r_end, n);
  COLDIV_SIMD_NAMESPACE::PairBatchStrip(b, dist_strip, strip_stride, r_begin, r_end, n);
}

namespace {

// Two lanes, whatever the target's width: a sparse row's pairs come two columns at a time.
using v2d = double __attribute__((vector_size(2 * sizeof(double))));
using v2l = std::int64_t __attribute__((vector_size(2 * sizeof(double))));

// Each lane does its walk's operations of the pair loop on its own pair, so the sums are the
// pair loop's, bit for bit, with half the arithmetic instructions. A pair that does not
// qualify adds +0 to the sums it leaves out, which changes none of them: they start at +0,
// and a sum of round-to-nearest additions becomes -0 only from -0 + -0. kEveryPairQualifies:
// every share product of both walks is positive, so the comparison is not needed.
template <bool kEveryPairQualifies>
void WalkSteps(SparseWalks& w, std::size_t steps, const double* dist_row) {
  v2d gini_simpson = {w.gini_simpson[0], w.gini_simpson[1]};
  v2d distance_sum = {w.distance[0], w.distance[1]};
  v2d rao = {w.rao[0], w.rao[1]};
  v2d composite = {w.composite[0], w.composite[1]};
  v2l pairs = {0, 0};
  const v2d evenness = {w.evenness[0], w.evenness[1]};
  const v2d prevalence = {w.prevalence[0], w.prevalence[1]};
  const v2d row_share = {w.row_share[0], w.row_share[1]};
  const v2d zero = {0.0, 0.0};
  const double* shares_a = w.shares[0];
  const double* shares_b = w.shares[1];
  const std::uint32_t* rows_a = w.rows[0];
  const std::uint32_t* rows_b = w.rows[1];
  for (std::size_t s = 0; s < steps; ++s) {
    const v2d product = row_share * v2d{shares_a[s], shares_b[s]};
    gini_simpson = gini_simpson + product;
    v2d distance = {dist_row[rows_a[s]], dist_row[rows_b[s]]};
    v2d rao_term = product * distance;
    v2d weight = (evenness * distance) * prevalence;
    if constexpr (!kEveryPairQualifies) {
      const v2l qualifies = product > zero;  // all ones where the pair counts
      distance = qualifies ? distance : zero;
      rao_term = qualifies ? rao_term : zero;
      weight = qualifies ? weight : zero;
      pairs -= qualifies;  // all ones is -1
    }
    distance_sum = distance_sum + distance;
    rao = rao + rao_term;
    composite = composite + weight;
  }
  for (std::size_t lane = 0; lane < SparseWalks::kWalks; ++lane) {
    w.gini_simpson[lane] = gini_simpson[lane];
    w.distance[lane] = distance_sum[lane];
    w.rao[lane] = rao[lane];
    w.composite[lane] = composite[lane];
    w.pairs[lane] += kEveryPairQualifies ? static_cast<std::int64_t>(steps) : pairs[lane];
  }
}

}  // namespace

void SparseWalkSteps(SparseWalks& walks, std::size_t steps, const double* dist_row) {
  if (walks.every_pair_qualifies) {
    WalkSteps<true>(walks, steps, dist_row);
  } else {
    WalkSteps<false>(walks, steps, dist_row);
  }
}

}  // namespace coldiv::simd::COLDIV_SIMD_NAMESPACE
