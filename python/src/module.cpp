// coldiv._core: the engine for Python, behind the package's coldiv.analyse and read_fixed.
//
// The matrix is copied into the engine's column-by-column layout (any memory order, any
// strides), checked for NaN and infinities, and analysed with the GIL released. Errors are
// raised as coldiv.Error with the run error's kind, number, column and rows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/column_analysis.h"
#include "app/background_analysis.h"
#include "common/path_text.h"
#include "common/run_error.h"
#include "common/worker_pool.h"
#include "input/data_file.h"
#include "input/table_layout.h"

namespace py = pybind11;

namespace {

PyObject* g_error_type = nullptr;  // coldiv.Error, a ValueError

// coldiv.Error for `error`, worded as coldiv-cli words it, with its fields.
py::object MakeError(const coldiv::RunError& error) {
  py::object exception = py::reinterpret_borrow<py::object>(g_error_type)(error.what());
  exception.attr("kind") = coldiv::ErrorKindText(error.kind());
  exception.attr("number") = coldiv::ErrorNumber(error.kind());
  exception.attr("column") = error.column() ? py::cast(*error.column()) : py::none();
  exception.attr("rows") =
      error.rows().empty() ? py::none() : py::object(py::tuple(py::cast(error.rows())));
  exception.attr("where") = error.where();
  exception.attr("detail") = error.detail();
  return exception;
}

// Raises `error` as coldiv.Error; `names` names the columns, when it can.
[[noreturn]] void Raise(const coldiv::RunError& error,
                        const std::vector<std::string>* names = nullptr) {
  const coldiv::RunError named =
      names != nullptr && error.column() && *error.column() < names->size()
          ? coldiv::WithColumnName(error, (*names)[*error.column()])
          : error;
  const py::object exception = MakeError(named);
  PyErr_SetObject(g_error_type, exception.ptr());
  throw py::error_already_set();
}

// The package's own errors (what it finds before the engine sees the data), made here so
// that they are worded as the engine's: kind `number`, with the column and rows as the
// package names them (labels, positions).
py::object PackageError(int number, const std::string& where, const std::string& detail,
                        const py::object& column, const py::object& rows) {
  const auto kind = static_cast<coldiv::ErrorKind>(number);
  if (coldiv::ErrorKindText(kind) == nullptr) {
    throw py::value_error("no error kind has the number " + std::to_string(number));
  }
  py::object exception = MakeError(coldiv::RunError(kind, where, detail));
  exception.attr("column") = column;
  exception.attr("rows") = rows;
  return exception;
}

// A rows x columns matrix to fill, or the error of an empty one.
coldiv::DataMatrix EmptyMatrix(std::size_t rows, std::size_t columns) {
  if (rows == 0) {
    Raise(coldiv::RunError(coldiv::ErrorKind::kInputPastEndOfFile, "the matrix", "it has no rows"));
  }
  if (columns == 0) {
    Raise(coldiv::RunError(coldiv::ErrorKind::kSubscriptOutOfRange, "the matrix",
                           "it has no columns"));
  }
  coldiv::DataMatrix m;
  m.rows = rows;
  m.columns = columns;
  m.values.resize(rows * columns);
  return m;
}

// Cell (r, c)'s value, or the error naming it: NaN and infinities are never analysed. Cells
// are taken column by column, so the first bad cell of the first bad column is named.
double CheckedCell(double value, std::size_t r, std::size_t c) {
  if (std::isfinite(value)) return value;
  coldiv::RunError error(coldiv::ErrorKind::kInvalidArgument,
                         "row " + std::to_string(r + 1) + ", " + coldiv::ColumnWhere(c),
                         std::isnan(value) ? "NaN is not a value (a missing value?)"
                                           : "an infinite value cannot be analysed");
  throw error.At(c, {r});
}

// The matrix in the engine's layout, x[c][r] at c * n + r, from a 2-D array of any strides
// (the package has checked that it is one).
coldiv::DataMatrix CopyMatrix(const py::array_t<double, py::array::forcecast>& array) {
  const auto view = array.unchecked<2>();
  coldiv::DataMatrix m =
      EmptyMatrix(static_cast<std::size_t>(view.shape(0)), static_cast<std::size_t>(view.shape(1)));
  for (std::size_t c = 0; c < m.columns; ++c) {
    for (std::size_t r = 0; r < m.rows; ++r) {
      m.values[c * m.rows + r] =
          CheckedCell(view(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)), r, c);
    }
  }
  return m;
}

// The matrix from its columns, each a 1-D array of `rows` values of any real dtype: a
// DataFrame's columns are views of its blocks, so only one column at a time is ever
// converted, never the whole frame.
coldiv::DataMatrix CopyColumns(const py::list& columns, std::size_t rows) {
  coldiv::DataMatrix m = EmptyMatrix(rows, columns.size());
  for (std::size_t c = 0; c < m.columns; ++c) {
    const auto column = py::array_t<double, py::array::forcecast>::ensure(columns[c]);
    if (!column || column.ndim() != 1 || static_cast<std::size_t>(column.shape(0)) != rows) {
      throw py::value_error("coldiv: column " + std::to_string(c + 1) + " is not " +
                            std::to_string(rows) + " real numbers");
    }
    const auto view = column.unchecked<1>();
    for (std::size_t r = 0; r < rows; ++r) {
      m.values[c * rows + r] = CheckedCell(view(static_cast<py::ssize_t>(r)), r, c);
    }
  }
  return m;
}

// `data` is a 2-D array, or a list of columns with `rows` values each.
py::tuple Analyse(const py::object& data, std::size_t rows, const std::vector<std::string>& names,
                  unsigned threads, bool keep_going, const py::object& progress,
                  const std::string& method) {
  coldiv::DataMatrix matrix;
  try {
    matrix = coldiv::WithRunErrors([&] {
      if (py::isinstance<py::list>(data)) return CopyColumns(data.cast<py::list>(), rows);
      return CopyMatrix(data.cast<py::array_t<double, py::array::forcecast>>());
    });
  } catch (const coldiv::RunError& error) {
    Raise(error, &names);
  }
  const std::size_t columns = matrix.columns;
  coldiv::AnalysisOptions options;
  if (!coldiv::AnalysisMethodFromName(method, options.method)) {
    throw py::value_error("method must be 'closed-form' or 'pairwise', not '" + method + "'");
  }
  options.on_undefined = keep_going ? coldiv::OnUndefined::kMark : coldiv::OnUndefined::kStop;
  // The analysis runs on a thread of its own while this one, the caller's, waits without the
  // GIL and wakes several times a second to look for signals (Ctrl-C) and to report the
  // progress: either may cancel it, which stops the work at its next task.
  std::optional<coldiv::BackgroundAnalysis> analysis;
  {
    py::gil_scoped_release released;
    analysis.emplace(matrix, options, threads);
  }
  constexpr auto kLookInterval = std::chrono::milliseconds(100);
  constexpr auto kProgressInterval = std::chrono::milliseconds(200);
  std::optional<py::error_already_set> stop_reason;  // an interrupt, or the callback's error
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    {
      py::gil_scoped_release released;
      if (analysis->WaitFor(kLookInterval)) break;
    }
    if (stop_reason) continue;  // cancelled: waiting for the tasks in flight
    if (PyErr_CheckSignals() != 0) {
      stop_reason.emplace();
    } else if (!progress.is_none() &&
               std::chrono::steady_clock::now() - last_report >= kProgressInterval) {
      last_report = std::chrono::steady_clock::now();
      try {
        progress(analysis->fraction());
      } catch (py::error_already_set& error) {
        stop_reason = std::move(error);
      }
    }
    if (stop_reason) analysis->Cancel();
  }
  coldiv::StatisticsColumns results;
  std::optional<coldiv::RunError> failure;
  {
    py::gil_scoped_release released;
    try {
      results = analysis->Finish();
    } catch (const coldiv::RunError& error) {
      failure = error;
    } catch (const coldiv::WorkCancelled&) {
      // Said by whoever cancelled it: stop_reason.
    }
    analysis.reset();
  }
  if (stop_reason) throw *stop_reason;
  if (failure) Raise(*failure, &names);
  if (!progress.is_none()) progress(1.0);

  py::dict statistics;
  for (std::size_t f = 0; f < coldiv::kStatisticCount; ++f) {
    const py::str name(coldiv::kStatistics[f].name.data(), coldiv::kStatistics[f].name.size());
    if (coldiv::kStatistics[f].format == coldiv::StatisticFormat::kCount) {
      statistics[name] = py::array_t<std::int64_t>(static_cast<py::ssize_t>(columns),
                                                   results.positive_counts.data());
    } else {
      statistics[name] =
          py::array_t<double>(static_cast<py::ssize_t>(columns), results.values[f].data());
    }
  }
  return py::make_tuple(statistics, results.undefined);
}

py::array_t<double> ReadFixed(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw py::value_error("coldiv.read_fixed: the path holds a NUL character");
  }
  coldiv::DataMatrix m;
  try {
    py::gil_scoped_release released;  // reading a large file takes a while
    m = coldiv::WithRunErrors([&] {
      const std::filesystem::path file_path = coldiv::PathFromUtf8(path);
      const std::size_t columns = coldiv::CountColumns(file_path);
      coldiv::DataFileReader file(file_path);
      return coldiv::ReadDataMatrix(file, columns, {});
    });
  } catch (const coldiv::RunError& error) {
    Raise(error);
  }
  // Rows x columns, in the engine's column-by-column order (Fortran order).
  py::array_t<double, py::array::f_style> array(
      {static_cast<py::ssize_t>(m.rows), static_cast<py::ssize_t>(m.columns)});
  if (!m.values.empty()) {
    std::memcpy(array.mutable_data(), m.values.data(), m.values.size() * sizeof(double));
  }
  return array;
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The coldiv engine; use the coldiv package's functions.";
  g_error_type = PyErr_NewExceptionWithDoc(
      "coldiv.Error",
      "A run error of coldiv: the input cannot be analysed or a statistic is undefined.\n\n"
      "Attributes: kind (the kind's words, e.g. 'division by zero'), number (its fixed\n"
      "number), column and rows (where the error struck, when it belongs to a column or to\n"
      "rows; zero-based positions, the column as its label in coldiv.analyse), where and\n"
      "detail (the two parts of the message after the kind).",
      PyExc_ValueError, nullptr);
  module.attr("Error") = py::reinterpret_borrow<py::object>(g_error_type);
  module.attr("__version__") = COLDIV_VERSION;
  module.def("analyse", &Analyse, py::arg("data"), py::arg("rows"), py::arg("names"),
             py::arg("threads"), py::arg("keep_going"), py::arg("progress"), py::arg("method"));
  module.def("read_fixed", &ReadFixed, py::arg("path"));
  module.def("error", &PackageError, py::arg("number"), py::arg("where"), py::arg("detail"),
             py::arg("column") = py::none(), py::arg("rows") = py::none());
  // The statistics' names in reading order: the order of the package's result columns.
  py::tuple names(coldiv::kStatisticCount);
  for (std::size_t i = 0; i < coldiv::kStatisticCount; ++i) {
    const std::string_view name = coldiv::kStatistics[coldiv::kReadingOrder[i]].name;
    names[i] = py::str(name.data(), name.size());
  }
  module.attr("STATISTICS") = names;
  module.def("vector_kernel", [] { return std::string(coldiv::VectorKernelName()); });
  module.def("kernel_request_problem", [] { return coldiv::VectorKernelRequestProblem(); });
  // The table run's list of id-like header names, for the package's warning about them.
  module.def(
      "looks_like_id_name", [](const std::string& name) { return coldiv::LooksLikeIdName(name); },
      py::arg("name"));
}
