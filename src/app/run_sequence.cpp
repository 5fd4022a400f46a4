#include "app/run_sequence.h"

#include <new>
#include <stdexcept>

#include "analysis/column_shares.h"
#include "analysis/data_matrix.h"
#include "analysis/gini.h"
#include "analysis/pairwise_diversity.h"
#include "analysis/row_similarity.h"
#include "common/run_error.h"
#include "input/data_file.h"
#include "output/result_files.h"
#include "output/statistics_record.h"

namespace coldiv {
namespace {

void RunSteps(const std::filesystem::path& folder, DataMatrix& matrix) {
  const std::filesystem::path data_path = folder / kDataFileName;
  ResultFile results = PrepareResultFiles(folder / kResultsFileName, folder / kCompanionFileName);
  const std::size_t columns = CountColumns(data_path);
  DataFileReader data_file(data_path);
  ResultFile companion = OpenCompanionFile(folder / kCompanionFileName);
  matrix = ReadDataMatrix(data_file, columns);

  const std::size_t n = matrix.rows;
  RowSimilarityResult similarity = ComputeRowSimilarity(matrix);
  ShareMatrix shares(columns, n);
  for (std::size_t c = 0; c < columns; ++c) {
    ColumnStatistics stats;
    ComputeColumnShares(matrix, c, shares, stats);
    ComputeGini(matrix, c, stats);
    ComputePairwiseDiversity(shares, similarity.similarity, c, n, stats);
    WriteStatisticsRecord(results, stats, c);
  }
  CloseResultFiles(results);
}

}  // namespace

std::filesystem::path FixedFolder() {
#ifdef _WIN32
  return std::filesystem::path("C:\\temp");
#else
  return std::filesystem::path("/tmp");
#endif
}

void RunSequence(const std::filesystem::path& folder) {
  DataMatrix matrix;
  try {
    RunSteps(folder, matrix);
  } catch (const RunError& error) {
    if (!matrix.lines_hold_line_feeds) throw;
    throw WithLineFeedNote(error);
  } catch (const std::bad_alloc&) {
    throw RunError(ErrorKind::kOutOfMemory, "", "the data is too large for this machine's memory");
  } catch (const std::length_error&) {
    throw RunError(ErrorKind::kOutOfMemory, "", "the data is too large for this machine's memory");
  }
}

}  // namespace coldiv
