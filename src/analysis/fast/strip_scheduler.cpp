#include "analysis/fast/strip_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/fast/sparse_pair_loop.h"
#include "analysis/kernels/kernels.h"
#include "common/sizes.h"

namespace coldiv::fast {
namespace {

// Strips over n rows, each cut into tasks of rows_per_task rows, `ring` of them in memory at
// a time. Packed, a strip's rows hold only the cells from its first row's vector of 8 on
// (base), since row r needs only its cells k > r, and a later strip, whose rows are shorter,
// takes more of them in the same buffer: every strip then holds about as many cells, and the
// inner products read the matrix once for more rows (the whole run reads it two thirds as
// often). That pays where the matrix is far larger than the cache and is read from memory at
// every strip: 100,000 x 100 in 0.93x the time on an AMD Zen 5. Elsewhere the strips keep
// one height and whole rows: sparse 8000 x 200 took 1.04x the time packed.
struct StripPlan {
  std::size_t n = 0;
  std::size_t rows_per_task = 1;
  std::size_t ring = 3;
  std::vector<std::size_t> starts{0};  // strip s holds rows [starts[s], starts[s + 1])
  std::size_t buffer_doubles = 0;      // the largest strip's cells
  std::size_t most_rows = 0;           // the tallest strip's rows
  bool packed = false;

  std::size_t count() const { return starts.size() - 1; }
  std::size_t begin(std::size_t s) const { return starts[s]; }
  std::size_t end(std::size_t s) const { return starts[s + 1]; }
  std::size_t tasks(std::size_t s) const { return CeilDiv(end(s) - begin(s), rows_per_task); }
  // The first cell of a strip whose first row is `first`, and its cells per row.
  std::size_t BaseOf(std::size_t first) const { return packed ? first / 8 * 8 : 0; }
  std::size_t base(std::size_t s) const { return BaseOf(begin(s)); }
  std::size_t stride(std::size_t s) const { return StripStride(n - base(s)); }
  // Where cell 0 of the strip's first row would stand were its rows whole: cell k of row r is
  // at origin + (r - begin(s)) * stride(s) + k, as the kernels address the strip. Only cells
  // from base(s) on are addressed, and they all lie in the buffer.
  double* origin(double* buffer, std::size_t s) const { return buffer - base(s); }
  // The share of all n(n-1)/2 pairs (r, k), k > r, whose r lies in strips 0 .. s.
  double pairs_done(std::size_t s) const {
    const double rows_done = static_cast<double>(end(s));
    const double rows = static_cast<double>(n);
    const double pairs = std::max(1.0, rows * (rows - 1) / 2);
    return std::min(1.0, (rows_done * rows - rows_done * (rows_done + 1) / 2) / pairs);
  }

  // Strips of whole blocks of rows, each as tall as budget_bytes holds at its rows' length (at
  // least one block).
  void Cut(std::size_t block, std::size_t budget_bytes) {
    starts.assign(1, 0);
    buffer_doubles = 0;
    most_rows = 0;
    while (starts.back() < n) {
      const std::size_t first = starts.back();
      const std::size_t cells = StripStride(n - BaseOf(first));
      std::size_t height = std::max(block, budget_bytes / (cells * sizeof(double))) / block * block;
      height = std::min(height, CeilDiv(n - first, block) * block);
      starts.push_back(std::min(n, first + height));
      buffer_doubles = std::max(buffer_doubles, height * cells);
      most_rows = std::max(most_rows, height);
    }
  }
};

// The fewest rows a strip of a large matrix holds, and the budget of its two strips in
// memory (see PlanStrips).
constexpr std::size_t kTallStripRows = 24;
constexpr std::size_t kTallStripBytes = std::size_t{15} << 20;

StripPlan PlanStrips(std::size_t n, std::size_t columns, std::size_t rows_per_task,
                     std::size_t strip_bytes) {
  const std::size_t block = simd::Kernels().GramRowBlock();
  const std::size_t row_bytes = StripStride(n) * sizeof(double);
  // As many rows as the budget holds, so a strip never exceeds strip_bytes whatever the
  // thread count or n, unless a single block of rows is larger. (The default 6 MiB holds
  // about a hundred rows at n = 8000, a few blocks at n = 100,000.)
  const std::size_t height = std::max(block, strip_bytes / row_bytes);
  StripPlan plan;
  plan.n = n;
  plan.rows_per_task = rows_per_task;
  std::size_t budget_bytes = strip_bytes;
  // The inner products read the whole matrix once per strip; when it is too large to stay
  // in cache, a strip of a few rows makes them wait on memory (100,000 x 100: 132 s with
  // strips of 4 rows, 104 s with 12, 100 s with 16). Such strips go two at a time instead of
  // three, each half as tall again in the same memory: the pair loops of so large a matrix
  // take longer than building a strip, so one strip built ahead keeps both threads busy. Two
  // take at most half as much memory as the matrix itself, and at most 30 MiB, which keeps
  // the whole run within twice the matrix and 64 MB.
  const std::size_t tall = std::min(kTallStripRows, kTallStripBytes / row_bytes);
  // Their rows are packed (see StripPlan).
  if (height < tall && 4 * tall * row_bytes <= n * columns * sizeof(double)) {
    budget_bytes = tall / block * block * row_bytes;
    plan.ring = 2;
    plan.packed = true;
  }
  plan.Cut(block, budget_bytes);
  return plan;
}

// Builds strips in one strip buffer: its row tasks, then its first failure in row order.
class StripBuilder {
 public:
  StripBuilder(const StripInnerProducts& products, const RowLengths& lengths, const StripPlan& plan)
      : products_(products), lengths_(lengths), plan_(plan), row_errors_(plan.most_rows) {}

  void BuildTask(std::size_t s, std::size_t task, double* buffer) {
    const std::size_t first = plan_.begin(s) + task * plan_.rows_per_task;
    const std::size_t last = std::min(plan_.end(s), first + plan_.rows_per_task);
    products_.BuildRows(plan_.begin(s), plan_.end(s), first, last, plan_.origin(buffer, s),
                        plan_.stride(s), row_errors_.data());
  }

  // The first failure of strip s in row order, as the straightforward order meets it;
  // null when it has none.
  std::exception_ptr FirstFailure(std::size_t s) const {
    if (!lengths_.similarity_may_fail) return nullptr;
    for (std::size_t r = plan_.begin(s); r < plan_.end(s); ++r) {
      if (row_errors_[r - plan_.begin(s)]) return row_errors_[r - plan_.begin(s)];
    }
    return nullptr;
  }

 private:
  const StripInnerProducts& products_;
  const RowLengths& lengths_;
  const StripPlan& plan_;
  std::vector<std::exception_ptr> row_errors_;  // of the strip being built, by row
};

// The pair tasks: the dense batches (two by two when the layout says so), then the sparse
// columns in the layout's groups.
std::size_t DenseTaskCount(ColumnLayout& layout) {
  const std::size_t batches = layout.batches().size();
  return layout.batches_in_twos() ? (batches + 1) / 2 : batches;
}

std::size_t PairTaskCount(ColumnLayout& layout) {
  return DenseTaskCount(layout) + layout.sparse_groups();
}

// Pair task `task` of the layout over the rows [r_begin, r_end) of the strip.
void RunPairTask(ColumnLayout& layout, std::size_t task, const double* strip, std::size_t stride,
                 std::size_t r_begin, std::size_t r_end, std::size_t n) {
  std::vector<DenseBatch>& batches = layout.batches();
  const std::size_t dense_tasks = DenseTaskCount(layout);
  if (task < dense_tasks) {
    if (!layout.batches_in_twos()) {
      simd::Kernels().PairBatchStrip(batches[task].kernel, strip, stride, r_begin, r_end, n);
    } else if (2 * task + 1 < batches.size()) {
      simd::Kernels().PairBatchesStrip(batches[2 * task].kernel, batches[2 * task + 1].kernel,
                                       strip, stride, r_begin, r_end, n);
    } else {
      simd::Kernels().PairBatchStrip(batches[2 * task].kernel, strip, stride, r_begin, r_end, n);
    }
    return;
  }
  std::span<SparseColumn> sparse = layout.sparse();
  const std::size_t group = task - dense_tasks;
  const std::size_t groups = layout.sparse_groups();
  const std::size_t first = sparse.size() * group / groups;
  const std::size_t end = sparse.size() * (group + 1) / groups;
  SparsePairLoops(sparse.subspan(first, end - first), r_begin, r_end, strip, stride);
}

// The strips in flight: a ring of plan.ring strip buffers. A strip's rows are built by row tasks
// (any order, any thread); it becomes ready when it and every strip before it are built and
// its failures, if any, have been checked in row order; each pair task (one dense batch or
// sparse column) then goes through the ready strips one after the other, in strip order, so
// every column's sums keep their order. A buffer is reused once every pair task is past its
// strip. No barrier between strips: a batch that finished a strip starts the next one while
// others are still on the previous, which keeps every thread busy with few batches.
class StripPipeline {
 public:
  StripPipeline(const StripInnerProducts& products, const RowLengths& lengths,
                const StripPlan& plan, ColumnLayout& layout, std::size_t n)
      : plan_(plan),
        layout_(layout),
        n_(n),
        ring_(std::min(plan.ring, plan.count())),
        buffers_(MakeBuffers(ring_, plan.buffer_doubles, layout)),
        builders_(ring_, StripBuilder(products, lengths, plan)),
        tasks_built_(ring_, 0),
        pair_strip_(PairTaskCount(layout), 0),
        pair_busy_(PairTaskCount(layout), 0),
        pairs_past_(plan.count(), 0) {}

  // Run by every thread of the pool; returns when all strips are through every pair task,
  // or when the run has failed.
  void Work(const std::thread::id& reporter, const AnalysisOptions& options,
            const WorkerPool& pool) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (std::this_thread::get_id() == reporter) ReportProgress(lock, options);
      // A cancelled pool stops the pipeline between tasks, as it stops its own loops.
      if (!failure_ && pool.cancelled()) failure_ = std::make_exception_ptr(WorkCancelled());
      if (failure_ || released_ == plan_.count()) {
        wake_.notify_all();
        return;
      }
      if (std::size_t p = 0; FindReadyPairTask(p)) {
        RunPairTask(lock, p);
      } else if (build_strip_ < plan_.count() && build_strip_ < released_ + ring_) {
        RunBuildTask(lock);
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::exception_ptr failure() const { return failure_; }

 private:
  // Each buffer allocated in place and left unwritten: copying one prototype into the others
  // would touch every page of them before any strip is built.
  // Dense batches stream each strip row in order and gain from huge pages; the pair loops
  // of sparse columns read scattered cells of one row, and a sparse run is short enough for
  // fresh huge pages to cost more than they give.
  static std::vector<LargeDoubles> MakeBuffers(std::size_t count, std::size_t size,
                                               ColumnLayout& layout) {
    const Paging paging = layout.batches().empty() ? Paging::kOrdinary : Paging::kHuge;
    std::vector<LargeDoubles> buffers;
    buffers.reserve(count);
    for (std::size_t b = 0; b < count; ++b) buffers.push_back(MakeLargeDoubles(size, paging));
    return buffers;
  }

  bool FindReadyPairTask(std::size_t& found) const {
    bool any = false;
    for (std::size_t p = 0; p < pair_strip_.size(); ++p) {
      if (pair_busy_[p] || pair_strip_[p] >= ready_) continue;
      if (!any || pair_strip_[p] < pair_strip_[found]) found = p;  // the one furthest behind
      any = true;
    }
    return any;
  }

  void RunPairTask(std::unique_lock<std::mutex>& lock, std::size_t p) {
    const std::size_t s = pair_strip_[p];
    pair_busy_[p] = 1;
    lock.unlock();
    Guarded(lock, [&] {
      fast::RunPairTask(layout_, p, plan_.origin(buffers_[s % ring_].data(), s), plan_.stride(s),
                        plan_.begin(s), plan_.end(s), n_);
    });
    pair_busy_[p] = 0;
    ++pair_strip_[p];
    ++pairs_past_[s];
    ReleaseDoneStrips();
    wake_.notify_all();
  }

  void RunBuildTask(std::unique_lock<std::mutex>& lock) {
    const std::size_t s = build_strip_;
    const std::size_t task = build_task_;
    if (++build_task_ == plan_.tasks(s)) {
      ++build_strip_;
      build_task_ = 0;
    }
    lock.unlock();
    Guarded(lock, [&] { builders_[s % ring_].BuildTask(s, task, buffers_[s % ring_].data()); });
    if (++tasks_built_[s % ring_] == plan_.tasks(s)) {
      // Strips become ready in order, each checked for failures in row order first.
      while (ready_ < build_strip_ && tasks_built_[ready_ % ring_] == plan_.tasks(ready_) &&
             !failure_) {
        failure_ = builders_[ready_ % ring_].FirstFailure(ready_);
        tasks_built_[ready_ % ring_] = 0;
        ++ready_;
      }
      ReleaseDoneStrips();
    }
    wake_.notify_all();
  }

  // Runs `work` without the lock, then takes the lock again; an exception becomes the run's
  // failure unless an earlier one is known.
  template <typename Work>
  void Guarded(std::unique_lock<std::mutex>& lock, Work work) {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !failure_) failure_ = error;
  }

  // A ready strip is done with once every pair task is past it (at once when there are no
  // pair loops: the strips are then built only to look for the similarity's failures).
  void ReleaseDoneStrips() {
    while (released_ < ready_ && pairs_past_[released_] == pair_strip_.size()) ++released_;
  }

  // Progress is reported from the thread that runs the sequence, strip by strip.
  void ReportProgress(std::unique_lock<std::mutex>& lock, const AnalysisOptions& options) {
    while (options.progress && reported_ < released_) {
      const std::size_t s = reported_++;
      lock.unlock();
      options.progress(s + 1, plan_.count(), plan_.pairs_done(s));
      lock.lock();
    }
  }

  const StripPlan& plan_;
  ColumnLayout& layout_;
  const std::size_t n_;
  const std::size_t ring_;
  std::vector<LargeDoubles> buffers_;   // every cell that is read is written first
  std::vector<StripBuilder> builders_;  // by ring slot, with its rows' failures

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t build_strip_ = 0;  // the next row task to hand out: strip and task
  std::size_t build_task_ = 0;
  std::vector<std::size_t> tasks_built_;  // by ring slot
  std::size_t ready_ = 0;                 // strips [0, ready_) may be read
  std::vector<std::size_t> pair_strip_;   // the next strip of each pair task
  std::vector<char> pair_busy_;
  std::vector<std::size_t> pairs_past_;  // pair tasks done with each strip
  std::size_t released_ = 0;             // strips [0, released_) are done with
  std::size_t reported_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

void RunStrips(const DataMatrix& data, const RowLengths& lengths, ColumnLayout& layout,
               WorkerPool& pool, const AnalysisOptions& options) {
  const StripInnerProducts products(data, lengths, pool);
  const StripPlan plan =
      PlanStrips(data.rows, data.columns, products.rows_per_task(), options.strip_bytes);
  StripPipeline pipeline(products, lengths, plan, layout, data.rows);
  const std::thread::id caller = std::this_thread::get_id();
  pool.ParallelFor(pool.threads(), [&](std::size_t) { pipeline.Work(caller, options, pool); });
  if (pipeline.failure()) std::rethrow_exception(pipeline.failure());
}

bool WholeDistanceStrip::Fits(const DataMatrix& data, const AnalysisOptions& options) {
  return data.rows * StripStride(data.rows) * sizeof(double) <= options.strip_bytes;
}

WholeDistanceStrip::WholeDistanceStrip(const DataMatrix& data, const RowLengths& lengths,
                                       WorkerPool& pool)
    : n_(data.rows), stride_(StripStride(data.rows)) {
  const StripInnerProducts products(data, lengths, pool);
  StripPlan plan;
  plan.n = n_;
  plan.rows_per_task = products.rows_per_task();
  plan.starts = {0, n_};
  plan.most_rows = n_;
  distances_.resize(n_ * stride_);
  StripBuilder builder(products, lengths, plan);
  pool.ParallelFor(plan.tasks(0),
                   [&](std::size_t t) { builder.BuildTask(0, t, distances_.data()); });
  if (std::exception_ptr failure = builder.FirstFailure(0)) std::rethrow_exception(failure);
}

void WholeDistanceStrip::RunPairLoops(ColumnLayout& layout, WorkerPool& pool) const {
  pool.ParallelFor(PairTaskCount(layout), [&](std::size_t t) {
    RunPairTask(layout, t, distances_.data(), stride_, 0, n_, n_);
  });
}

}  // namespace coldiv::fast
