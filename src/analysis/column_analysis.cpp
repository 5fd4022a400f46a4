#include "analysis/column_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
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
    std::vector<ColumnStage> stages(columns_);
    ShareMatrix shares(columns_, n_);
    // Columns after a failed one are never written, so they are skipped once a failure is
    // known. Tasks start in column order, so every column before the first failing one is
    // still analysed, whatever the threads do.
    std::atomic<std::size_t> first_failing{columns_};
    pool_.ParallelFor(columns_, [&](std::size_t c) {
      if (c > first_failing.load(std::memory_order_relaxed)) return;
      try {
        ComputeColumnShares(data_, c, shares, stages[c].stats);
        ComputeGiniSorted(data_, c, stages[c].stats);
      } catch (...) {
        stages[c].error = std::current_exception();
        std::size_t known = first_failing.load();
        while (c < known && !first_failing.compare_exchange_weak(known, c)) {
        }
      }
    });

    ComputeSquaredLengths();
    PlanPairLoops(shares, stages, first_failing.load());
    shares = ShareMatrix();  // the batches and sparse columns hold what is still needed
    if (!sparse_.empty() || !batches_.empty() || overflow_possible_) RunStrips();

    for (std::size_t c = 0; c < columns_; ++c) {
      if (c == first_failing.load()) std::rethrow_exception(stages[c].error);
      FinishPairwiseDiversity(SumsOf(c), n_, c, stages[c].stats);
      sink(c, stages[c].stats);
    }
  }

 private:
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
    for (std::size_t r = 0; r < n_; ++r) {
      if (!std::isfinite(squared_lengths_[r])) ThrowRowSimilarityOverflow(r, r);
      largest = std::max(largest, squared_lengths_[r]);
    }
    // |g[r][k]| <= sqrt(g_rr g_kk) up to rounding, so when even the largest squared length
    // squared is finite, no inner product or product of two lengths can overflow.
    overflow_possible_ = !std::isfinite(largest * largest);
  }

  // Sorts the columns that need the pair loop into sparse columns and batches of dense ones,
  // and lays out their shares; columns and batches are prepared in parallel.
  void PlanPairLoops(const ShareMatrix& shares, const std::vector<ColumnStage>& stages,
                     std::size_t column_count) {
    std::vector<std::size_t> positive(column_count, 0);
    pool_.ParallelFor(column_count, [&](std::size_t c) {
      for (double share : shares.column(c)) positive[c] += share > 0;
    });
    std::vector<std::size_t> dense_columns;
    column_slot_.assign(columns_, {});
    for (std::size_t c = 0; c < column_count; ++c) {
      if (static_cast<double>(positive[c]) <= kSparseColumnShare * static_cast<double>(n_)) {
        column_slot_[c] = {false, sparse_.size(), 0};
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
        column_slot_[dense_columns[first + lane]] = {true, batches_.size() - 1, lane};
      }
    }

    pool_.ParallelFor(sparse_.size() + batches_.size(), [&](std::size_t task) {
      if (task < sparse_.size()) {
        SparseColumn& column = sparse_[task];
        std::span<const double> p = shares.column(column.c);
        column.rows.reserve(positive[column.c]);
        column.shares.reserve(positive[column.c]);
        double smallest = 1;
        for (std::size_t r = 0; r < n_; ++r) {
          if (p[r] > 0) {
            column.rows.push_back(static_cast<std::uint32_t>(r));
            column.shares.push_back(p[r]);
            smallest = std::min(smallest, p[r]);
          }
        }
        column.every_pair_qualifies = smallest * smallest > 0;
        column.evenness = 1 - stages[column.c].stats.Gini;
        column.prevalence = stages[column.c].stats.Prevalence;
      } else {
        PlanBatch(batches_[task - sparse_.size()], shares, stages);
      }
    });
  }

  void PlanBatch(DenseBatch& batch, const ShareMatrix& shares,
                 const std::vector<ColumnStage>& stages) const {
    simd::PairBatch& kernel = batch.kernel;
    batch.shares.assign(n_ * kBatchWidth, 0.0);
    std::vector<char> any_positive(n_, 0);
    kernel.every_pair_qualifies = true;
    kernel.unit_prevalence = true;
    for (std::size_t lane = 0; lane < batch.columns.size(); ++lane) {
      const std::size_t c = batch.columns[lane];
      std::span<const double> p = shares.column(c);
      double smallest = p[0];
      for (std::size_t r = 0; r < n_; ++r) {
        batch.shares[r * kBatchWidth + lane] = p[r];
        any_positive[r] |= p[r] > 0;
        smallest = std::min(smallest, p[r]);
      }
      kernel.evenness[lane] = 1 - stages[c].stats.Gini;
      kernel.prevalence[lane] = stages[c].stats.Prevalence;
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

  PairSums SumsOf(std::size_t c) const {
    const Slot& slot = column_slot_[c];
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
    stride_ = CeilDiv(n_, 32) * 32 + 64;
    if (density < kSparseGramDensity) {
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
    } else {
      padded_.assign(columns_ * stride_, 0.0);
      for (std::size_t c = 0; c < columns_; ++c) {
        std::span<const double> column = data_.column(c);
        std::copy(column.begin(), column.end(),
                  padded_.begin() + static_cast<std::ptrdiff_t>(c * stride_));
      }
    }
  }

  void RunStrips() {
    PrepareInnerProducts();
    const std::size_t block = simd::GramRowBlock();
    std::size_t height = options_.strip_bytes / (stride_ * sizeof(double));
    // Enough rows that every thread gets several blocks of the strip's inner products.
    const std::size_t min_height = options_.strip_bytes > 0 ? block * 4 * pool_.threads() : 0;
    height = std::max({block, min_height, height});
    height = std::min(height, CeilDiv(n_, block) * block);
    height = height / block * block;
    LargeDoubles strip((height + block) * stride_);  // every cell is written before it is read
    std::vector<std::exception_ptr> row_errors(height);
    const std::size_t strips = CeilDiv(n_, height);

    for (std::size_t s = 0; s < strips; ++s) {
      const std::size_t r_begin = s * height;
      const std::size_t r_end = std::min(n_, r_begin + height);
      InnerProducts(r_begin, r_end, strip.data());
      Distances(r_begin, r_end, strip.data(), row_errors);
      PairLoops(r_begin, r_end, strip.data());
      if (options_.progress) {
        // Pairs (r, k), k > r, with r below r_end, over all n(n-1)/2.
        const double rows_done = static_cast<double>(r_end);
        const double n = static_cast<double>(n_);
        const double pairs_done = (rows_done * n - rows_done * (rows_done + 1) / 2) /
                                  std::max(1.0, n * (n - 1) / 2);
        options_.progress(s + 1, strips, std::min(1.0, pairs_done));
      }
    }
  }

  void InnerProducts(std::size_t r_begin, std::size_t r_end, double* strip) {
    if (sparse_gram_) {
      pool_.ParallelFor(CeilDiv(r_end - r_begin, kRowsPerTask), [&](std::size_t task) {
        const std::size_t first = r_begin + task * kRowsPerTask;
        const std::size_t last = std::min(r_end, first + kRowsPerTask);
        for (std::size_t r = first; r < last; ++r) SparseInnerProductRow(r, r_begin, strip);
      });
      return;
    }
    const std::size_t block = simd::GramRowBlock();
    const simd::GramTask task{
        {padded_.data(), n_, stride_, columns_}, r_begin, r_end, strip, stride_};
    pool_.ParallelFor(CeilDiv(r_end - r_begin, block), [&](std::size_t index) {
      const std::size_t r = r_begin + index * block;
      // Columns where all rows of the block are zero add only zeros: skip them.
      std::vector<std::uint32_t> columns;
      columns.reserve(columns_);
      for (std::size_t c = 0; c < columns_; ++c) {
        const double* x = padded_.data() + c * stride_ + r;
        bool any = false;
        for (std::size_t i = 0; i < block; ++i) any = any || x[i] != 0;
        if (any) columns.push_back(static_cast<std::uint32_t>(c));
      }
      simd::GramRows(task, r, columns.data(), columns.size());
    });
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

  void Distances(std::size_t r_begin, std::size_t r_end, double* strip,
                 std::vector<std::exception_ptr>& row_errors) {
    pool_.ParallelFor(CeilDiv(r_end - r_begin, kRowsPerTask), [&](std::size_t task) {
      const std::size_t first = r_begin + task * kRowsPerTask;
      const std::size_t last = std::min(r_end, first + kRowsPerTask);
      for (std::size_t r = first; r < last; ++r) {
        double* row = strip + (r - r_begin) * stride_;
        if (!overflow_possible_) {
          simd::DistanceRow(row, squared_lengths_.data(), r, n_);
          continue;
        }
        row_errors[r - r_begin] = nullptr;
        try {
          for (std::size_t k = r + 1; k < n_; ++k) {
            if (!std::isfinite(row[k])) ThrowRowSimilarityOverflow(r, k);
            row[k] = 1 - CosineSimilarity(row[k], squared_lengths_[r], squared_lengths_[k], r, k);
          }
        } catch (...) {
          row_errors[r - r_begin] = std::current_exception();
        }
      }
    });
    if (!overflow_possible_) return;
    for (std::size_t r = r_begin; r < r_end; ++r) {
      if (row_errors[r - r_begin]) std::rethrow_exception(row_errors[r - r_begin]);
    }
  }

  void PairLoops(std::size_t r_begin, std::size_t r_end, const double* strip) {
    pool_.ParallelFor(batches_.size() + sparse_.size(), [&](std::size_t task) {
      if (task < batches_.size()) {
        simd::PairBatchStrip(batches_[task].kernel, strip, stride_, r_begin, r_end, n_);
      } else {
        SparsePairLoop(sparse_[task - batches_.size()], r_begin, r_end, strip);
      }
    });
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

  struct Slot {
    bool dense = false;
    std::size_t index = 0;
    std::size_t lane = 0;
  };

  const DataMatrix& data_;
  const AnalysisOptions& options_;
  WorkerPool pool_;
  const std::size_t n_;
  const std::size_t columns_;
  std::vector<double> squared_lengths_;
  bool overflow_possible_ = false;
  std::vector<SparseColumn> sparse_;
  std::vector<DenseBatch> batches_;
  std::vector<Slot> column_slot_;
  bool sparse_gram_ = false;
  std::size_t stride_ = 0;
  LargeDoubles padded_;
  NonZeros non_zeros_;
};

}  // namespace

void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options) {
  FastEngine engine(data, options);
  engine.Run(sink);
}

}  // namespace coldiv
