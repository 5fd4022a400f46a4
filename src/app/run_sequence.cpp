#include "app/run_sequence.h"

#include <algorithm>
#include <optional>
#include <string>

#include "analysis/column_analysis.h"
#include "analysis/data_matrix.h"
#include "common/run_error.h"
#include "common/worker_pool.h"
#include "input/data_file.h"
#include "output/folder_lock.h"
#include "output/result_files.h"
#include "output/statistics_record.h"

namespace coldiv {
namespace {

void RunSteps(const std::filesystem::path& folder, const RunOptions& options) {
  const std::filesystem::path data_path = folder / kDataFileName;
  // Held until the run has checked and closed its files: a second run on this folder
  // would otherwise delete the files this one is writing.
  FolderLock folder_lock = LockRunFolder(folder);
  ResultFile results =
      PrepareResultFiles(folder / kResultsFileName, folder / kCompanionFileName, data_path);
  // Every reading or analysis error of a UTF-16 or UTF-32 file comes from reading its bytes
  // as they stand: such errors name the encoding.
  const auto noting_the_encoding = [&](auto step) {
    try {
      return step();
    } catch (const RunError& error) {
      throw WithEncodingNote(error, data_path);
    }
  };
  const std::size_t columns = noting_the_encoding([&] { return CountColumns(data_path); });
  DataFileReader data_file(data_path);
  ResultFile companion = OpenCompanionFile(folder / kCompanionFileName);
  // One set of threads for the whole run: reading, then the analysis.
  std::optional<WorkerPool> own_pool;
  WorkerPool& pool = options.pool != nullptr ? *options.pool : own_pool.emplace(options.threads);
  ReadOptions reading;
  reading.pool = &pool;
  if (options.read_block_bytes > 0) reading.block_bytes = options.read_block_bytes;
  if (options.progress) {
    reading.progress = [&](std::size_t bytes_read, std::size_t rows_read) {
      const double size = static_cast<double>(std::max<std::size_t>(1, data_file.file_size()));
      options.progress({RunProgress::Stage::kReading, bytes_read, data_file.file_size(), rows_read,
                        std::min(1.0, static_cast<double>(bytes_read) / size)});
    };
  }
  const DataMatrix matrix =
      noting_the_encoding([&] { return ReadDataMatrix(data_file, columns, reading); });

  AnalysisOptions analysis;
  analysis.pool = &pool;
  analysis.method = options.method;
  if (options.strip_bytes > 0) analysis.strip_bytes = options.strip_bytes;
  if (options.progress) {
    analysis.progress = [&](std::size_t done, std::size_t total, double pairs_done) {
      options.progress({RunProgress::Stage::kAnalysing, done, total, matrix.rows, pairs_done});
    };
  }
  ResultLines lines(results);
  try {
    AnalyseColumns(
        matrix,
        [&](std::size_t c, const ColumnStatistics& stats) {
          // Formatted whole first: nothing of the line is written when a conversion fails.
          lines.Add(FormatStatisticsRecord(stats, c));
        },
        analysis);
  } catch (const RunError& error) {
    // The finished columns' lines reach the file before the failure is told; where even
    // they do not fit, that came first and is the error told.
    lines.Flush();
    // A failure on a file of LF-ended lines is most likely due to those line ends.
    throw WithEncodingNote(WithLineFeedNote(error, data_file.line_ends()), data_path);
  } catch (...) {
    lines.Flush();
    throw;
  }
  lines.Flush();
  results.RequireInPlace();
  companion.RequireInPlace();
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

void RunSequence(const std::filesystem::path& folder, const RunOptions& options) {
  WithRunErrors([&] { RunSteps(folder, options); });
}

}  // namespace coldiv
