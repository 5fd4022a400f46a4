#include "analysis/fast/strip_scheduler.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "analysis/fast/sparse_pair_loop.h"
#include "analysis/simd_kernels.h"

namespace coldiv::fast {
namespace {

std::size_t CeilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Strips of `height` rows over n rows, each cut into tasks of rows_per_task rows.
struct StripPlan {
  std::size_t n;
  std::size_t height;
  std::size_t rows_per_task;

  std::size_t count() const { return CeilDiv(n, height); }
  std::size_t begin(std::size_t s) const { return s * height; }
  std::size_t end(std::size_t s) const { return std::min(n, (s + 1) * height); }
  std::size_t tasks(std::size_t s) const { return CeilDiv(end(s) - begin(s), rows_per_task); }
  // The share of all n(n-1)/2 pairs (r, k), k > r, whose r lies in strips 0 .. s.
  double pairs_done(std::size_t s) const {
    const double rows_done = static_cast<double>(end(s));
    const double rows = static_cast<double>(n);
    const double pairs = std::max(1.0, rows * (rows - 1) / 2);
    return std::min(1.0, (rows_done * rows - rows_done * (rows_done + 1) / 2) / pairs);
  }
};

std::size_t StrideFor(std::size_t n) { return CeilDiv(n, 8) * 8; }

StripPlan PlanStrips(std::size_t n, std::size_t rows_per_task, std::size_t strip_bytes) {
  const std::size_t block = simd::GramRowBlock();
  // As many rows as the budget holds, so a strip never exceeds strip_bytes whatever the
  // thread count or n, unless a single block of rows is larger. (The default 6 MiB holds
  // about a hundred rows at n = 8000, a few blocks at n = 100,000.)
  std::size_t height = std::max(block, strip_bytes / (StrideFor(n) * sizeof(double)));
  height = std::min(height, CeilDiv(n, block) * block);
  height = height / block * block;
  return {n, height, rows_per_task};
}

// The row tasks of strip s into `strip`, then its first failure in row order, as the
// straightforward order meets it.
class StripBuilder {
 public:
  StripBuilder(const StripInnerProducts& products, const RowLengths& lengths, const StripPlan& plan)
      : products_(products), lengths_(lengths), plan_(plan), row_errors_(plan.height) {}

  void BuildTask(std::size_t s, std::size_t task, double* strip) {
    const std::size_t first = plan_.begin(s) + task * plan_.rows_per_task;
    const std::size_t last = std::min(plan_.end(s), first + plan_.rows_per_task);
    products_.BuildRows(plan_.begin(s), plan_.end(s), first, last, strip, row_errors_.data());
  }

  void RaiseFirstFailure(std::size_t s) const {
    if (!lengths_.similarity_may_fail) return;
    for (std::size_t r = plan_.begin(s); r < plan_.end(s); ++r) {
      if (row_errors_[r - plan_.begin(s)]) std::rethrow_exception(row_errors_[r - plan_.begin(s)]);
    }
  }

 private:
  const StripInnerProducts& products_;
  const RowLengths& lengths_;
  const StripPlan& plan_;
  std::vector<std::exception_ptr> row_errors_;  // of the strip being built, by row
};

std::size_t PairTaskCount(ColumnLayout& layout) {
  return layout.batches().size() + layout.sparse().size();
}

// Pair task `task` of the layout (a dense batch, then the sparse columns) over the rows
// [r_begin, r_end) of the strip.
void RunPairTask(ColumnLayout& layout, std::size_t task, const double* strip, std::size_t stride,
                 std::size_t r_begin, std::size_t r_end, std::size_t n) {
  std::vector<DenseBatch>& batches = layout.batches();
  if (task < batches.size()) {
    simd::PairBatchStrip(batches[task].kernel, strip, stride, r_begin, r_end, n);
  } else {
    SparsePairLoop(layout.sparse()[task - batches.size()], r_begin, r_end, strip, stride);
  }
}

}  // namespace

void RunStrips(const DataMatrix& data, const RowLengths& lengths, ColumnLayout& layout,
               WorkerPool& pool, const AnalysisOptions& options) {
  const StripInnerProducts products(data, lengths);
  const std::size_t stride = products.stride();
  const StripPlan plan = PlanStrips(data.rows, products.rows_per_task(), options.strip_bytes);
  // Every cell that is read is written first.
  LargeDoubles buffers[2] = {LargeDoubles(plan.height * stride),
                             LargeDoubles(plan.height * stride)};
  StripBuilder builder(products, lengths, plan);
  const std::size_t pair_tasks = PairTaskCount(layout);

  pool.ParallelFor(plan.tasks(0),
                   [&](std::size_t t) { builder.BuildTask(0, t, buffers[0].data()); });
  builder.RaiseFirstFailure(0);
  for (std::size_t s = 0; s < plan.count(); ++s) {
    double* strip = buffers[s % 2].data();
    double* next_strip = buffers[(s + 1) % 2].data();
    const std::size_t next_tasks = s + 1 < plan.count() ? plan.tasks(s + 1) : 0;
    pool.ParallelFor(pair_tasks + next_tasks, [&](std::size_t t) {
      if (t < pair_tasks) {
        RunPairTask(layout, t, strip, stride, plan.begin(s), plan.end(s), data.rows);
      } else {
        builder.BuildTask(s + 1, t - pair_tasks, next_strip);
      }
    });
    if (next_tasks > 0) builder.RaiseFirstFailure(s + 1);
    if (options.progress) options.progress(s + 1, plan.count(), plan.pairs_done(s));
  }
}

bool WholeDistanceStrip::Fits(const DataMatrix& data, const AnalysisOptions& options) {
  return data.rows * StrideFor(data.rows) * sizeof(double) <= options.strip_bytes;
}

WholeDistanceStrip::WholeDistanceStrip(const DataMatrix& data, const RowLengths& lengths,
                                       WorkerPool& pool)
    : n_(data.rows), stride_(StrideFor(data.rows)) {
  const StripInnerProducts products(data, lengths);
  const StripPlan plan{n_, std::max<std::size_t>(n_, 1), products.rows_per_task()};
  distances_.resize(plan.height * stride_);
  StripBuilder builder(products, lengths, plan);
  pool.ParallelFor(plan.tasks(0),
                   [&](std::size_t t) { builder.BuildTask(0, t, distances_.data()); });
  builder.RaiseFirstFailure(0);
}

void WholeDistanceStrip::RunPairLoops(ColumnLayout& layout, WorkerPool& pool) const {
  pool.ParallelFor(PairTaskCount(layout), [&](std::size_t t) {
    RunPairTask(layout, t, distances_.data(), stride_, 0, n_, n_);
  });
}

}  // namespace coldiv::fast
