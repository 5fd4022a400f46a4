#include "analysis/fast/strip_scheduler.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "analysis/fast/sparse_pair_loop.h"
#include "analysis/simd_kernels.h"
#include "common/huge_page_allocator.h"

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

StripPlan PlanStrips(std::size_t n, std::size_t stride, std::size_t rows_per_task,
                     std::size_t strip_bytes) {
  const std::size_t block = simd::GramRowBlock();
  // As many rows as the budget holds, so a strip never exceeds strip_bytes whatever the
  // thread count or n, unless a single block of rows is larger. (The default 6 MiB holds
  // about a hundred rows at n = 8000, a few blocks at n = 100,000.)
  std::size_t height = std::max(block, strip_bytes / (stride * sizeof(double)));
  height = std::min(height, CeilDiv(n, block) * block);
  height = height / block * block;
  return {n, height, rows_per_task};
}

}  // namespace

void RunStrips(const DataMatrix& data, const RowLengths& lengths, ColumnLayout& layout,
               WorkerPool& pool, const AnalysisOptions& options) {
  const StripInnerProducts products(data, lengths);
  const std::size_t stride = products.stride();
  const StripPlan plan =
      PlanStrips(data.rows, stride, products.rows_per_task(), options.strip_bytes);
  // Every cell that is read is written first.
  LargeDoubles buffers[2] = {LargeDoubles(plan.height * stride),
                             LargeDoubles(plan.height * stride)};
  std::vector<std::exception_ptr> row_errors(plan.height);
  std::vector<DenseBatch>& batches = layout.batches();
  std::vector<SparseColumn>& sparse = layout.sparse();
  const std::size_t pair_tasks = batches.size() + sparse.size();

  auto build_task = [&](std::size_t s, std::size_t task, double* strip) {
    const std::size_t first = plan.begin(s) + task * plan.rows_per_task;
    const std::size_t last = std::min(plan.end(s), first + plan.rows_per_task);
    products.BuildRows(plan.begin(s), plan.end(s), first, last, strip, row_errors.data());
  };
  // The first failure of strip s in row order, as the straightforward order meets it.
  auto check_row_errors = [&](std::size_t s) {
    if (!lengths.similarity_may_fail) return;
    for (std::size_t r = plan.begin(s); r < plan.end(s); ++r) {
      if (row_errors[r - plan.begin(s)]) std::rethrow_exception(row_errors[r - plan.begin(s)]);
    }
  };
  auto pair_task = [&](std::size_t task, std::size_t s, const double* strip) {
    if (task < batches.size()) {
      simd::PairBatchStrip(batches[task].kernel, strip, stride, plan.begin(s), plan.end(s),
                           data.rows);
    } else {
      SparsePairLoop(sparse[task - batches.size()], plan.begin(s), plan.end(s), strip, stride);
    }
  };

  pool.ParallelFor(plan.tasks(0), [&](std::size_t t) { build_task(0, t, buffers[0].data()); });
  check_row_errors(0);
  for (std::size_t s = 0; s < plan.count(); ++s) {
    double* strip = buffers[s % 2].data();
    double* next_strip = buffers[(s + 1) % 2].data();
    const std::size_t next_tasks = s + 1 < plan.count() ? plan.tasks(s + 1) : 0;
    pool.ParallelFor(pair_tasks + next_tasks, [&](std::size_t t) {
      if (t < pair_tasks) {
        pair_task(t, s, strip);
      } else {
        build_task(s + 1, t - pair_tasks, next_strip);
      }
    });
    if (next_tasks > 0) check_row_errors(s + 1);
    if (options.progress) options.progress(s + 1, plan.count(), plan.pairs_done(s));
  }
}

}  // namespace coldiv::fast
