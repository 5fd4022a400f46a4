/*
 * Computes the statistics of every column and hands them to the sink in column order.
 * AnalyseColumnsReference does it one column after another; AnalyseColumns picks the closed form
 * or the pairwise route, which runs the column stages, fills a layout, adds the pair sums over the
 * row distances and then finishes the columns. A column's error is kept in the stages and raised
 * in FinishColumns, once the columns before it have reached the sink, as in the reference order.
 */
#include "analysis/column_analysis.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "analysis/closed_form/closed_form_analysis.h"
#include "analysis/column_shares.h"
#include "analysis/fast/column_layout.h"
#include "analysis/fast/column_stages.h"
#include "analysis/fast/strip_inner_products.h"
#include "analysis/fast/strip_scheduler.h"
#include "analysis/gini.h"
#include "analysis/kernels/kernels.h"
#include "analysis/pairwise_diversity.h"
#include "analysis/row_similarity.h"
#include "common/worker_pool.h"

namespace coldiv {

// The similarity is computed before any column, so its errors leave the sink uncalled. A column
// that throws does so after all earlier ones were delivered.
void AnalyseColumnsReference(const DataMatrix& data, const ColumnSink& sink,
                             OnUndefined on_undefined) {
  const std::size_t n = data.rows;
  RowSimilarityResult similarity = ComputeRowSimilarity(data);
  ShareMatrix shares(data.columns, n);
  for (std::size_t c = 0; c < data.columns; ++c) {
    ColumnStatistics stats;
    ComputeColumnShares(data, c, shares, stats, on_undefined);
    ComputeGini(data, c, stats, on_undefined);
    ComputePairwiseDiversity(shares, similarity.similarity, c, n, stats, on_undefined);
    sink(c, stats);
  }
}

namespace {

// Columns per group when the distances fit one strip: the per-column state then stays at
// this many columns' worth, however wide the data.
constexpr std::size_t kColumnGroup = 4096;

// Finishes columns [layout.c_begin(), stages.first_failing) in order and hands them to the
// sink, then raises the first failing column's error if it lies in the layout's range.
void FinishColumns(const fast::ColumnLayout& layout, const fast::ColumnStages& stages,
                   std::size_t n, const ColumnSink& sink, OnUndefined on_undefined) {
  for (std::size_t c = layout.c_begin(); c < layout.c_end(); ++c) {
    if (c == stages.first_failing) std::rethrow_exception(stages.error);
    // The stages' stats count from the layout's first column: in a group that starts at 4096,
    // column 4100 is entry 4.
    ColumnStatistics stats = stages.stats[c - layout.c_begin()];
    FinishPairwiseDiversity(layout.SumsOf(c), n, c, stats, on_undefined);
    sink(c, stats);
  }
}

}  // namespace

const char* AnalysisMethodName(AnalysisMethod method) {
  return method == AnalysisMethod::kClosedForm ? "closed-form" : "pairwise";
}

// Leaves `method` untouched when no name matches; the match is exact, case included.
bool AnalysisMethodFromName(const std::string& name, AnalysisMethod& method) {
  for (AnalysisMethod known : {AnalysisMethod::kPairwise, AnalysisMethod::kClosedForm}) {
    if (name == AnalysisMethodName(known)) {
      method = known;
      return true;
    }
  }
  return false;
}

void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options) {
  if (options.method == AnalysisMethod::kClosedForm) {
    closed_form::AnalyseColumns(data, sink, options);
    return;
  }
  std::optional<WorkerPool> own_pool;
  // Threads are created here just when the caller gave no pool; own_pool then keeps them until the
  // function returns.
  WorkerPool& pool = options.pool != nullptr ? *options.pool : own_pool.emplace(options.threads);
  // The similarity comes before every column in the straightforward order, so its errors
  // (raised here and where the distances are built) come before any column's.
  const fast::RowLengths lengths = fast::ComputeRowLengths(data);

  if (fast::WholeDistanceStrip::Fits(data, options)) {
    const fast::WholeDistanceStrip distances(data, lengths, pool);
    // Rounded up: 10000 columns make 3 groups, of 4096, 4096 and 1808. The distances are built
    // once and serve all of them.
    const std::size_t groups = (data.columns + kColumnGroup - 1) / kColumnGroup;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t c_begin = g * kColumnGroup;
      fast::ColumnLayout layout(data, c_begin, std::min(data.columns, c_begin + kColumnGroup),
                                pool);
      const fast::ColumnStages stages =
          fast::RunColumnStages(data, layout, pool, options.on_undefined);
      layout.Finish(stages.first_failing, stages.stats, pool);
      distances.RunPairLoops(layout, pool);
      // Needs the pair sums, so it follows RunPairLoops. A failing column throws from here, which
      // ends the run before this group's progress call and any later group.
      FinishColumns(layout, stages, data.rows, sink, options.on_undefined);
      if (options.progress) {
        options.progress(g + 1, groups, static_cast<double>(g + 1) / static_cast<double>(groups));
      }
    }
    return;
  }

  fast::ColumnLayout layout(data, 0, data.columns, pool);
  const fast::ColumnStages stages = fast::RunColumnStages(data, layout, pool, options.on_undefined);
  layout.Finish(stages.first_failing, stages.stats, pool);
  // Even with no column laid out, the strips run if the similarity may fail, so that its error is
  // still raised, and before any column's error from FinishColumns.
  if (!layout.empty() || lengths.similarity_may_fail) {
    fast::RunStrips(data, lengths, layout, pool, options);
  }
  FinishColumns(layout, stages, data.rows, sink, options.on_undefined);
}

}  // namespace coldiv

namespace coldiv {

const char* VectorKernelName() { return simd::KernelName(); }

std::string VectorKernelRequestProblem() { return simd::KernelRequestProblem(); }

}  // namespace coldiv
