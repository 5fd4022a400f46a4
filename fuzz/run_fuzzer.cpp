// libFuzzer target over the whole path from the data file's bytes to the results lines.
//
// The input's first byte chooses how the run goes (threads, read block size) and its length
// the strip size; the rest is written as f3.txt in a private folder on a memory file system and run
// through the run sequence. The target then checks what must hold whatever the bytes are:
//  - the run either succeeds or raises a RunError of a known kind, in one line;
//  - on success results2.txt holds exactly C lines of twelve fields, each ended by CR LF,
//    and results.txt exists and is empty;
//  - results2.txt holds whole lines only, and exactly the lines the straightforward reference
//    analysis gives for the columns before its first error, which is the run's error too
//    (for larger matrices: the fast engine with another thread count and strip size);
//  - --check reads the values the run reads and says that the run stops exactly where the
//    reading stops or a column cannot be analysed.
// Any violation aborts, which libFuzzer reports with the input. Worker pools are made once
// and reused, so an execution starts no thread; the folder is removed when the process ends,
// or, after a crash, by the next run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/column_analysis.h"
#include "app/run_sequence.h"
#include "common/run_error.h"
#include "common/worker_pool.h"
#include "input/check_agreement.h"
#include "input/data_file.h"
#include "input/data_file_check.h"
#include "output/statistics_record.h"

namespace {

namespace fs = std::filesystem;

fs::path& FolderPath() {
  static fs::path folder;
  return folder;
}

void RemoveFolder() {
  std::error_code ignored;
  if (!FolderPath().empty()) fs::remove_all(FolderPath(), ignored);
}

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  RemoveFolder();
  std::abort();
}

// The folders of fuzzing processes that have ended: a crash skips every clean-up, so each
// start removes what earlier crashed runs left.
void RemoveFoldersOfEndedRuns(const fs::path& base) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "coldiv-fuzz-";
    if (!name.starts_with(kPrefix)) continue;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      fs::remove_all(entry.path(), error);
    }
  }
}

// A folder of its own, named by the process, on a memory file system where there is one.
const fs::path& Folder() {
  if (FolderPath().empty()) {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    RemoveFoldersOfEndedRuns(base);
    const fs::path folder = base / ("coldiv-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(folder, error);
    if (error) std::abort();
    FolderPath() = folder;
    std::atexit(RemoveFolder);
  }
  return FolderPath();
}

// Pools of 1, 2 and 3 threads, started once.
coldiv::WorkerPool& Pool(unsigned threads) {
  static std::array<std::unique_ptr<coldiv::WorkerPool>, 3> pools;
  std::unique_ptr<coldiv::WorkerPool>& pool = pools[threads - 1];
  if (!pool) pool = std::make_unique<coldiv::WorkerPool>(threads);
  return *pool;
}

// What the input chooses.
struct RunChoice {
  unsigned threads;         // 1 to 3
  std::size_t block_bytes;  // 16 to 2160: line ends and fields fall across blocks
  std::size_t strip_bytes;  // 4 KiB (strips of a few rows) or 64 KiB
};

// Strips of kilobytes rather than the default megabytes: the sanitizer's allocator maps every
// large array afresh, and faulting its pages in took a third of a run on a few hundred rows.
// The strip logic is the same at every size; the tests cover the default one.
constexpr std::size_t kSmallStrips = 4096;
constexpr std::size_t kLargerStrips = std::size_t{64} << 10;

// Bits 0-1: the threads (1 for 0 and 1, else 2 or 3: one thread is the cheapest run, and
// the commonest on small machines); bits 2-4: the read block, 16 << k bytes (small blocks make many
// parallel passes, so the sizes are spread rather than mostly small); bits 5-7: 16 * k more.
// The strips: small for odd lengths, larger for even ones.
RunChoice ChooseRun(std::uint8_t byte, std::size_t size) {
  const std::size_t block = (std::size_t{16} << ((byte >> 2) & 7u)) + std::size_t{16} * (byte >> 5);
  return {std::max(1u, byte & 3u), block, size % 2 == 1 ? kSmallStrips : kLargerStrips};
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Lines {
  std::string text;  // the lines, each with its CR LF
  std::size_t count = 0;
  std::optional<coldiv::RunError> error;  // the error that ended the analysis
};

template <typename Analyse>
Lines Collect(Analyse analyse) {
  Lines lines;
  try {
    analyse([&](std::size_t c, const coldiv::ColumnStatistics& stats) {
      lines.text += coldiv::FormatStatisticsRecord(stats, c);
      ++lines.count;
    });
  } catch (const coldiv::RunError& error) {
    lines.error = error;
  }
  return lines;
}

void CheckLineShape(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) Violation("a results line without CR LF");
    std::string line = text.substr(start, end - start);
    std::size_t commas = 0;
    for (char ch : line) commas += ch == ',';
    if (commas != 11) Violation("a results line without twelve fields: " + line);
    if (line.find("e") != std::string::npos && line.find("e") < line.find(',')) {
      Violation("a decimal field with an exponent: " + line);
    }
    start = end + 2;
  }
}

// Runs the run sequence on the folder's f3.txt and checks the shape of what it leaves: the
// error's kind and one-line message, whole results lines, the empty companion file.
// Returns the run's error message, if it failed, and the results file's text.
std::pair<std::optional<std::string>, std::string> RunAndCheckShape(const fs::path& folder,
                                                                    const RunChoice& choice) {
  std::optional<std::string> run_error;
  try {
    coldiv::RunOptions options;
    options.pool = &Pool(choice.threads);
    options.read_block_bytes = choice.block_bytes;
    options.strip_bytes = choice.strip_bytes;
    coldiv::RunSequence(folder, options);
  } catch (const coldiv::RunError& error) {
    run_error = error.what();
    // One line that starts with the number and words of one of the known kinds.
    const char* words = coldiv::ErrorKindText(error.kind());
    const std::string prefix =
        "error " + std::to_string(coldiv::ErrorNumber(error.kind())) + ": " + (words ? words : "");
    if (words == nullptr || !run_error->starts_with(prefix)) {
      Violation("an error of no known kind: " + *run_error);
    }
    if (run_error->find_first_of("\r\n") != std::string::npos) {
      Violation("an error message of more than one line: " + *run_error);
    }
  }
  std::string results = ReadAll(folder / "results2.txt");
  CheckLineShape(results);
  if (!run_error &&
      (!fs::exists(folder / "results.txt") || fs::file_size(folder / "results.txt") != 0)) {
    Violation("results.txt is not there and empty after a successful run");
  }
  return {run_error, std::move(results)};
}

// The run against the straightforward reference on the same matrix, where it is small enough
// for the reference's n x n matrices, or else the fast engine with other settings. Returns
// the matrix read, or nothing when reading failed.
std::optional<coldiv::DataMatrix> CheckAgainstReference(const fs::path& folder,
                                                        const std::optional<std::string>& run_error,
                                                        const std::string& results,
                                                        const RunChoice& choice) {
  std::optional<coldiv::DataMatrix> matrix;
  coldiv::LineEndNotes line_ends;
  try {
    const std::size_t columns = coldiv::CountColumns(folder / "f3.txt");
    coldiv::DataFileReader file(folder / "f3.txt");
    coldiv::ReadOptions reading;
    reading.pool = &Pool(1);
    matrix = coldiv::ReadDataMatrix(file, columns, reading);
    line_ends = file.line_ends();
  } catch (const coldiv::RunError& reading_error) {
    // The run names a UTF-16 or UTF-32 file's encoding in any error it meets.
    const coldiv::RunError error = coldiv::WithEncodingNote(reading_error, folder / "f3.txt");
    if (run_error != std::string(error.what())) {
      Violation("reading alone failed otherwise than the run: " + std::string(error.what()) +
                " / " + run_error.value_or("none"));
    }
    if (!results.empty()) Violation("lines written although reading failed");
    return std::nullopt;
  }
  // The straightforward reference costs n^2 (C + 2) with its n x n matrices: it checks the
  // small matrices, where most faults show. The larger ones are checked against the fast
  // engine with another thread count and strip size than the run's, which must give the run's
  // bits. Either way two analyses: each thread count and strip size meets the reference
  // through the run's choice.
  const std::size_t n = matrix->rows;
  const bool small = n <= 64 && n * n * (matrix->columns + 2) <= 40'000;
  Lines expected;
  std::string expected_by;
  if (small) {
    expected = Collect(
        [&](const coldiv::ColumnSink& sink) { coldiv::AnalyseColumnsReference(*matrix, sink); });
    if (!expected.error && expected.count != matrix->columns) {
      Violation("not one line per column");
    }
    expected_by = "the reference";
  } else {
    coldiv::AnalysisOptions options;
    const unsigned threads = choice.threads == 1 ? 2 : 1;
    options.pool = &Pool(threads);
    options.strip_bytes = choice.strip_bytes == kSmallStrips ? kLargerStrips : kSmallStrips;
    expected = Collect(
        [&](const coldiv::ColumnSink& sink) { coldiv::AnalyseColumns(*matrix, sink, options); });
    expected_by = "the fast engine with " + std::to_string(threads) + " threads";
  }
  if (results != expected.text) {
    Violation("results2.txt differs from the lines of " + expected_by);
  }
  // The run adds its notes about lone line feeds and wide encodings; otherwise the messages
  // are the same.
  std::optional<std::string> expected_error;
  if (expected.error) {
    expected_error = coldiv::WithEncodingNote(coldiv::WithLineFeedNote(*expected.error, line_ends),
                                              folder / "f3.txt")
                         .what();
  }
  if (run_error != expected_error) {
    Violation("the run and " + expected_by + " end differently: " + run_error.value_or("none") +
              " / " + expected_error.value_or("none"));
  }
  return matrix;
}

// --check against the run whose reading gave `matrix` (nothing when reading failed).
void CheckTheCheck(const fs::path& folder, const std::optional<coldiv::DataMatrix>& matrix) {
  const std::string disagreement =
      coldiv::testing::CheckDisagreement(coldiv::CheckDataFile(folder / "f3.txt"), matrix);
  if (!disagreement.empty()) Violation(disagreement);
}

}  // namespace

// Rows beyond which an input is turned away before it runs. Each execution costs n^2 twice
// (the run and its check), so the few inputs of a thousand rows took most of the fuzzer's
// time; every size the engine treats differently (tiles of 256 cells, tasks of 32 rows,
// strips of a few rows) is reached well below this, and the tests run large matrices.
constexpr std::size_t kMostRows = 512;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Every row but the last ends with a carriage return (lone line feeds end none).
  if (static_cast<std::size_t>(std::count(data + 1, data + size, std::uint8_t{'\r'})) >=
      kMostRows) {
    return -1;
  }
  const RunChoice choice = ChooseRun(data[0], size);
  const fs::path& folder = Folder();
  {
    std::ofstream out(folder / "f3.txt", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto [run_error, results] = RunAndCheckShape(folder, choice);
  CheckTheCheck(folder, CheckAgainstReference(folder, run_error, results, choice));
  return 0;
}
