#include "analysis/fast/column_layout.h"

#include <algorithm>
#include <utility>

namespace coldiv::fast {
namespace {

constexpr std::size_t kBatchWidth = simd::kBatchWidth;
// A column whose positive rows are at most this share of n runs its pair loop on its own,
// over those rows only; denser columns run 8 side by side over the rows any of them holds.
constexpr double kSparseColumnShare = 0.25;

}  // namespace

ColumnLayout::ColumnLayout(const DataMatrix& data, WorkerPool& pool) : n_(data.rows) {
  const std::size_t columns = data.columns;
  std::vector<std::size_t> positive(columns, 0);
  pool.ParallelFor(columns, [&](std::size_t c) {
    for (double value : data.column(c)) positive[c] += value > 0;
  });
  slots_.assign(columns, {});
  std::vector<std::size_t> dense_columns;
  for (std::size_t c = 0; c < columns; ++c) {
    if (static_cast<double>(positive[c]) <= kSparseColumnShare * static_cast<double>(n_)) {
      slots_[c] = {false, sparse_.size(), 0};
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
      slots_[dense_columns[first + lane]] = {true, batches_.size() - 1, lane};
    }
  }
  pool.ParallelFor(batches_.size(),
                   [&](std::size_t b) { batches_[b].shares.assign(n_ * kBatchWidth, 0.0); });
}

void ColumnLayout::Place(std::size_t c, std::span<const double> shares,
                         const ColumnStatistics& stats) {
  const Slot& slot = slots_[c];
  if (slot.dense) {
    double* lane = batches_[slot.index].shares.data() + slot.lane;
    for (std::size_t r = 0; r < n_; ++r) lane[r * kBatchWidth] = shares[r];
    return;
  }
  SparseColumn& column = sparse_[slot.index];
  double smallest = 1;
  for (std::size_t r = 0; r < n_; ++r) {
    if (shares[r] > 0) {
      column.rows.push_back(static_cast<std::uint32_t>(r));
      column.shares.push_back(shares[r]);
      smallest = std::min(smallest, shares[r]);
    }
  }
  column.every_pair_qualifies = smallest * smallest > 0;
  column.evenness = 1 - stats.Gini;
  column.prevalence = stats.Prevalence;
}

void ColumnLayout::Finish(std::size_t first_failing, std::span<const ColumnStatistics> stats,
                          WorkerPool& pool) {
  std::erase_if(sparse_, [&](const SparseColumn& column) { return column.c >= first_failing; });
  std::erase_if(batches_,
                [&](const DenseBatch& batch) { return batch.columns.front() >= first_failing; });
  for (std::size_t i = 0; i < sparse_.size(); ++i) slots_[sparse_[i].c] = {false, i, 0};
  for (std::size_t b = 0; b < batches_.size(); ++b) {
    for (std::size_t lane = 0; lane < batches_[b].columns.size(); ++lane) {
      slots_[batches_[b].columns[lane]] = {true, b, lane};
    }
  }
  pool.ParallelFor(batches_.size(), [&](std::size_t b) { FinishBatch(batches_[b], stats); });
}

void ColumnLayout::FinishBatch(DenseBatch& batch, std::span<const ColumnStatistics> stats) const {
  simd::PairBatch& kernel = batch.kernel;
  kernel.every_pair_qualifies = true;
  kernel.unit_prevalence = true;
  std::vector<char> any_positive(n_, 0);
  for (std::size_t lane = 0; lane < batch.columns.size(); ++lane) {
    const ColumnStatistics& column = stats[batch.columns[lane]];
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
  for (std::size_t r = 0; r < n_; ++r) {
    if (any_positive[r]) batch.rows.push_back(static_cast<std::uint32_t>(r));
  }
  kernel.shares = batch.shares.data();
  kernel.rows = batch.rows.data();
  kernel.row_count = batch.rows.size();
  kernel.all_rows = batch.rows.size() == n_;
}

PairSums ColumnLayout::SumsOf(std::size_t c) const {
  const Slot& slot = slots_[c];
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
