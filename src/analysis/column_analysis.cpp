#include "analysis/column_analysis.h"

#include <exception>
#include <optional>

#include "analysis/column_shares.h"
#include "analysis/fast/column_layout.h"
#include "analysis/fast/column_stages.h"
#include "analysis/fast/strip_inner_products.h"
#include "analysis/fast/strip_scheduler.h"
#include "analysis/gini.h"
#include "analysis/pairwise_diversity.h"
#include "analysis/row_similarity.h"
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

void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options) {
  std::optional<WorkerPool> own_pool;
  WorkerPool& pool = options.pool != nullptr ? *options.pool : own_pool.emplace(options.threads);

  fast::ColumnLayout layout(data, pool);
  const fast::ColumnStages stages = fast::RunColumnStages(data, layout, pool);
  layout.Finish(stages.first_failing, stages.stats, pool);
  // The similarity comes before every column in the straightforward order, so its errors
  // (raised here and by RunStrips) come before any column's.
  const fast::RowLengths lengths = fast::ComputeRowLengths(data);
  if (!layout.empty() || lengths.similarity_may_fail) {
    fast::RunStrips(data, lengths, layout, pool, options);
  }
  for (std::size_t c = 0; c < data.columns; ++c) {
    if (c == stages.first_failing) std::rethrow_exception(stages.error);
    ColumnStatistics stats = stages.stats[c];
    FinishPairwiseDiversity(layout.SumsOf(c), data.rows, c, stats);
    sink(c, stats);
  }
}

}  // namespace coldiv
