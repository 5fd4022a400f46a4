// libFuzzer target over the table reader: any bytes, any options, any block size.
//
// The input's first two bytes choose the options (header and row-name rules, separator,
// missing values, orientation, decimal commas) and the read block size (1 to 64 bytes, so that line ends,
// CR LF pairs and quotes fall across blocks); the rest is the table. The target checks what
// must hold whatever the bytes are:
//  - reading either succeeds or raises a RunError of a known kind, in one line;
//  - a table read has one name per unit, rows x units values, all finite;
//  - the block size changes nothing: the same table, or the same error, as one large block;
//  - for small tables, the fast engine marking undefined statistics agrees with the
//    straightforward reference, column by column;
//  - the closed-form method never fails and never gives a value that is not finite, and
//    where a column is well conditioned (no cancellation in its total, magnitudes within
//    1e-50 to 1e50) it marks the same statistics and agrees with the reference to 1e-7.
// Any violation aborts, which libFuzzer reports with the input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analysis/column_analysis.h"
#include "common/run_error.h"
#include "common/worker_pool.h"
#include "input/table_file.h"

namespace {

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

struct Outcome {
  std::optional<coldiv::Table> table;
  std::string error;
};

Outcome Read(const std::uint8_t* data, std::size_t size, const coldiv::TableOptions& options) {
  Outcome outcome;
  // fmemopen refuses an empty buffer: an empty table is /dev/null.
  std::FILE* file = size > 0 ? ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                             : std::fopen("/dev/null", "rb");
  if (file == nullptr) Violation("cannot open the input");
  try {
    outcome.table = coldiv::ReadTable(file, "fuzz.csv", options);
  } catch (const coldiv::RunError& error) {
    outcome.error = error.what();
    if (coldiv::ErrorKindText(error.kind()) == nullptr) Violation("unknown error kind");
    if (outcome.error.find('\n') != std::string::npos) Violation("a message of several lines");
  }
  std::fclose(file);
  return outcome;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

enum class Engine { kReference, kFast, kClosedForm };

std::vector<coldiv::ColumnStatistics> Analyse(const coldiv::DataMatrix& m, Engine engine,
                                              std::string& error) {
  static coldiv::WorkerPool pool(2);
  std::vector<coldiv::ColumnStatistics> columns;
  auto sink = [&](std::size_t, const coldiv::ColumnStatistics& stats) { columns.push_back(stats); };
  try {
    if (engine == Engine::kReference) {
      coldiv::AnalyseColumnsReference(m, sink, coldiv::OnUndefined::kMark);
    } else {
      coldiv::AnalysisOptions options;
      if (engine == Engine::kClosedForm) options.method = coldiv::AnalysisMethod::kClosedForm;
      options.pool = &pool;
      options.strip_bytes = 4096;
      options.on_undefined = coldiv::OnUndefined::kMark;
      coldiv::AnalyseColumns(m, sink, options);
    }
  } catch (const coldiv::RunError& e) {
    error = e.what();
  }
  return columns;
}

// Whether column c is well conditioned: its total is not a difference of much larger
// values, and its non-zero values are far from both ends of the double range.
bool WellConditioned(const coldiv::DataMatrix& m, std::size_t c) {
  double total = 0;
  double magnitudes = 0;
  for (double v : m.column(c)) {
    total += v;
    magnitudes += std::fabs(v);
    if (v != 0 && (std::fabs(v) < 1e-50 || std::fabs(v) > 1e50)) return false;
  }
  return total > 0 && magnitudes <= 4 * total;
}

void CheckClosedForm(const coldiv::DataMatrix& m,
                     const std::vector<coldiv::ColumnStatistics>& expected,
                     const std::string& reference_error) {
  std::string error;
  const auto actual = Analyse(m, Engine::kClosedForm, error);
  if (!error.empty() || actual.size() != m.columns) Violation("the closed form failed: " + error);
  for (std::size_t c = 0; c < actual.size(); ++c) {
    const auto values = coldiv::LineValues(actual[c]);
    for (std::size_t k = 0; k < values.size(); ++k) {
      if ((actual[c].undefined & (1u << k)) == 0 && !std::isfinite(values[k])) {
        Violation("the closed form gives a value that is not finite in column " +
                  std::to_string(c + 1));
      }
    }
  }
  if (!reference_error.empty()) return;  // the similarity failed: nothing to compare
  for (std::size_t c = 0; c < actual.size(); ++c) {
    if (!WellConditioned(m, c)) continue;
    const coldiv::ColumnStatistics& e = expected[c];
    const coldiv::ColumnStatistics& f = actual[c];
    if (e.undefined != f.undefined || e.PositiveCount != f.PositiveCount) {
      Violation("the methods mark column " + std::to_string(c + 1) + " differently");
    }
    const auto e_values = coldiv::LineValues(e);
    const auto f_values = coldiv::LineValues(f);
    for (std::size_t k = 0; k < e_values.size(); ++k) {
      if (e.undefined & (1u << k)) continue;
      // The equivalent number 1 / (1 - Q) magnifies Q's rounding where Q nears 1.
      if (k == 2 && std::fabs(1 - e.RaoQ) < 1e-3) continue;
      if (std::fabs(e_values[k] - f_values[k]) > 1e-7 * (std::fabs(e_values[k]) + 1)) {
        Violation("the methods differ in column " + std::to_string(c + 1) + ", field " +
                  std::to_string(k + 1));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  coldiv::TableOptions options;
  options.header = static_cast<coldiv::HeaderRule>(choice % 3);
  options.row_names = static_cast<coldiv::RowNamesRule>((choice / 3) % 3);
  constexpr char kSeparators[] = {0, ',', ';', '\t'};
  options.separator = kSeparators[(choice / 9) % 4];
  options.missing =
      (choice / 36) % 2 ? coldiv::MissingValues::kZero : coldiv::MissingValues::kError;
  options.transpose = (choice / 72) % 2 == 1;
  options.decimal = (choice / 144) % 2 == 1 ? ',' : 0;
  options.block_bytes = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  const Outcome small_blocks = Read(data, size, options);
  // One block of the input's size: a larger one would be zero-filled on every execution.
  options.block_bytes = size + 1;
  const Outcome one_block = Read(data, size, options);
  if (small_blocks.error != one_block.error) {
    Violation("the block size changed the error: " + small_blocks.error + " vs " + one_block.error);
  }
  if (!one_block.table) return 0;
  const coldiv::Table& a = *small_blocks.table;
  const coldiv::Table& b = *one_block.table;
  const coldiv::DataMatrix& m = b.matrix;
  if (m.values.size() != m.rows * m.columns || b.unit_names.size() != m.columns || m.rows == 0 ||
      m.columns == 0) {
    Violation("the table's shape does not hold together");
  }
  if (a.unit_names != b.unit_names || a.layout != b.layout || a.guesses != b.guesses ||
      a.matrix.rows != m.rows ||
      a.matrix.columns != m.columns) {
    Violation("the block size changed the table");
  }
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    if (!std::isfinite(m.values[i])) Violation("a value that is not finite");
    if (!SameBits(m.values[i], a.matrix.values[i])) Violation("the block size changed a value");
  }

  if (m.rows > 48 || m.columns > 16) return 0;
  std::string reference_error;
  std::string fast_error;
  const auto expected = Analyse(m, Engine::kReference, reference_error);
  const auto actual = Analyse(m, Engine::kFast, fast_error);
  if (reference_error != fast_error || expected.size() != actual.size()) {
    Violation("the engines disagree: " + reference_error + " vs " + fast_error);
  }
  for (std::size_t c = 0; c < expected.size(); ++c) {
    const coldiv::ColumnStatistics& e = expected[c];
    const coldiv::ColumnStatistics& f = actual[c];
    if (e.undefined != f.undefined || e.undefined_reasons != f.undefined_reasons ||
        e.PositiveCount != f.PositiveCount) {
      Violation("the engines mark column " + std::to_string(c + 1) + " differently");
    }
    const auto e_values = coldiv::LineValues(e);
    const auto f_values = coldiv::LineValues(f);
    for (std::size_t k = 0; k < e_values.size(); ++k) {
      if ((e.undefined & (1u << k)) == 0 && !SameBits(e_values[k], f_values[k])) {
        Violation("the engines differ in column " + std::to_string(c + 1));
      }
    }
  }
  CheckClosedForm(m, expected, reference_error);
  return 0;
}
