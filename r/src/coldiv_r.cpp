// The R package's door to the engine: a numeric matrix in, the twelve statistics of every
// unit out, with errors as data for the R side to raise as conditions.
#include <Rcpp.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "analysis/column_analysis.h"
#include "analysis/statistics_table.h"
#include "app/background_analysis.h"
#include "common/run_error.h"

namespace {

// The error as a list the R side turns into a condition: kind, number, where, detail, the
// unit and rows it struck (one-based, NA when none), and the message coldiv-cli prints.
Rcpp::List ErrorList(const coldiv::RunError& error) {
  Rcpp::IntegerVector rows;
  for (std::size_t row : error.rows()) rows.push_back(static_cast<int>(row + 1));
  return Rcpp::List::create(
      Rcpp::Named("kind") = coldiv::ErrorKindText(error.kind()),
      Rcpp::Named("number") = coldiv::ErrorNumber(error.kind()),
      Rcpp::Named("where") = error.where(), Rcpp::Named("detail") = error.detail(),
      Rcpp::Named("unit") = error.column() ? static_cast<int>(*error.column() + 1) : NA_INTEGER,
      Rcpp::Named("rows") = rows, Rcpp::Named("message") = std::string(error.what()));
}

// Whether R has an interrupt pending (Ctrl-C), asked without R's long jump out of C++.
void CheckInterrupt(void*) { R_CheckUserInterrupt(); }
bool InterruptPending() { return R_ToplevelExec(CheckInterrupt, nullptr) == FALSE; }

}  // namespace

// The vector kernel the engine runs on this processor.
// [[Rcpp::export(name = ".coldiv_kernel")]]
std::string ColdivKernel() { return coldiv::VectorKernelName(); }

// Analyses the units of `x`: its columns (units_are_rows false) or its rows. Returns
// list(statistics = list of twelve vectors in reading order, undefined = list of
// (unit, reasons)) or list(error = ...).
// [[Rcpp::export(name = ".coldiv_analyse")]]
Rcpp::List ColdivAnalyse(Rcpp::NumericMatrix x, bool units_are_rows, Rcpp::CharacterVector names,
                         std::string method, bool strict, int threads, bool na_zero) {
  const auto rows_of_x = static_cast<std::size_t>(x.nrow());
  const auto columns_of_x = static_cast<std::size_t>(x.ncol());
  coldiv::DataMatrix matrix;
  matrix.columns = units_are_rows ? rows_of_x : columns_of_x;
  matrix.rows = units_are_rows ? columns_of_x : rows_of_x;
  if (matrix.rows == 0) {
    return Rcpp::List::create(
        Rcpp::Named("error") = ErrorList(coldiv::RunError(
            coldiv::ErrorKind::kInputPastEndOfFile, "the matrix", "each unit has no values")));
  }
  if (matrix.columns == 0) {
    return Rcpp::List::create(
        Rcpp::Named("error") = ErrorList(coldiv::RunError(coldiv::ErrorKind::kSubscriptOutOfRange,
                                                          "the matrix", "it has no units")));
  }
  matrix.values.resize(matrix.rows * matrix.columns);
  const double* cells = x.begin();  // column-major, as R keeps matrices
  // Unit by unit, so that the first bad cell of the first bad unit is named.
  for (std::size_t c = 0; c < matrix.columns; ++c) {
    for (std::size_t r = 0; r < matrix.rows; ++r) {
      double value = units_are_rows ? cells[r * rows_of_x + c] : cells[c * rows_of_x + r];
      if (!std::isfinite(value)) {
        if (std::isnan(value) && na_zero) {
          value = 0;
        } else {
          // The cell as R indexes x.
          const std::size_t i = units_are_rows ? c : r;
          const std::size_t j = units_are_rows ? r : c;
          coldiv::RunError error(
              coldiv::ErrorKind::kInvalidArgument,
              "x[" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + "]",
              std::isnan(value) ? "NA or NaN is not a value (give na = \"zero\" to read it as 0)"
                                : "an infinite value cannot be analysed");
          return Rcpp::List::create(Rcpp::Named("error") = ErrorList(error.At(c, {r})));
        }
      }
      matrix.values[c * matrix.rows + r] = value;
    }
  }

  coldiv::AnalysisOptions options;
  if (!coldiv::AnalysisMethodFromName(method, options.method)) {
    Rcpp::stop("method must be \"closed-form\" or \"pairwise\"");
  }
  options.on_undefined = strict ? coldiv::OnUndefined::kStop : coldiv::OnUndefined::kMark;
  // The analysis runs on a thread of its own while R's thread waits and looks for Ctrl-C a
  // few times a second: an interrupt cancels it, which stops the work at its next task.
  coldiv::StatisticsColumns results;
  {
    coldiv::BackgroundAnalysis analysis(matrix, options, static_cast<unsigned>(threads));
    bool interrupted = false;
    while (!analysis.WaitFor(std::chrono::milliseconds(100))) {
      if (!interrupted && InterruptPending()) {
        interrupted = true;
        analysis.Cancel();
      }
    }
    try {
      results = analysis.Finish();
    } catch (const coldiv::WorkCancelled&) {
      throw Rcpp::internal::InterruptedException();  // R's to raise
    } catch (const coldiv::RunError& error) {
      const coldiv::RunError named =
          error.column() && *error.column() < static_cast<std::size_t>(names.size())
              ? coldiv::WithColumnName(error, Rcpp::as<std::string>(names[*error.column()]))
              : error;
      return Rcpp::List::create(Rcpp::Named("error") = ErrorList(named));
    }
  }

  Rcpp::List statistics;
  for (std::size_t f : coldiv::kReadingOrder) {
    const std::string name(coldiv::kStatistics[f].name);
    const std::vector<double>& values = results.values[f];
    if (coldiv::kStatistics[f].format == coldiv::StatisticFormat::kCount) {
      Rcpp::IntegerVector counts(values.size());
      for (std::size_t c = 0; c < values.size(); ++c) {
        counts[c] = std::isnan(values[c]) ? NA_INTEGER : static_cast<int>(values[c]);
      }
      statistics.push_back(counts, name);
    } else {
      // R's NA where undefined (the engine marks it NaN).
      Rcpp::NumericVector column(values.begin(), values.end());
      for (double& value : column) {
        if (std::isnan(value)) value = NA_REAL;
      }
      statistics.push_back(column, name);
    }
  }
  Rcpp::List marked;
  for (const auto& [c, reasons] : results.undefined) {
    marked.push_back(Rcpp::List::create(Rcpp::Named("unit") = static_cast<int>(c + 1),
                                        Rcpp::Named("reasons") = reasons));
  }
  return Rcpp::List::create(Rcpp::Named("statistics") = statistics,
                            Rcpp::Named("undefined") = marked);
}
