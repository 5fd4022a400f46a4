#include "analysis/fast/column_layout.h"

#include <algorithm>
#include <utility>

#include "common/sizes.h"

namespace coldiv::fast {
namespace {

constexpr std::size_t kBatchWidth = simd::kBatchWidth;
// A column whose positive rows are at most this share of n runs its pair loop on its own,
// over those rows only; denser columns run 8 side by side over the rows any of them holds.
constexpr double kSparseColumnShare = 0.25;

}  // namespace

ColumnLayout::ColumnLayout(const DataMatrix& data, std::size_t c_begin, std::size_t c_end,
                           WorkerPool& pool)
    : n_(data.rows), c_begin_(c_begin), c_end_(c_end) {
  const std::size_t columns = c_end - c_begin;
  std::vector<std::size_t> positive(columns, 0);
  pool.ParallelFor(columns, [&](std::size_t i) {
    for (double value : data.column(c_begin + i)) positive[i] += value > 0;
  });
  slots_.assign(columns, {});
  std::vector<std::size_t> dense_columns;
  for (std::size_t c = c_begin; c < c_end; ++c) {
    if (static_cast<double>(positive[c - c_begin]) <=
        kSparseColumnShare * static_cast<double>(n_)) {
      slots_[c - c_begin] = {false, sparse_.size(), 0};
      sparse_.emplace_back().c = c;
    } else {
      dense_columns.push_back(c);
    }
  }
  for (std::size_t first = 0; first < dense_columns.size(); first += kBatchWidth) {
    DenseBatch& batch = batches_.emplace_back();
    const std::size_t width = std::min(kBatchWidth, dense_columns.size() - first);
    for (std::size_t lane = 0; lane < width; ++lane) {
      batch.columns.push_back(dense_columns[first + lane]);
      slots_[dense_columns[first + lane] - c_begin] = {true, batches_.size() - 1, lane};
    }
  }
  // One allocation: huge pages round each allocation up to 2 MiB, which per batch would
  // add up to a sizeable share of the matrix.
  const std::size_t batch_cells = n_ * kBatchWidth;
  batch_shares_.resize(batches_.size() * batch_cells);
  for (std::size_t b = 0; b < batches_.size(); ++b) {
    batches_[b].shares = batch_shares_.data() + b * batch_cells;
  }
  pool.ParallelFor(batches_.size(), [&](std::size_t b) {
    std::fill(batches_[b].shares, batches_[b].shares + batch_cells, 0.0);
  });
}

void ColumnLayout::Place(std::size_t c, std::span<const double> shares,
                         const ColumnStatistics& stats) {
  const Slot& slot = slots_[c - c_begin_];
  if (slot.dense) {
    double* lane = batches_[slot.index].shares + slot.lane;
    for (std::size_t r = 0; r < n_; ++r) lane[r * kBatchWidth] = shares[r];
    return;
  }
  SparseColumn& column = sparse_[slot.index];
  double smallest = 1;  // at most the smallest share: a bound from below is all it takes
  for (std::size_t r = 0; r < n_; ++r) {
    if (shares[r] > 0) {
      column.rows.push_back(static_cast<std::uint32_t>(r));
      column.shares.push_back(shares[r]);
      smallest = std::min(smallest, shares[r]);
    }
  }
  // Rounding is monotonic, so no product of two shares is smaller than the smallest squared.
  column.every_pair_qualifies = smallest * smallest > 0;
  column.evenness = 1 - stats.Gini;
  column.prevalence = stats.Prevalence;
}

void ColumnLayout::Finish(std::size_t first_failing, std::span<const ColumnStatistics> stats,
                          WorkerPool& pool) {
  std::erase_if(sparse_, [&](const SparseColumn& column) { return column.c >= first_failing; });
  std::erase_if(batches_,
                [&](const DenseBatch& batch) { return batch.columns.front() >= first_failing; });
  for (std::size_t i = 0; i < sparse_.size(); ++i) {
    slots_[sparse_[i].c - c_begin_] = {false, i, 0};
  }
  for (std::size_t b = 0; b < batches_.size(); ++b) {
    for (std::size_t lane = 0; lane < batches_[b].columns.size(); ++lane) {
      slots_[batches_[b].columns[lane] - c_begin_] = {true, b, lane};
    }
  }
  pool.ParallelFor(batches_.size(), [&](std::size_t b) { FinishBatch(batches_[b], stats); });
  // Two batches side by side take about 0.9x the time of one after the other, wherever
  // every thread still has a pair of them: on two threads of an AMD Zen 5, 20000 x 20 (3
  // batches) 0.93x, 20000 x 32 0.87x, 20000 x 60 0.88x, 50,000 x 100 0.93x; on fifteen, 8000
  // x 256 0.88x. Fewer pairs than threads leave threads idle (20000 x 20 on fifteen: 1.14x),
  // so the batches then go one by one.
  batches_in_twos_ = simd::Kernels().PairsBatches() &&
                     CeilDiv(batches_.size(), std::size_t{2}) >= std::size_t{pool.threads()};
  // The sparse columns go through a strip in groups, row by row: the larger a group, the more
  // of its columns read each row of distances while it is in cache, so one group a thread
  // (with two a thread, each row was read twice as often and the pair loops took 40 % more
  // time). At least two columns a group, which take their pairs side by side.
  sparse_groups_ = std::min((sparse_.size() + 1) / 2, std::size_t{pool.threads()});
}

void ColumnLayout::FinishBatch(DenseBatch& batch, std::span<const ColumnStatistics> stats) const {
  simd::PairBatch& kernel = batch.kernel;
  kernel.every_pair_qualifies = true;
  kernel.unit_prevalence = true;
  std::vector<char> any_positive(n_, 0);
  for (std::size_t lane = 0; lane < batch.columns.size(); ++lane) {
    const ColumnStatistics& column = stats[batch.columns[lane] - c_begin_];
    double smallest = batch.shares[lane];
    for (std::size_t r = 0; r < n_; ++r) {
      const double share = batch.shares[r * kBatchWidth + lane];
      any_positive[r] |= share > 0;
      smallest = std::min(smallest, share);
    }
    kernel.evenness[lane] = 1 - column.Gini;
    kernel.prevalence[lane] = column.Prevalence;
    // A lane of a column after the first failing one may hold anything: its sums are
    // never read, and it is only a flag here that makes it slower.
    if (!(smallest > 0 && smallest * smallest > 0)) kernel.every_pair_qualifies = false;
    if (kernel.prevalence[lane] != 1) kernel.unit_prevalence = false;
  }
  const auto positive_rows =
      static_cast<std::size_t>(std::count(any_positive.begin(), any_positive.end(), 1));
  kernel.all_rows = positive_rows == n_;
  if (!kernel.all_rows) {  // with every row there, the kernel needs no list
    batch.rows.reserve(positive_rows);
    for (std::size_t r = 0; r < n_; ++r) {
      if (any_positive[r]) batch.rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  kernel.shares = batch.shares;
  kernel.rows = batch.rows.data();
  kernel.row_count = kernel.all_rows ? n_ : batch.rows.size();
}

PairSums ColumnLayout::SumsOf(std::size_t c) const {
  const Slot& slot = slots_[c - c_begin_];
  if (!slot.dense) return sparse_[slot.index].sums;
  const simd::PairBatch& k = batches_[slot.index].kernel;
  PairSums sums;
  sums.gini_simpson = k.gini_simpson[slot.lane];
  sums.distance = k.distance[slot.lane];
  sums.rao = k.rao[slot.lane];
  sums.composite = k.composite[slot.lane];
  sums.pairs = k.pairs[slot.lane];
  return sums;
}

}  // namespace coldiv::fast
