#include "analysis/closed_form/row_route.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "analysis/closed_form/weightings.h"
#include "analysis/kernels/kernels.h"
#include "common/large_array_allocator.h"
#include "common/lent_rooms.h"
#include "common/worker_pool.h"

namespace coldiv::closed_form {
namespace {

using simd::kClosedFormLanes;

// Pairs of weightings that share each distance row while it is in the cache.
constexpr std::size_t kColumnsAlongRows = 32;

// Whole unit rows where a block of them (gathered values, hi and lo) takes at most this
// part of the unit rows' room, or at most a quarter of it where the rows are fewer than
// kSlicedRowLength times their length; longer rows go in slices of their columns. Slices
// form each later row's unit entries again for every panel, whose rows their running lanes
// limit: measured against whole rows (two cores of an AMD Zen 5, AVX-512), 1000 x 20000
// took 1.09x the time in slices, 500 x 20000 0.99x, 200 x 60000 0.84x, and 40 x 200000
// 0.70x (in an eighth of the memory).
constexpr std::size_t kWholeRowsBlockShare = 8;
constexpr std::size_t kSlicedRowLength = 32;

std::size_t RowBlockBytes(std::size_t unit_stride) {
  return 3 * kBlockRows * unit_stride * sizeof(double);
}

}  // namespace

// The upper triangle of the squared distances |u_r - u_k|^2, k > r, row r at r * stride,
// zeros at and below the diagonal and past n.
class RowDistanceMatrix {
 public:
  // The unit rows take at most 1.5 x `unit_bytes` on the way as whole rows, where a block of
  // them is small beside it, and `unit_bytes` as slices of the rows' columns otherwise.
  RowDistanceMatrix(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool,
                    std::size_t unit_bytes)
      : n_(data.rows),
        stride_(RoundUp(n_, kClosedFormLanes) + kClosedFormLanes),
        cells_(n_ * stride_, 0.0) {
    const std::size_t unit_stride = UnitStride(data.columns);
    const std::size_t block_bytes = RowBlockBytes(unit_stride);
    const bool few_long_rows = data.columns >= kSlicedRowLength * n_;
    if (block_bytes * kWholeRowsBlockShare <= unit_bytes ||
        (block_bytes * 4 <= unit_bytes && !few_long_rows)) {
      FromWholeRows(data, lengths, pool, unit_bytes, unit_stride);
    } else {
      FromSlices(data, lengths, pool, unit_bytes, unit_stride);
    }
  }

  // Row r's distances to every row k, zeros for k <= r and past n.
  const double* Row(std::size_t r) const { return cells_.data() + r * stride_; }
  double At(std::size_t r, std::size_t k) const { return cells_[r * stride_ + k]; }
  std::size_t stride() const { return stride_; }

 private:
  // Writes the distances of rows p0 + r to rows k0 + i, where k0 + i > p0 + r, from `value`.
  template <typename Value>
  void Keep(std::size_t p0, std::size_t panel_used, std::size_t k0, std::size_t others,
            const Value& value) {
    for (std::size_t r = 0; r < panel_used; ++r) {
      for (std::size_t i = 0; i < others; ++i) {
        if (k0 + i > p0 + r) cells_[(p0 + r) * stride_ + k0 + i] = value(r, i);
      }
    }
  }

  // Panels of whole unit rows, the room's worth (or a block of rows), whose distances to
  // every later row are taken while they are at hand: the later rows a block at a time,
  // gathered in rooms lent from task to task, at least two, within half as much again.
  // (Panels of three quarters of the room took 1.04x the time on 1000 x 20000.)
  void FromWholeRows(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool,
                     std::size_t unit_bytes, std::size_t unit_stride) {
    const std::size_t panel_rows = std::clamp<std::size_t>(
        unit_bytes / (2 * unit_stride * sizeof(double)) / kBlockRows * kBlockRows, kBlockRows,
        RoundUp(n_, kBlockRows));
    // No more rows than there are: a unit row of a wide table takes megabytes.
    std::vector<double> panel_hi(std::min(panel_rows, n_) * unit_stride);
    std::vector<double> panel_lo(std::min(panel_rows, n_) * unit_stride);
    std::vector<std::uint32_t> order(kBlockRows);
    std::iota(order.begin(), order.end(), 0u);
    LentRooms<std::optional<RowBlock>> blocks(
        pool.threads(), RowBlockBytes(unit_stride), unit_bytes / 2,
        [&](std::optional<RowBlock>& room) { room.emplace(data, lengths, unit_stride); });
    for (std::size_t p0 = 0; p0 < n_; p0 += panel_rows) {
      const std::size_t p1 = std::min(n_, p0 + panel_rows);
      pool.ParallelFor(CeilDiv(p1 - p0, kBlockRows), [&](std::size_t b) {
        LentRooms<std::optional<RowBlock>>::Lease lease(blocks);
        RowBlock& block = *lease.room();
        const std::size_t r0 = p0 + b * kBlockRows;
        const std::size_t rows = block.GatherUnits(r0, std::min(p1, r0 + kBlockRows));
        std::copy_n(block.UnitHi(), rows * unit_stride, panel_hi.data() + (r0 - p0) * unit_stride);
        std::copy_n(block.UnitLo(), rows * unit_stride, panel_lo.data() + (r0 - p0) * unit_stride);
      });
      // Each task: the panel's rows against a block of later rows.
      pool.ParallelFor(CeilDiv(n_ - p0, kBlockRows), [&](std::size_t b) {
        const std::size_t k0 = p0 + b * kBlockRows;
        const std::size_t k1 = std::min(n_, k0 + kBlockRows);
        std::optional<LentRooms<std::optional<RowBlock>>::Lease> lease;  // rows past the panel
        simd::CentrePair others{nullptr, nullptr};
        if (k1 <= p1) {
          others = {panel_hi.data() + (k0 - p0) * unit_stride,
                    panel_lo.data() + (k0 - p0) * unit_stride};
        } else {
          RowBlock& block = *lease.emplace(blocks).room();
          block.GatherUnits(k0, k1);
          others = {block.UnitHi(), block.UnitLo()};
        }
        const std::size_t panel_used = std::min(p1, k1) - p0;  // rows r < k for some k here
        std::vector<double> distances(panel_used * (k1 - k0));
        const simd::CentroidRows rows{panel_hi.data(), panel_lo.data(), panel_used, unit_stride,
                                      order.data(),    k1 - k0,         nullptr,    nullptr};
        simd::Kernels().RowDistances(rows, others, distances.data());
        Keep(p0, panel_used, k0, k1 - k0,
             [&](std::size_t r, std::size_t i) { return distances[r * (k1 - k0) + i]; });
      });
    }
  }

  // Rows too long for whole ones: a panel of rows against every later row, a slice of the
  // columns at a time. Each slice starts at a block's start, so each distance's lanes, kept
  // between the slices, take the blocks as from whole rows: the same bits. The running lanes
  // (8 doubles a distance) take a quarter of the room, the slices' unit rows the rest.
  void FromSlices(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool,
                  std::size_t unit_bytes, std::size_t unit_stride) {
    constexpr std::size_t kLaneBytes = kClosedFormLanes * sizeof(double);
    const std::size_t lane_bytes = unit_bytes / 4;
    const std::size_t panel_rows = std::clamp<std::size_t>(
        lane_bytes / (kLaneBytes * RoundUp(n_, kBlockRows)) / kBlockRows * kBlockRows, kBlockRows,
        RoundUp(n_, kBlockRows));
    // Each slice: every row's unit entries (hi and lo), and each task's values of a row.
    const std::size_t slice_width =
        std::max(simd::kClosedFormBlock, (unit_bytes - lane_bytes) /
                                             (sizeof(double) * (2 * n_ + pool.threads())) /
                                             simd::kClosedFormBlock * simd::kClosedFormBlock);
    // A line more than the slice between rows: rows a multiple of 4 KiB apart would all fall
    // in the same sets of the first-level cache (a slice of 1536 columns took 1.6x the time).
    // The kernels take the line's zeros like the rows' own padding: 0 added to a sum.
    const std::size_t widest = std::min(slice_width, unit_stride) + kClosedFormLanes;
    std::vector<double> slice_hi(n_ * widest);
    std::vector<double> slice_lo(n_ * widest);
    std::vector<std::uint32_t> order(kBlockRows);
    std::iota(order.begin(), order.end(), 0u);
    // A panel's lanes against each block of later rows: panel_rows x kBlockRows distances.
    const std::size_t block_lanes = std::min(panel_rows, n_) * kBlockRows * kClosedFormLanes;
    std::vector<double> lanes;
    for (std::size_t p0 = 0; p0 < n_; p0 += panel_rows) {
      const std::size_t p1 = std::min(n_, p0 + panel_rows);
      const std::size_t later_blocks = CeilDiv(n_ - p0, kBlockRows);
      lanes.assign(later_blocks * block_lanes, 0.0);
      for (std::size_t j0 = 0; j0 < unit_stride; j0 += slice_width) {
        const std::size_t slice_end = std::min(unit_stride, j0 + slice_width);
        const std::size_t held = std::min(data.columns, slice_end) - j0;  // the rest pads
        const std::size_t width = slice_end - j0 + kClosedFormLanes;
        // The unit entries of rows p0 on in this slice, `width` apart.
        pool.ParallelFor(later_blocks, [&](std::size_t b) {
          const std::size_t r0 = p0 + b * kBlockRows;
          const std::size_t r1 = std::min(n_, r0 + kBlockRows);
          double* hi = slice_hi.data() + (r0 - p0) * width;
          double* lo = slice_lo.data() + (r0 - p0) * width;
          for (std::size_t c = j0; c < j0 + held; ++c) {
            const double* x = data.values.data() + c * n_ + r0;
            for (std::size_t i = 0; i < r1 - r0; ++i) hi[i * width + c - j0] = x[i];
          }
          std::vector<double> values(held);
          for (std::size_t i = 0; i < r1 - r0; ++i) {
            double* row_hi = hi + i * width;
            double* row_lo = lo + i * width;
            const DoubleDouble length = lengths.length[r0 + i];
            std::fill(row_hi + held, row_hi + width, 0.0);
            std::fill(row_lo + held, row_lo + width, 0.0);
            if (length.hi == 0) {  // a row of zeros stays 0
              std::fill_n(row_hi, held, 0.0);
              std::fill_n(row_lo, held, 0.0);
              continue;
            }
            std::copy_n(row_hi, held, values.data());
            simd::Kernels().UnitEntries(values.data(), held, lengths.scaling[r0 + i], length.hi,
                                        length.lo, true, row_hi, row_lo);
          }
        });
        // Each task: the panel's rows against a block of later rows, over the slice.
        pool.ParallelFor(later_blocks, [&](std::size_t b) {
          const std::size_t k0 = p0 + b * kBlockRows;
          const std::size_t k1 = std::min(n_, k0 + kBlockRows);
          const std::size_t panel_used = std::min(p1, k1) - p0;
          const simd::CentroidRows rows{slice_hi.data(), slice_lo.data(), panel_used, width,
                                        order.data(),    k1 - k0,         nullptr,    nullptr};
          const simd::CentrePair others{slice_hi.data() + (k0 - p0) * width,
                                        slice_lo.data() + (k0 - p0) * width};
          simd::Kernels().AddRowDistanceLanes(rows, others, lanes.data() + b * block_lanes);
        });
      }
      pool.ParallelFor(later_blocks, [&](std::size_t b) {
        const std::size_t k0 = p0 + b * kBlockRows;
        const std::size_t k1 = std::min(n_, k0 + kBlockRows);
        const double* block = lanes.data() + b * block_lanes;
        Keep(p0, std::min(p1, k1) - p0, k0, k1 - k0, [&](std::size_t r, std::size_t i) {
          double l[kClosedFormLanes];
          std::copy_n(block + (r * (k1 - k0) + i) * kClosedFormLanes, kClosedFormLanes, l);
          return simd::MeetLanes(l);
        });
      });
    }
  }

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
