// The run for ordinary tables: any CSV or TSV file in, the statistics of its columns out.
#pragma once

#include <functional>
#include <string>

#include "analysis/column_analysis.h"
#include "app/run_sequence.h"
#include "input/table_file.h"
#include "output/table_output.h"

namespace coldiv {

struct TableRunOptions {
  std::string input;         // a path, or "-" for standard input
  std::string output = "-";  // a path, or "-" for standard output
  TableFormat format = TableFormat::kCsv;
  TableOptions reading;
  /// Tables are analysed in closed form: accurate to about the last digit and fast on tall
  /// data; the pairwise method gives the fixed run's bits.
  AnalysisMethod method = AnalysisMethod::kClosedForm;
  /// The first undefined statistic ends the run, instead of being written as NA with its
  /// column and reason said through `warning`.
  bool strict = false;
  /// Whether the user said which way the units run (each column, or each line under
  /// transpose); if not, the orientation is said through `warning`, otherwise through `note`.
  bool orientation_stated = false;
  unsigned threads = 0;
  std::function<void(const RunProgress&)> progress;
  /// Receives one line at a time for the user: how the table was read and which way the
  /// units run.
  std::function<void(const std::string&)> note;
  /// Receives what the user must see even when notes are not wanted: what was guessed about
  /// the table's layout, and each unit with undefined statistics with the reasons.
  std::function<void(const std::string&)> warning;
};

/// Reads the table, analyses every column exactly as the fixed run analyses its matrix, and
/// writes one record per column in column order. An undefined statistic is NA, or under
/// `strict` ends the run with a RunError naming the column by number and name; either way,
/// when a unit has fewer than two positive rows and no row of the other axis would, the
/// message adds that the units may run the other way. The output file is replaced only when
/// the run succeeds.
void RunTable(const TableRunOptions& options);

/// Reads the table as RunTable would, analyses nothing and writes nothing: says through
/// `note` how it was read, or raises the reading error that RunTable would meet.
void CheckTable(const TableRunOptions& options);

}  // namespace coldiv
