#include "app/table_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "analysis/closed_form/closed_form_analysis.h"
#include "analysis/column_analysis.h"
#include "common/path_text.h"
#include "common/run_error.h"
#include "common/worker_pool.h"

namespace coldiv {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Output gathered and written in large pieces.
constexpr std::size_t kOutputChunk = std::size_t{64} << 10;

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
  return table;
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
  analysis.on_undefined = options.keep_going ? OnUndefined::kMark : OnUndefined::kStop;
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
          if (texts.undefined != 0 && options.note) {
            options.note(ColumnWhere(c) + " (\"" + table.unit_names[c] +
                         "\"): NA where undefined: " + texts.undefined_reasons);
          }
          pending += TableOutputRecord(options.format, table.unit_names[c], texts, c == 0);
          if (pending.size() >= kOutputChunk) {
            output.Write(pending);
            pending.clear();
          }
        },
        analysis);
  } catch (const RunError& error) {
    if (!error.column()) throw;
    throw WithColumnName(error, table.unit_names[*error.column()]);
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
