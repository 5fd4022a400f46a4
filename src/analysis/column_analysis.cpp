#include "analysis/column_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "analysis/column_shares.h"
#include "analysis/gini.h"
#include "analysis/pairwise_diversity.h"
#include "analysis/row_similarity.h"
#include "analysis/simd_kernels.h"
#include "common/worker_pool.h"

namespace coldiv {

void AnalyseColumnsReference(const DataMatrix& data, const ColumnSink& sink) {
  const std::size_t n = data.rows;
  RowSimilarityResult similarity = ComputeRowSimilarity(data);
  ShareMatrix shares(data.columns, n);
  for (std::size_t c = 0; c < data.columns; ++c) {
    ColumnStatistics stats;
    ComputeColumnShares(data, c, shares, stats);
    ComputeGini(data, c, stats);
    ComputePairwiseDiversity(shares, similarity.similarity, c, n, stats);
    sink(c, stats);
  }
}

namespace {

constexpr std::size_t kBatchWidth = simd::kBatchWidth;
// Below this share of non-zero entries the inner products are summed over non-zeros only.
constexpr double kSparseGramDensity = 0.3;
// A column whose positive rows are at most this share of n runs its pair loop on its own,
// over those rows only; denser columns run 8 side by side over the rows any of them holds.
constexpr double kSparseColumnShare = 0.25;
// Rows per task when work is split row by row.
constexpr std::size_t kRowsPerTask = 16;

std::size_t CeilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Shares, entropy and Gini of one column, or the error that stops the run there.
struct ColumnStage {
  ColumnStatistics stats;
  std::exception_ptr error;
};

// A column whose pair loop runs over its positive rows only.
struct SparseColumn {
  std::size_t c = 0;
  std::vector<std::uint32_t> rows;  // rows with a positive share, ascending
  std::vector<double> shares;       // their shares
  double evenness = 0;
  double prevalence = 0;
  // No product of two of its shares underflows, so every pair of its rows qualifies.
  bool every_pair_qualifies = false;
  PairSums sums;
};

// Up to 8 columns whose pair loops run side by side.
struct DenseBatch {
  std::vector<std::size_t> columns;
  LargeDoubles shares;              // n x 8, interleaved by row
  std::vector<std::uint32_t> rows;  // rows where some column of the batch has a positive share
  simd::PairBatch kernel{};
};

// The data matrix's non-zero entries, column by column, rows ascending.
struct NonZeros {
  std::vector<std::size_t> start;  // column c's entries are [start[c], start[c + 1])
  std::vector<std::uint32_t> rows;
  std::vector<double> values;
};

class FastEngine {
 public:
  FastEngine(const DataMatrix& data, const AnalysisOptions& options)
      : data_(data),
        options_(options),
        pool_(options.threads),
        n_(data.rows),
        columns_(data.columns) {}

  void Run(const ColumnSink& sink) {
    PlanLayout();
    const std::size_t first_failing = ColumnStages();
    FinishPlan(first_failing);
    ComputeSquaredLengths();
    if (!sparse_.empty() || !batches_.empty() || similarity_may_fail_) RunStrips();

    for (std::size_t c = 0; c < columns_; ++c) {
      if (c == first_failing) std::rethrow_exception(stages_[c].error);
      FinishPairwiseDiversity(SumsOf(c), n_, c, stages_[c].stats);
      sink(c, stages_[c].stats);
    }
  }

 private:
  struct Slot {
    bool dense = false;
    std::size_t index = 0;
    std::size_t lane = 0;
  };

  // Decides, before any share exists, which columns run their pair loop alone over their
  // positive rows (sparse) and which run 8 side by side (dense). A share is positive exactly
  // when its value is, unless it underflows, so the values' signs decide; the choice only
  // affects speed, never a result.
  void PlanLayout() {
    std::vector<std::size_t> positive(columns_, 0);
    pool_.ParallelFor(columns_, [&](std::size_t c) {
      for (double value : data_.column(c)) positive[c] += value > 0;
    });
    slots_.assign(columns_, {});
    std::vector<std::size_t> dense_columns;
    for (std::size_t c = 0; c < columns_; ++c) {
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
    pool_.ParallelFor(batches_.size(),
                      [&](std::size_t b) { batches_[b].shares.assign(n_ * kBatchWidth, 0.0); });
  }

  // Shares, entropy and Gini of every column, in parallel, each column's shares going
  // straight to its place in the layout. Returns the first column whose stage failed
  // (columns_ when none did). Columns after a failed one are never written, so they are
  // skipped once a failure is known; tasks start in column order, so every column before
  // the first failing one is still analysed, whatever the threads do.
  std::size_t ColumnStages() {
    stages_.assign(columns_, {});
    std::atomic<std::size_t> first_failing{columns_};
    const std::size_t tasks = std::min(columns_, std::size_t{pool_.threads()} * 8);
    pool_.ParallelFor(tasks, [&](std::size_t task) {
      std::vector<double> shares(n_);
      for (std::size_t c = task; c < columns_; c += tasks) {
        if (c > first_failing.load(std::memory_order_relaxed)) return;
        try {
          ComputeColumnShares(data_, c, shares, stages_[c].stats);
          ComputeGiniSorted(data_, c, stages_[c].stats);
        } catch (...) {
          stages_[c].error = std::current_exception();
          std::size_t known = first_failing.load();
          while (c < known && !first_failing.compare_exchange_weak(known, c)) {
          }
          return;
        }
        Place(c, shares);
      }
    });
    return first_failing.load();
  }

  void Place(std::size_t c, const std::vector<double>& shares) {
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
    column.evenness = 1 - stages_[c].stats.Gini;
    column.prevalence = stages_[c].stats.Prevalence;
  }

  // Keeps the pair loops of the columns before the first failing one, and completes each
  // batch's description from its columns' shares and statistics.
  void FinishPlan(std::size_t first_failing) {
    std::vector<SparseColumn> sparse;
    for (SparseColumn& column : sparse_) {
      if (column.c < first_failing) sparse.push_back(std::move(column));
    }
    sparse_ = std::move(sparse);
    std::vector<DenseBatch> batches;
    for (DenseBatch& batch : batches_) {
      if (batch.columns.front() < first_failing) batches.push_back(std::move(batch));
    }
    batches_ = std::move(batches);
    for (std::size_t i = 0; i < sparse_.size(); ++i) slots_[sparse_[i].c] = {false, i, 0};
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      for (std::size_t lane = 0; lane < batches_[b].columns.size(); ++lane) {
        slots_[batches_[b].columns[lane]] = {true, b, lane};
      }
    }
    pool_.ParallelFor(batches_.size(), [&](std::size_t b) { FinishBatch(batches_[b]); });
  }

  void FinishBatch(DenseBatch& batch) const {
    simd::PairBatch& kernel = batch.kernel;
    kernel.every_pair_qualifies = true;
    kernel.unit_prevalence = true;
    std::vector<char> any_positive(n_, 0);
    for (std::size_t lane = 0; lane < batch.columns.size(); ++lane) {
      const ColumnStatistics& stats = stages_[batch.columns[lane]].stats;
      double smallest = batch.shares[lane];
      for (std::size_t r = 0; r < n_; ++r) {
        const double share = batch.shares[r * kBatchWidth + lane];
        any_positive[r] |= share > 0;
        smallest = std::min(smallest, share);
      }
      kernel.evenness[lane] = 1 - stats.Gini;
      kernel.prevalence[lane] = stats.Prevalence;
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

  // g[r][r] for every row, each summed over the columns in order; an overflow here is the
  // first error of the similarity, as in the straightforward order.
  void ComputeSquaredLengths() {
    squared_lengths_.assign(n_, 0.0);
    for (std::size_t c = 0; c < columns_; ++c) {
      std::span<const double> column = data_.column(c);
      for (std::size_t r = 0; r < n_; ++r) {
        squared_lengths_[r] = squared_lengths_[r] + column[r] * column[r];
      }
    }
    double largest = 0;
    double smallest_positive = std::numeric_limits<double>::max();
    for (std::size_t r = 0; r < n_; ++r) {
      if (!std::isfinite(squared_lengths_[r])) ThrowRowSimilarityOverflow(r, r);
      largest = std::max(largest, squared_lengths_[r]);
      if (squared_lengths_[r] > 0)
        smallest_positive = std::min(smallest_positive, squared_lengths_[r]);
    }
    // |g[r][k]| <= sqrt(g_rr g_kk) up to rounding, so when even the largest squared length
    // squared is finite, no inner product or product of two lengths can overflow; when the
    // smallest positive one squared is a normal number, no product of two positive lengths
    // underflows (to 0, a division by zero, or to a subnormal that loses the quotient's
    // precision bound). Otherwise every cell goes through the checked quotient.
    similarity_may_fail_ =
        !std::isfinite(largest * largest) ||
        !(smallest_positive * smallest_positive >= std::numeric_limits<double>::min());
  }

  PairSums SumsOf(std::size_t c) const {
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

  void PrepareInnerProducts() {
    std::size_t non_zero = 0;
    for (double value : data_.values) non_zero += value != 0;
    const double density = data_.values.empty() ? 1.0
                                                : static_cast<double>(non_zero) /
                                                      static_cast<double>(data_.values.size());
    stride_ = CeilDiv(n_, 8) * 8;
    if (density >= kSparseGramDensity) return;
    sparse_gram_ = true;
    non_zeros_.start.assign(columns_ + 1, 0);
    non_zeros_.rows.reserve(non_zero);
    non_zeros_.values.reserve(non_zero);
    for (std::size_t c = 0; c < columns_; ++c) {
      std::span<const double> column = data_.column(c);
      for (std::size_t r = 0; r < n_; ++r) {
        if (column[r] != 0) {
          non_zeros_.rows.push_back(static_cast<std::uint32_t>(r));
          non_zeros_.values.push_back(column[r]);
        }
      }
      non_zeros_.start[c + 1] = non_zeros_.rows.size();
    }
  }

  // The strips of rows, double-buffered: while the pair loops consume one strip, the inner
  // products and distances of the next are computed in the same parallel pass, so that a few
  // long pair loops (few columns) and many short row tasks keep every thread busy.
  void RunStrips() {
    PrepareInnerProducts();
    const std::size_t block = simd::GramRowBlock();
    std::size_t height = options_.strip_bytes / (stride_ * sizeof(double));
    // Enough rows that every thread gets several blocks of the strip's inner products.
    height = std::max({block, block * 4 * pool_.threads(), height});
    height = std::min(height, CeilDiv(n_, block) * block);
    height = height / block * block;
    rows_per_task_ = sparse_gram_ ? kRowsPerTask : block;
    height_ = height;
    // Every cell that is read is written first.
    LargeDoubles buffers[2] = {LargeDoubles(height * stride_), LargeDoubles(height * stride_)};
    row_errors_.assign(height, nullptr);
    const std::size_t strips = CeilDiv(n_, height);
    const std::size_t pair_tasks = batches_.size() + sparse_.size();

    pool_.ParallelFor(RowTasks(0), [&](std::size_t t) { BuildRows(0, t, buffers[0].data()); });
    CheckRowErrors(0);
    for (std::size_t s = 0; s < strips; ++s) {
      double* strip = buffers[s % 2].data();
      double* next_strip = buffers[(s + 1) % 2].data();
      const std::size_t next_tasks = s + 1 < strips ? RowTasks(s + 1) : 0;
      pool_.ParallelFor(pair_tasks + next_tasks, [&](std::size_t t) {
        if (t < pair_tasks) {
          PairLoop(t, s, strip);
        } else {
          BuildRows(s + 1, t - pair_tasks, next_strip);
        }
      });
      if (next_tasks > 0) CheckRowErrors(s + 1);
      if (options_.progress) {
        // Pairs (r, k), k > r, with r below the strip's end, over all n(n-1)/2.
        const double rows_done = static_cast<double>(std::min(n_, (s + 1) * height_));
        const double n = static_cast<double>(n_);
        const double pairs_done =
            (rows_done * n - rows_done * (rows_done + 1) / 2) / std::max(1.0, n * (n - 1) / 2);
        options_.progress(s + 1, strips, std::min(1.0, pairs_done));
      }
    }
  }

  std::size_t StripBegin(std::size_t s) const { return s * height_; }
  std::size_t StripEnd(std::size_t s) const { return std::min(n_, (s + 1) * height_); }
  std::size_t RowTasks(std::size_t s) const {
    return CeilDiv(StripEnd(s) - StripBegin(s), rows_per_task_);
  }

  // Inner products, then distances, of one task's rows of strip s.
  void BuildRows(std::size_t s, std::size_t task, double* strip) {
    const std::size_t r_begin = StripBegin(s);
    const std::size_t r_end = StripEnd(s);
    const std::size_t first = r_begin + task * rows_per_task_;
    const std::size_t last = std::min(r_end, first + rows_per_task_);
    if (sparse_gram_) {
      for (std::size_t r = first; r < last; ++r) SparseInnerProductRow(r, r_begin, strip);
    } else {
      // Columns where all rows of the block are zero add only zeros: skip them.
      std::vector<std::uint32_t> columns;
      columns.reserve(columns_);
      for (std::size_t c = 0; c < columns_; ++c) {
        const double* x = data_.values.data() + c * n_;
        bool any = false;
        for (std::size_t r = first; r < last; ++r) any = any || x[r] != 0;
        if (any) columns.push_back(static_cast<std::uint32_t>(c));
      }
      const simd::GramTask gram{data_.values.data(), n_, r_begin, r_end, strip, stride_};
      simd::GramRows(gram, first, columns.data(), columns.size());
    }
    for (std::size_t r = first; r < last; ++r) {
      double* row = strip + (r - r_begin) * stride_;
      if (!similarity_may_fail_) {
        simd::DistanceRow(row, squared_lengths_.data(), r, n_);
        continue;
      }
      row_errors_[r - r_begin] = nullptr;
      try {
        for (std::size_t k = r + 1; k < n_; ++k) {
          row[k] = 1 - CosineSimilarity(row[k], squared_lengths_[r], squared_lengths_[k], r, k);
        }
      } catch (...) {
        row_errors_[r - r_begin] = std::current_exception();
      }
    }
  }

  // The first failure of strip s in row order, as the straightforward order meets it.
  void CheckRowErrors(std::size_t s) {
    if (!similarity_may_fail_) return;
    for (std::size_t r = StripBegin(s); r < StripEnd(s); ++r) {
      if (row_errors_[r - StripBegin(s)]) std::rethrow_exception(row_errors_[r - StripBegin(s)]);
    }
  }

  void PairLoop(std::size_t task, std::size_t s, const double* strip) {
    if (task < batches_.size()) {
      simd::PairBatchStrip(batches_[task].kernel, strip, stride_, StripBegin(s), StripEnd(s), n_);
    } else {
      SparsePairLoop(sparse_[task - batches_.size()], StripBegin(s), StripEnd(s), strip);
    }
  }

  // One strip row over the non-zero entries: cell k receives x[c][r] * x[c][k] for each
  // column c (ascending) where both are non-zero; the skipped products are zeros.
  void SparseInnerProductRow(std::size_t r, std::size_t r_begin, double* strip) const {
    double* row = strip + (r - r_begin) * stride_;
    std::fill(row + r + 1, row + n_, 0.0);
    for (std::size_t c = 0; c < columns_; ++c) {
      const double x_r = data_.at(c, r);
      if (x_r == 0) continue;
      const std::uint32_t* first = non_zeros_.rows.data() + non_zeros_.start[c];
      const std::uint32_t* last = non_zeros_.rows.data() + non_zeros_.start[c + 1];
      const std::uint32_t* k = std::upper_bound(first, last, static_cast<std::uint32_t>(r));
      const double* x_k = non_zeros_.values.data() + (k - non_zeros_.rows.data());
      for (; k < last; ++k, ++x_k) row[*k] = row[*k] + x_r * *x_k;
    }
  }

  // The pair loop of one column over its positive rows: pairs with a zero share only ever
  // add +0 to the Gini-Simpson sum and never qualify, so leaving them out changes nothing.
  void SparsePairLoop(SparseColumn& column, std::size_t r_begin, std::size_t r_end,
                      const double* strip) const {
    if (column.every_pair_qualifies) {
      SparsePairLoop<true>(column, r_begin, r_end, strip);
    } else {
      SparsePairLoop<false>(column, r_begin, r_end, strip);
    }
  }

  template <bool kEveryPairQualifies>
  void SparsePairLoop(SparseColumn& column, std::size_t r_begin, std::size_t r_end,
                      const double* strip) const {
    const std::vector<std::uint32_t>& rows = column.rows;
    const double* shares = column.shares.data();
    const std::size_t count = rows.size();
    auto first = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), r_begin) -
                                          rows.begin());
    auto last =
        static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), r_end) - rows.begin());
    const double evenness = column.evenness;
    const double prevalence = column.prevalence;
    PairSums sums = column.sums;
    for (std::size_t i = first; i < last; ++i) {
      const double p_r = shares[i];
      const double* dist_row = strip + (rows[i] - r_begin) * stride_;
      for (std::size_t j = i + 1; j < count; ++j) {
        const double product = p_r * shares[j];
        sums.gini_simpson = sums.gini_simpson + product;
        if (kEveryPairQualifies || product > 0) {
          const double distance = dist_row[rows[j]];
          sums.distance = sums.distance + distance;
          sums.rao = sums.rao + product * distance;
          const double w = (evenness * distance) * prevalence;
          sums.composite = sums.composite + w;
          if (!kEveryPairQualifies) ++sums.pairs;
        }
      }
      if (kEveryPairQualifies) sums.pairs += static_cast<std::int64_t>(count - i - 1);
    }
    column.sums = sums;
  }

  const DataMatrix& data_;
  const AnalysisOptions& options_;
  WorkerPool pool_;
  const std::size_t n_;
  const std::size_t columns_;
  std::vector<ColumnStage> stages_;
  std::vector<Slot> slots_;
  std::vector<SparseColumn> sparse_;
  std::vector<DenseBatch> batches_;
  std::vector<double> squared_lengths_;
  bool similarity_may_fail_ = false;
  bool sparse_gram_ = false;
  std::size_t stride_ = 0;  // cells per strip row: n, rounded up to whole vectors
  std::size_t height_ = 0;  // rows per strip
  std::size_t rows_per_task_ = 0;
  std::vector<std::exception_ptr> row_errors_;  // of the strip being built, by row
  NonZeros non_zeros_;
};

}  // namespace

void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options) {
  FastEngine engine(data, options);
  engine.Run(sink);
}

}  // namespace coldiv
