// The fast engine's kernels for one instruction set; built three times with different
// compiler flags into the namespaces named by COLDIV_SIMD_NAMESPACE.
//
// The code uses GCC vector extensions: a v8d holds 8 doubles in independent lanes, and each
// operation on it rounds each lane exactly as the scalar operation would (no fused
// multiply-add: the build has -ffp-contract=off).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analysis/simd_kernels.h"

#ifndef COLDIV_SIMD_NAMESPACE
#error "COLDIV_SIMD_NAMESPACE must name the instruction set"
#endif

namespace coldiv::simd::COLDIV_SIMD_NAMESPACE {
namespace {

using v8d = double __attribute__((vector_size(64)));
using v8l = std::int64_t __attribute__((vector_size(64)));

inline v8d Load(const double* p) {
  v8d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(double* p, v8d v) { std::memcpy(p, &v, sizeof v); }
inline v8d Splat(double d) { return v8d{d, d, d, d, d, d, d, d}; }

// Register blocking: rows of the strip by vectors of 8 cells along k.
#if defined(COLDIV_SIMD_AVX512)
constexpr std::size_t kRows = 4;
constexpr std::size_t kVectors = 4;
#elif defined(COLDIV_SIMD_AVX2)
constexpr std::size_t kRows = 3;
constexpr std::size_t kVectors = 2;
#else
constexpr std::size_t kRows = 2;
constexpr std::size_t kVectors = 1;
#endif
constexpr std::size_t kCellsPerBlock = kVectors * 8;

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
void GramRows(const GramTask& task, std::size_t r, const std::uint32_t* columns,
              std::size_t column_count) {
  const std::size_t n = task.n;
  const std::size_t r_last = std::min(r + kRows, task.r_end);
  // Cells k <= r are not needed; start at the vector that holds k = r + 1.
  std::size_t k0 = (r + 1) & ~std::size_t{7};
  if (r_last - r < kRows) {  // the strip's last rows: fewer than a block
    GramCells(task, r, r_last, k0, n, columns, column_count);
    return;
  }
  double* out = task.strip + (r - task.r_begin) * task.strip_stride;
  for (; k0 + kCellsPerBlock <= n; k0 += kCellsPerBlock) {
    v8d acc[kRows][kVectors] = {};
    for (std::size_t i = 0; i < column_count; ++i) {
      const double* column = task.values + columns[i] * n;
      v8d xk[kVectors];
      for (std::size_t v = 0; v < kVectors; ++v) xk[v] = Load(column + k0 + 8 * v);
      for (std::size_t row = 0; row < kRows; ++row) {
        v8d xr = Splat(column[r + row]);
        for (std::size_t v = 0; v < kVectors; ++v) acc[row][v] = acc[row][v] + xr * xk[v];
      }
    }
    for (std::size_t row = 0; row < kRows; ++row) {
      for (std::size_t v = 0; v < kVectors; ++v) {
        Store(out + row * task.strip_stride + k0 + 8 * v, acc[row][v]);
      }
    }
  }
  GramCells(task, r, r_last, k0, n, columns, column_count);  // the last cells of the rows
}

// Must match CosineSimilarity (row_similarity.cpp) and the distance 1 - s of
// ComputePairwiseDiversity operation for operation, where neither can fail.
void DistanceRow(double* row, const double* squared_lengths, std::size_t r, std::size_t n) {
  const double g_rr = squared_lengths[r];
  if (!(g_rr > 0)) {
    for (std::size_t k = r + 1; k < n; ++k) row[k] = 1.0;  // s = 0 against a row of zeros
    return;
  }
  for (std::size_t k = r + 1; k < n; ++k) {
    const double g_kk = squared_lengths[k];
    double s = g_kk > 0 ? row[k] / std::sqrt(g_rr * g_kk) : 0.0;
    row[k] = 1 - s;
  }
}

namespace {

// Must match ComputePairwiseDiversity's pair loop (pairwise_diversity.cpp) operation for
// operation in every lane. The pair loop of a batch over rows [r_begin, r_end).
// kEveryPairQualifies: every share of every active lane is positive and no product of two of them
// underflows, so each pair qualifies and the comparison is not needed. kUnitPrevalence: every
// prevalence is 1, and w * 1 is w exactly.
template <bool kEveryPairQualifies, bool kUnitPrevalence>
void PairLoop(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,
              std::size_t r_begin, std::size_t r_end, std::size_t n) {
  const v8d evenness = Load(batch.evenness);
  const v8d prevalence = Load(batch.prevalence);
  v8d gini_simpson = Load(batch.gini_simpson);
  v8d distance_sum = Load(batch.distance);
  v8d rao = Load(batch.rao);
  v8d composite = Load(batch.composite);
  v8l pairs;
  std::memcpy(&pairs, batch.pairs, sizeof pairs);
  const v8d zero = {};

  // Positions in batch.rows of the first row >= r_begin and >= r_end.
  const std::uint32_t* rows = batch.rows;
  std::size_t first = r_begin;
  std::size_t last = r_end;
  if (!batch.all_rows) {
    first = 0;
    while (first < batch.row_count && rows[first] < r_begin) ++first;
    last = first;
    while (last < batch.row_count && rows[last] < r_end) ++last;
  }

  for (std::size_t position = first; position < last; ++position) {
    const std::size_t r = batch.all_rows ? position : rows[position];
    const v8d p_r = Load(batch.shares + r * kBatchWidth);
    const double* dist_row = dist_strip + (r - r_begin) * strip_stride;
    auto add_pair = [&](std::size_t k) {
      const v8d d = Splat(dist_row[k]);
      const v8d product = p_r * Load(batch.shares + k * kBatchWidth);
      gini_simpson = gini_simpson + product;
      rao = rao + product * d;  // product is +0 where the pair does not qualify
      v8d w = evenness * d;
      if constexpr (!kUnitPrevalence) w = w * prevalence;
      if constexpr (kEveryPairQualifies) {
        distance_sum = distance_sum + d;
        composite = composite + w;
      } else {
        const v8l qualifies = product > zero;
        // Adding +0 leaves a sum that is never -0 unchanged, so masked-off lanes add +0.
        distance_sum = distance_sum + (qualifies ? d : zero);
        composite = composite + (qualifies ? w : zero);
        pairs = pairs - qualifies;  // a true lane is -1
      }
    };
    if (batch.all_rows) {
      for (std::size_t k = r + 1; k < n; ++k) add_pair(k);
      if constexpr (kEveryPairQualifies) pairs = pairs + static_cast<std::int64_t>(n - r - 1);
    } else {
      for (std::size_t next = position + 1; next < batch.row_count; ++next) add_pair(rows[next]);
    }
  }

  Store(batch.gini_simpson, gini_simpson);
  Store(batch.distance, distance_sum);
  Store(batch.rao, rao);
  Store(batch.composite, composite);
  std::memcpy(batch.pairs, &pairs, sizeof pairs);
}

}  // namespace

void PairBatchStrip(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,
                    std::size_t r_begin, std::size_t r_end, std::size_t n) {
  // Every share positive means every value positive, so every prevalence is 1 too.
  if (batch.every_pair_qualifies && batch.all_rows && batch.unit_prevalence) {
    PairLoop<true, true>(batch, dist_strip, strip_stride, r_begin, r_end, n);
  } else if (batch.unit_prevalence) {
    PairLoop<false, true>(batch, dist_strip, strip_stride, r_begin, r_end, n);
  } else {
    PairLoop<false, false>(batch, dist_strip, strip_stride, r_begin, r_end, n);
  }
}

}  // namespace coldiv::simd::COLDIV_SIMD_NAMESPACE
