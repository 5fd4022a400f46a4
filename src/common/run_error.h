// The one error type of a run: a kind with its classic number, and where it struck.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace coldiv {

/// What went wrong, by its fixed error number, which the front ends show with it.
enum class ErrorKind : int {
  kInvalidArgument = 5,
  kOverflow = 6,
  kOutOfMemory = 7,
  kSubscriptOutOfRange = 9,
  kDivisionByZero = 11,
  kTypeMismatch = 13,  // a table's field that is not a number
  kFileNotFound = 53,
  kDeviceIo = 57,  // any other system error
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kPermissionDenied = 70,
  kPathFileAccess = 75,
  kPathNotFound = 76,
};

/// The error number shown to the user, e.g. 53 for kFileNotFound.
constexpr int ErrorNumber(ErrorKind kind) { return static_cast<int>(kind); }

/// The words that name the kind, e.g. "file not found"; nullptr for a value that is not
/// one of the kinds above.
const char* ErrorKindText(ErrorKind kind);

/// Raised anywhere in a run; no stage catches it, the front end reports what() and ends.
///
/// what() reads "error <number>: <kind words>: <where>: <detail>", for example
/// "error 9: subscript out of range: /tmp/f3.txt line 3: field 2 is missing".
class RunError : public std::runtime_error {
 public:
  /// `where` names the file, line, field or column; `detail` explains in plain words.
  RunError(ErrorKind kind, std::string where, std::string detail = {});

  ErrorKind kind() const { return kind_; }
  /// The location part alone, e.g. "column 3".
  const std::string& where() const { return where_; }
  const std::string& detail() const { return detail_; }
  /// The zero-based column the error belongs to, for errors of one column's statistics.
  const std::optional<std::size_t>& column() const { return column_; }
  /// The zero-based rows the error belongs to (a pair of rows of the similarity, the row of
  /// one cell), or none.
  const std::vector<std::size_t>& rows() const { return rows_; }

  /// The same error, saying which column and rows it belongs to.
  RunError& At(std::optional<std::size_t> column, std::vector<std::size_t> rows) {
    column_ = column;
    rows_ = std::move(rows);
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string where_;
  std::string detail_;
  std::optional<std::size_t> column_;
  std::vector<std::size_t> rows_;
};

/// `text` with its control characters written as escapes (a line feed as \n, ESC as \x1b),
/// so that a name or a path in a message stays one line and cannot move a terminal's cursor.
std::string EscapeControlCharacters(const std::string& text);

/// "column 3" for the zero-based column index 2, as a RunError's `where`: users count
/// columns from one.
inline std::string ColumnWhere(std::size_t c) { return "column " + std::to_string(c + 1); }

/// An error of column c's statistics: `where` is ColumnWhere(c) and column() is c.
RunError ColumnError(ErrorKind kind, std::size_t c, std::string detail);

/// The same error with its column named as well, e.g. `column 3 ("height")`, for front ends
/// whose columns have names.
RunError WithColumnName(const RunError& error, const std::string& name);

/// Calls `step`, turning what the standard library raises when memory or threads run out (a
/// failed allocation, a size beyond what a vector can hold, threads that cannot be started)
/// into the run's own errors, so that every front end reports them with their number.
template <typename Step>
decltype(auto) WithRunErrors(Step&& step) {
  constexpr const char* kTooLarge = "the data is too large for this machine's memory";
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw RunError(ErrorKind::kOutOfMemory, "", kTooLarge);
  } catch (const std::length_error&) {
    throw RunError(ErrorKind::kOutOfMemory, "", kTooLarge);
  } catch (const std::system_error& error) {
    const bool exhausted = error.code() == std::errc::resource_unavailable_try_again ||
                           error.code() == std::errc::not_enough_memory;
    throw RunError(exhausted ? ErrorKind::kOutOfMemory : ErrorKind::kDeviceIo, "", error.what());
  }
}

/// A RunError for a failed system call on `path`, its kind chosen from `errno_value`
/// (ENOENT -> file not found, EACCES -> permission denied, ENOSPC -> disk full, ...).
RunError SystemError(int errno_value, const std::string& path, const std::string& action);

#ifdef _WIN32
/// The same for a failed Windows call, its kind chosen from GetLastError's `code`
/// (ERROR_FILE_NOT_FOUND -> file not found, ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION
/// -> permission denied, ERROR_DISK_FULL -> disk full, ...), with the system's text in UTF-8.
RunError WindowsError(unsigned long code, const std::string& path, const std::string& action);
#endif

}  // namespace coldiv
