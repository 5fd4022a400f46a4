#include "analysis/closed_form/row_route.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "analysis/closed_form/weightings.h"
#include "analysis/kernels/kernels.h"
#include "common/large_array_allocator.h"
#include "common/worker_pool.h"

namespace coldiv::closed_form {
namespace {

using simd::kClosedFormLanes;

// Pairs of weightings that share each distance row while it is in the cache.
constexpr std::size_t kColumnsAlongRows = 32;

}  // namespace

// The upper triangle of the squared distances |u_r - u_k|^2, k > r, row r at r * stride,
// zeros at and below the diagonal and past n.
class RowDistanceMatrix {
 public:
  // Unit rows are kept `panel_bytes` at a time (or a block of rows, or all of them, when
  // rows are long): the rows of a panel, whose distances to every later row are taken while
  // they are at hand.
  RowDistanceMatrix(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool,
                    std::size_t panel_bytes)
      : n_(data.rows),
        stride_(RoundUp(n_, kClosedFormLanes) + kClosedFormLanes),
        cells_(n_ * stride_, 0.0) {
    const std::size_t unit_stride = UnitStride(data.columns);
    const std::size_t panel_rows = std::clamp<std::size_t>(
        panel_bytes / (2 * unit_stride * sizeof(double)) / kBlockRows * kBlockRows, kBlockRows,
        RoundUp(n_, kBlockRows));
    // No more rows than there are: a unit row of a wide table takes megabytes.
    std::vector<double> panel_hi(std::min(panel_rows, n_) * unit_stride);
    std::vector<double> panel_lo(std::min(panel_rows, n_) * unit_stride);
    std::vector<std::uint32_t> order(kBlockRows);
    std::iota(order.begin(), order.end(), 0u);
    // Rows too long to gather a block of them besides the panel: each row's unit straight
    // from the columns (the same bits).
    const bool long_rows = unit_stride * sizeof(double) * kBlockRows > panel_bytes / 2;
    for (std::size_t p0 = 0; p0 < n_; p0 += panel_rows) {
      const std::size_t p1 = std::min(n_, p0 + panel_rows);
      if (long_rows) {
        std::fill(panel_hi.begin(), panel_hi.end(), 0.0);
        std::fill(panel_lo.begin(), panel_lo.end(), 0.0);
        pool.ParallelFor(p1 - p0, [&](std::size_t i) {
          UnitRowFromColumns(data, lengths, p0 + i, panel_hi.data() + i * unit_stride,
                             panel_lo.data() + i * unit_stride);
        });
      } else {
        pool.ParallelFor(CeilDiv(p1 - p0, kBlockRows), [&](std::size_t b) {
          RowBlock block(data, lengths, unit_stride);
          const std::size_t r0 = p0 + b * kBlockRows;
          const std::size_t rows = block.GatherUnits(r0, std::min(p1, r0 + kBlockRows));
          std::copy_n(block.UnitHi(), rows * unit_stride,
                      panel_hi.data() + (r0 - p0) * unit_stride);
          std::copy_n(block.UnitLo(), rows * unit_stride,
                      panel_lo.data() + (r0 - p0) * unit_stride);
        });
      }
      // Each task: the panel's rows against a block of later rows.
      pool.ParallelFor(CeilDiv(n_ - p0, kBlockRows), [&](std::size_t b) {
        const std::size_t k0 = p0 + b * kBlockRows;
        const std::size_t k1 = std::min(n_, k0 + kBlockRows);
        std::optional<RowBlock> block;  // only for rows past the panel
        simd::CentrePair others{nullptr, nullptr};
        if (k1 <= p1) {
          others = {panel_hi.data() + (k0 - p0) * unit_stride,
                    panel_lo.data() + (k0 - p0) * unit_stride};
        } else {
          block.emplace(data, lengths, unit_stride);
          block->GatherUnits(k0, k1);
          others = {block->UnitHi(), block->UnitLo()};
        }
        const std::size_t panel_used = std::min(p1, k1) - p0;  // rows r < k for some k here
        std::vector<double> distances(panel_used * (k1 - k0));
        const simd::CentroidRows rows{panel_hi.data(), panel_lo.data(), panel_used, unit_stride,
                                      order.data(),    k1 - k0,         nullptr,    nullptr};
        simd::Kernels().RowDistances(rows, others, distances.data());
        for (std::size_t r = 0; r < panel_used; ++r) {
          for (std::size_t i = 0; i < k1 - k0; ++i) {
            if (k0 + i > p0 + r) cells_[(p0 + r) * stride_ + k0 + i] = distances[r * (k1 - k0) + i];
          }
        }
      });
    }
  }

  // Row r's distances to every row k, zeros for k <= r and past n.
  const double* Row(std::size_t r) const { return cells_.data() + r * stride_; }
  double At(std::size_t r, std::size_t k) const { return cells_[r * stride_ + k]; }
  std::size_t stride() const { return stride_; }

 private:
  std::size_t n_;
  std::size_t stride_;
  LargeDoubles cells_;
};

RowRoute::RowRoute(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool,
                   std::size_t unit_bytes)
    : data_(data), lengths_(lengths), pool_(pool), unit_bytes_(unit_bytes) {}

RowRoute::~RowRoute() = default;

void RowRoute::Sums(std::size_t first, std::span<const ColumnSums> columns,
                    std::vector<DoubleDouble>& weighted, std::vector<DoubleDouble>& plain) {
  const DataMatrix& data = data_;
  WorkerPool& pool = pool_;
  const std::size_t n = data.rows;
  const std::size_t column_end = columns.size();
  weighted.assign(column_end, DoubleDouble{});
  plain.assign(column_end, DoubleDouble{});
  bool any = false;
  for (std::size_t c = 0; c < column_end; ++c) any = any || columns[c].needs_rows;
  if (!any) return;
  if (!distances_)
    distances_ = std::make_unique<RowDistanceMatrix>(data, lengths_, pool, unit_bytes_);
  const RowDistanceMatrix& distances = *distances_;
  const std::size_t padded = distances.stride();
  // Columns held by most rows go along each distance row, their absent rows weighing 0, in
  // groups that share each row while it is in the cache; the others over their own rows,
  // gathered. Either way each column's sums run in row order.
  //
  // Along the rows each column needs two weightings, its shares and its presence, which the
  // kernels take side by side; columns positive in every row have the same presence, so they
  // share it, and their shares go two at a time. Each weighting's sums are computed alike
  // whichever side it takes.
  const auto along_rows = [&](std::size_t c) {
    return columns[c].needs_rows &&
           static_cast<std::size_t>(columns[c].stats.PositiveCount) * 8 >= n;
  };
  const WeightingPairs along = PairWeightings(columns, 0, column_end, n, along_rows);
  const std::vector<Weighting>& sides = along.sides;
  std::vector<std::size_t> gathered;
  for (std::size_t c = 0; c < column_end; ++c) {
    if (columns[c].needs_rows && !along_rows(c)) gathered.push_back(c);
  }
  const std::size_t pairs = along.pairs();
  std::vector<DoubleDouble> side_sums(sides.size());
  const std::size_t groups = CeilDiv(pairs, kColumnsAlongRows);
  pool.ParallelFor(groups + gathered.size(), [&](std::size_t task) {
    if (task < groups) {
      const std::size_t first_pair = task * kColumnsAlongRows;
      const std::size_t count = std::min(pairs, first_pair + kColumnsAlongRows) - first_pair;
      // Pair i's sides' weights (0 for the rows that do not count) and whether each row
      // counts, side 0 at [2i] and side 1 at [2i + 1].
      std::vector<double> weights(2 * count * padded, 0.0);
      std::vector<char> counts_in(2 * count * padded, 0);
      for (std::size_t place = 0; place < 2 * count; ++place) {
        const Weighting& side = sides[2 * first_pair + place];
        double* side_weights = weights.data() + place * padded;
        char* side_counts = counts_in.data() + place * padded;
        if (side.kind == Weighting::Kind::kNone) continue;
        if (side.kind == Weighting::Kind::kEveryRow) {
          std::fill_n(side_weights, n, 1.0);
          std::fill_n(side_counts, n, 1);
          continue;
        }
        const std::span<const double> x = data.column(first + side.column);
        for (std::size_t r = 0; r < n; ++r) {
          if (x[r] > 0) {
            side_weights[r] = side.kind == Weighting::Kind::kShares ? x[r] * side.scaling : 1.0;
            side_counts[r] = 1;
          }
        }
      }
      std::vector<AccurateSum> sums(2 * count);
      // Each pair's rows that count, eight at a time, in row order; every row's sums are
      // added in that order. A row's sums run over its whole row of distances by the rows'
      // own positions (lane k mod 8, block k / 64), from the block that holds the first of
      // the eight: the distances before a row's own are zeros, which leave the sums as they
      // are. So the pairs in which all eight rows count take them together, each weight
      // vector loaded serving the eight rows, and every row of a side is summed alike.
      constexpr std::size_t kRows = simd::WeightedRowsOfColumns::kRows;
      static_assert(simd::WeightedRowsOfColumns::kMaxColumns >= kColumnsAlongRows);
      const std::size_t row_end = RoundUp(n, kClosedFormLanes);
      std::vector<double> block_sums[2] = {std::vector<double>(count * kRows),
                                           std::vector<double>(count * kRows)};
      std::vector<std::size_t> slot(count);  // the pair's place among those, or count
      for (std::size_t r = 0; r < n; r += kRows) {
        const std::size_t from = r - r % simd::kClosedFormBlock;
        simd::WeightedRowsOfColumns together{};
        together.count = row_end - from;
        const bool whole = r + kRows <= n;
        if (whole) {
          for (std::size_t t = 0; t < kRows; ++t) together.values[t] = distances.Row(r + t) + from;
        }
        for (std::size_t i = 0; i < count; ++i) {
          slot[i] = count;
          if (!whole) continue;
          bool all = true;
          for (std::size_t place = 2 * i; place < 2 * i + 2; ++place) {
            if (sides[2 * first_pair + place].kind == Weighting::Kind::kNone) continue;
            const char* side_counts = counts_in.data() + place * padded;
            for (std::size_t k = r; k < r + kRows; ++k) all = all && side_counts[k] != 0;
          }
          if (!all) continue;
          slot[i] = together.columns;
          together.weights[together.columns] = weights.data() + 2 * i * padded + from;
          together.indicators[together.columns] = weights.data() + (2 * i + 1) * padded + from;
          ++together.columns;
        }
        if (together.columns > 0) {
          simd::Kernels().WeightedRowSumsOfColumns(together, block_sums[0].data(),
                                                   block_sums[1].data());
        }
        for (std::size_t i = 0; i < count; ++i) {
          const double* side_weights[2] = {weights.data() + 2 * i * padded,
                                           weights.data() + (2 * i + 1) * padded};
          const char* side_counts[2] = {counts_in.data() + 2 * i * padded,
                                        counts_in.data() + (2 * i + 1) * padded};
          std::size_t present[kRows];
          std::size_t found = 0;
          const double* row_sums[2];
          double own_sums[2][kRows];
          if (slot[i] < count) {  // all eight rows, summed together above
            for (std::size_t t = 0; t < kRows; ++t) present[found++] = r + t;
            for (std::size_t side = 0; side < 2; ++side) {
              row_sums[side] = block_sums[side].data() + slot[i] * kRows;
            }
          } else {
            for (std::size_t k = r; k < std::min(n, r + kRows); ++k) {
              if (side_counts[0][k] != 0 || side_counts[1][k] != 0) present[found++] = k;
            }
            for (std::size_t t = 0; t < found; ++t) {
              simd::Kernels().WeightedRowSums(distances.Row(present[t]) + from,
                                              side_weights[0] + from, side_weights[1] + from,
                                              row_end - from, &own_sums[0][t], &own_sums[1][t]);
            }
            row_sums[0] = own_sums[0];
            row_sums[1] = own_sums[1];
          }
          // A presence weighs 1, and 1 * s is s: the plain sums' bits.
          for (std::size_t t = 0; t < found; ++t) {
            for (std::size_t side = 0; side < 2; ++side) {
              if (side_counts[side][present[t]] == 0) continue;
              sums[2 * i + side].Add(side_weights[side][present[t]] * row_sums[side][t]);
            }
          }
        }
      }
      for (std::size_t place = 0; place < 2 * count; ++place) {
        side_sums[2 * first_pair + place] = sums[place].Total();
      }
      return;
    }
    const std::size_t c = gathered[task - groups];
    const double scaling = columns[c].scaling;
    const std::span<const double> x = data.column(first + c);
    std::vector<std::uint32_t> present;
    for (std::size_t r = 0; r < n; ++r) {
      if (x[r] > 0) present.push_back(static_cast<std::uint32_t>(r));
    }
    const std::size_t m = present.size();
    AccurateSum weighted_sum;
    AccurateSum plain_sum;
    // The present rows' weights and indicators, zeros past m: row a's later rows are the
    // slices from a + 1, and what the lanes read past them weighs 0.
    const std::size_t padded_m = RoundUp(m, kClosedFormLanes) + kClosedFormLanes;
    std::vector<double> weights(padded_m, 0.0);
    std::vector<double> ones(padded_m, 0.0);
    for (std::size_t b = 0; b < m; ++b) {
      weights[b] = x[present[b]] * scaling;
      ones[b] = 1;
    }
    std::vector<double> values(padded_m, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = a + 1; b < m; ++b)
        values[b - a - 1] = distances.At(present[a], present[b]);
      double row_weighted = 0;
      double row_plain = 0;
      simd::Kernels().WeightedRowSums(values.data(), weights.data() + a + 1, ones.data() + a + 1,
                                      m - a - 1, &row_weighted, &row_plain);
      weighted_sum.Add(weights[a] * row_weighted);
      plain_sum.Add(row_plain);
    }
    weighted[c] = weighted_sum.Total() / columns[c].positive_total;
    plain[c] = plain_sum.Total() / Dd(static_cast<double>(m));
  });
  for (std::size_t c = 0; c < column_end; ++c) {
    if (!along_rows(c)) continue;
    weighted[c] = side_sums[along.shares_at[c]] / columns[c].positive_total;
    plain[c] =
        side_sums[along.presence_at[c]] / Dd(static_cast<double>(columns[c].stats.PositiveCount));
  }
}

}  // namespace coldiv::closed_form
