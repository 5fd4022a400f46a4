// The run: clear the result files, read the data file, analyse every column, write its line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "analysis/column_analysis.h"

namespace coldiv {

/// The three files of a run, side by side in one folder.
inline constexpr const char* kDataFileName = "f3.txt";
inline constexpr const char* kResultsFileName = "results2.txt";
inline constexpr const char* kCompanionFileName = "results.txt";

/// The fixed folder the front ends run in: /tmp on POSIX, C:\temp on Windows.
std::filesystem::path FixedFolder();

/// Where a run stands, for a progress display.
struct RunProgress {
  enum class Stage { kReading, kAnalysing };
  Stage stage = Stage::kReading;
  std::size_t done = 0;   // bytes read, or strips of rows analysed
  std::size_t total = 0;  // bytes in the data file, or strips in all
  std::size_t rows = 0;   // rows read so far
  double fraction = 0;    // of the stage's work done, from 0 to 1
};

class WorkerPool;

struct RunOptions {
  /// The fixed run's numbers come from the pairwise engine unless a caller asks otherwise.
  AnalysisMethod method = AnalysisMethod::kPairwise;
  /// Threads for the analysis; 0 means one per hardware thread. Results never depend on it.
  unsigned threads = 0;
  /// Threads to use instead of starting `threads` new ones, for callers that run many
  /// sequences (the fuzzer).
  WorkerPool* pool = nullptr;
  /// Bytes of the data file read at a time; 0 means the reader's default (megabytes). Small
  /// blocks put line ends across block boundaries, which the fuzzer wants.
  std::size_t read_block_bytes = 0;
  /// Bytes of the analysis's similarity strips; 0 means the analysis's default (megabytes).
  /// The fuzzer's many short runs keep theirs small, which the memory allocator reuses.
  std::size_t strip_bytes = 0;
  /// Called now and then from the thread that runs the sequence.
  std::function<void(const RunProgress&)> progress;
};

/// Performs one whole run in `folder`:
///  1. delete results.txt and results2.txt if present, create results2.txt empty;
///  2. count the columns C of f3.txt's first line;
///  3. open f3.txt again, create results.txt empty (it receives nothing);
///  4. read every line of f3.txt as a row of the data matrix;
///  5.-6. analyse every column (AnalyseColumns: shares and entropy, Gini, the row similarity
///     and the pair loop) and append each column's line, in column order;
///  7. close the results file.
/// The first error abandons the run and propagates as a RunError (running out of memory
/// included); the lines of the columns finished before it stay in results2.txt. When the
/// data file held lone line feeds, the error says that such line ends do not count.
void RunSequence(const std::filesystem::path& folder, const RunOptions& options = {});

}  // namespace coldiv
