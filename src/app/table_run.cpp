#include "app/table_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/closed_form/closed_form_analysis.h"
#include "analysis/column_analysis.h"
#include "common/path_text.h"
#include "common/run_error.h"
#include "common/utf8_text.h"
#include "common/worker_pool.h"

namespace coldiv {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Output gathered and written in large pieces.
constexpr std::size_t kOutputChunk = std::size_t{64} << 10;

// "24 units = the columns: Callvulg, Empenigr, ...; give --transpose if your samples are the rows"
std::string UnitsSentence(const Table& table, bool transposed) {
  constexpr std::size_t kNamesShown = 4;
  const std::vector<std::string>& names = table.unit_names;
  std::string sentence = std::to_string(names.size()) + (names.size() == 1 ? " unit" : " units") +
                         " = the " + (transposed ? "rows" : "columns") + ":";
  for (std::size_t u = 0; u < names.size() && u < kNamesShown; ++u) {
    sentence += (u ? ", " : " ") + names[u];
  }
  if (names.size() > kNamesShown) sentence += ", ...";
  sentence += transposed ? "; leave out --transpose if your samples are the columns"
                         : "; give --transpose if your samples are the rows";
  return sentence;
}

// Names that are not UTF-8 text (a Windows-1252 header) or hold a NUL would make the JSON
// output invalid and cut a CSV reader's name short: their bad bytes become U+FFFD, said once.
void MakeNamesValidText(Table& table, const std::string& source, const TableRunOptions& options) {
  std::size_t changed_names = 0;
  std::size_t first_changed = 0;
  for (std::size_t u = 0; u < table.unit_names.size(); ++u) {
    std::optional<std::string> valid = ReplaceInvalidUtf8(table.unit_names[u]);
    if (!valid) continue;
    if (changed_names++ == 0) first_changed = u;
    table.unit_names[u] = std::move(*valid);
  }
  if (changed_names > 0 && options.warning) {
    options.warning(source + ": " + std::to_string(changed_names) +
                    (changed_names == 1 ? " name holds" : " names hold") +
                    " bytes that are not UTF-8 text (a file saved in another encoding?) or NUL: "
                    "written as U+FFFD, the first in \"" +
                    table.unit_names[first_changed] + "\" (unit " +
                    std::to_string(first_changed + 1) + "); save the file as UTF-8 to keep them");
  }
}

// `pool`, when given, parses plain lines side by side (without it, the reading starts its
// own for a large input).
Table ReadInputTable(const TableRunOptions& options, WorkerPool* pool = nullptr) {
  std::unique_ptr<std::FILE, FileCloser> opened;
  std::FILE* input = stdin;
  const bool from_stdin = options.input == "-";
  const std::string source = from_stdin ? "standard input" : options.input;
  std::size_t size = 0;  // unknown for standard input and pipes
  if (!from_stdin) {
    const std::filesystem::path path = PathFromUtf8(options.input);
#ifdef _WIN32
    opened.reset(::_wfopen(path.c_str(), L"rb"));
#else
    opened.reset(std::fopen(path.c_str(), "rb"));
#endif
    if (!opened) throw SystemError(errno, source, "opening");
    input = opened.get();
    std::error_code unknown;
    if (std::filesystem::is_regular_file(path, unknown)) {
      const std::uintmax_t bytes = std::filesystem::file_size(path, unknown);
      if (!unknown) size = static_cast<std::size_t>(bytes);
    }
  }
  TableOptions reading = options.reading;
  reading.pool = pool;
  reading.threads = options.threads;
  reading.size_hint = size;
  if (options.progress) {
    reading.progress = [&](std::size_t bytes, std::size_t lines) {
      const double fraction =
          size > 0 ? std::min(1.0, static_cast<double>(bytes) / static_cast<double>(size)) : 0.0;
      options.progress({RunProgress::Stage::kReading, bytes, size, lines, fraction});
    };
  }
  Table table = ReadTable(input, source, reading);
  if (options.note) options.note("reading " + source + ": " + table.layout);
  MakeNamesValidText(table, source, options);
  if (options.warning) {
    for (const std::string& guess : table.guesses) options.warning(source + ": " + guess);
  }
  const auto& say_orientation = options.orientation_stated ? options.note : options.warning;
  if (say_orientation) say_orientation(UnitsSentence(table, options.reading.transpose));
  return table;
}

// Whether every row has two positive values or more: then a unit with fewer than two positive
// rows suggests that the table's units run the other way.
bool EveryRowHasTwoPositives(const DataMatrix& m) {
  std::vector<unsigned char> positives(m.rows, 0);
  for (std::size_t c = 0; c < m.columns; ++c) {
    const auto column = m.column(c);
    for (std::size_t r = 0; r < m.rows; ++r) {
      if (column[r] > 0 && positives[r] < 2) ++positives[r];
    }
  }
  return std::all_of(positives.begin(), positives.end(), [](unsigned char k) { return k >= 2; });
}

std::string OrientationHint(bool transposed) {
  return transposed ? "; every column of the file has two positive values or more: if its "
                      "columns are the samples, leave out --transpose"
                    : "; every row has two positive values or more: if the file's rows are "
                      "the samples, give --transpose";
}

void RunTableSteps(const TableRunOptions& options) {
  // The output first: a run that cannot write its result should fail before a long read.
  TableOutputFile output(PathFromUtf8(options.output));  // "-" stays "-": standard output
  // One set of threads for the whole run: reading, then the analysis.
  WorkerPool pool(options.threads);
  const Table table = ReadInputTable(options, &pool);
  if (options.note) {
    if (options.method == AnalysisMethod::kClosedForm) {
      const closed_form::ClosedFormRoute route =
          closed_form::Route(table.matrix.rows, table.matrix.columns);
      options.note(std::string("analysing by the closed form, ") + closed_form::RouteName(route) +
                   " (--method pairwise: the fixed run's order over every pair of rows)");
    } else {
      options.note("analysing pairwise, in the fixed run's order");
    }
  }

  AnalysisOptions analysis;
  analysis.pool = &pool;
  analysis.method = options.method;
  analysis.on_undefined = options.strict ? OnUndefined::kStop : OnUndefined::kMark;
  // Said once, with the first unit that has fewer than two positive rows, when it fits.
  std::optional<bool> orientation_suspect;
  const auto orientation_hint = [&](std::size_t c) -> std::string {
    const auto column = table.matrix.column(c);
    const auto positive_rows =
        std::count_if(column.begin(), column.end(), [](double x) { return x > 0; });
    if (positive_rows >= 2 || orientation_suspect.has_value()) return {};
    orientation_suspect = EveryRowHasTwoPositives(table.matrix);
    return *orientation_suspect ? OrientationHint(options.reading.transpose) : std::string{};
  };
  if (options.progress) {
    analysis.progress = [&](std::size_t done, std::size_t total, double pairs_done) {
      options.progress(
          {RunProgress::Stage::kAnalysing, done, total, table.matrix.rows, pairs_done});
    };
  }
  std::string pending = TableOutputStart(options.format);
  try {
    AnalyseColumns(
        table.matrix,
        [&](std::size_t c, const ColumnStatistics& stats) {
          const StatisticsTexts texts = FormatStatisticsFields(stats, c, analysis.on_undefined);
          if (texts.undefined != 0 && options.warning) {
            options.warning(ColumnWhere(c) + " (\"" + table.unit_names[c] +
                            "\"): NA where undefined: " + texts.undefined_reasons +
                            orientation_hint(c));
          }
          pending += TableOutputRecord(options.format, table.unit_names[c], texts, c == 0);
          if (pending.size() >= kOutputChunk) {
            output.Write(pending);
            pending.clear();
          }
        },
        analysis);
  } catch (const RunError& error) {
    if (!error.column() && !error.rows().empty() && !options.reading.transpose) {
      // Rows of the matrix are lines of the file after its header: name those lines too.
      std::string lines;
      for (std::size_t row : error.rows()) {
        lines += (lines.empty() ? "" : " and ") + std::to_string(table.lines.LineOf(row));
      }
      throw RunError(error.kind(), error.where(),
                     error.detail() + " (" + (error.rows().size() == 1 ? "line " : "lines ") +
                         lines + " of the file)")
          .At(error.column(), error.rows());
    }
    if (!error.column()) throw;
    const RunError named = WithColumnName(error, table.unit_names[*error.column()]);
    throw RunError(named.kind(), named.where(), named.detail() + orientation_hint(*error.column()))
        .At(named.column(), named.rows());
  }
  pending += TableOutputEnd(options.format);
  output.Write(pending);
  output.Commit();
}

}  // namespace

void CheckTable(const TableRunOptions& options) {
  WithRunErrors([&] { ReadInputTable(options); });
}

void RunTable(const TableRunOptions& options) {
  WithRunErrors([&] { RunTableSteps(options); });
}

}  // namespace coldiv
