/*
 * Turns failures into RunError values whose message is composed once, in the constructor, from the
 * kind's number and words, a place and a detail. SystemError and WindowsError choose the kind from
 * the failed call's code and word the detail. ColumnError and WithColumnName attach a column, the
 * latter by building a fresh error, because a message already composed is not edited.
 */
#include "common/run_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/wide_text.h"

namespace coldiv {

namespace {

struct KindText {
  ErrorKind kind;
  const char* text;
};

// A kind without an entry here still gets its number in a message, but with the words "unknown
// error".
constexpr KindText kKindTexts[] = {
    {ErrorKind::kInvalidArgument, "invalid argument"},
    {ErrorKind::kOverflow, "overflow"},
    {ErrorKind::kOutOfMemory, "out of memory"},
    {ErrorKind::kSubscriptOutOfRange, "subscript out of range"},
    {ErrorKind::kDivisionByZero, "division by zero"},
    {ErrorKind::kTypeMismatch, "type mismatch"},
    {ErrorKind::kFileNotFound, "file not found"},
    {ErrorKind::kDeviceIo, "device I/O error"},
    {ErrorKind::kDiskFull, "disk full"},
    {ErrorKind::kInputPastEndOfFile, "input past end of file"},
    {ErrorKind::kPermissionDenied, "permission denied"},
    {ErrorKind::kPathFileAccess, "path/file access error"},
    {ErrorKind::kPathNotFound, "path not found"},
};

}  // namespace

const char* ErrorKindText(ErrorKind kind) {
  for (const KindText& entry : kKindTexts) {
    if (entry.kind == kind) return entry.text;
  }
  return nullptr;
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 names stay readable. A backslash is not
// escaped itself, so the result is for display and cannot be turned back reliably.
std::string EscapeControlCharacters(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed: without the cast, bytes from 0x80 up could compare as negative and
    // be taken for control characters.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += ch;
    } else if (ch == '\n') {
      escaped += "\\n";
    } else if (ch == '\r') {
      escaped += "\\r";
    } else if (ch == '\t') {
      escaped += "\\t";
    } else {
      constexpr const char* kHex = "0123456789abcdef";
      escaped += "\\x";
      // High half first: ESC is 0x1b, so 0x1b >> 4 gives '1' and 0x1b & 0xf gives 'b'.
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

namespace {

// Only the message is escaped; where() and detail() keep the raw text. An empty part is dropped
// together with its colon.
std::string ComposeMessage(ErrorKind kind, const std::string& where, const std::string& detail) {
  const char* words = ErrorKindText(kind);
  std::string message = "error " + std::to_string(ErrorNumber(kind)) + ": " +
                        (words != nullptr ? words : "unknown error");
  if (!where.empty()) message += ": " + EscapeControlCharacters(where);
  if (!detail.empty()) message += ": " + EscapeControlCharacters(detail);
  return message;
}

}  // namespace

// The base class is initialised before the members, so the message is composed while `where` and
// `detail` still hold their text; the moves come after.
RunError::RunError(ErrorKind kind, std::string where, std::string detail)
    : std::runtime_error(ComposeMessage(kind, where, detail)),
      kind_(kind),
      where_(std::move(where)),
      detail_(std::move(detail)) {}

RunError ColumnError(ErrorKind kind, std::size_t c, std::string detail) {
  RunError error(kind, ColumnWhere(c), std::move(detail));
  return error.At(c, {});
}

RunError WithColumnName(const RunError& error, const std::string& name) {
  if (!error.column()) return error;
  // The name goes after the column's number, wherever it stands ("row 4, column 2"), so that
  // a cell keeps its row.
  const std::string column = ColumnWhere(*error.column());
  std::string where = error.where();
  std::size_t at = where.find(column);
  // "column 1" is also found at the start of "column 12". A match followed by a digit is therefore
  // passed over and the search resumes one character later.
  while (at != std::string::npos && at + column.size() < where.size() &&
         std::isdigit(static_cast<unsigned char>(where[at + column.size()]))) {
    at = where.find(column, at + 1);
  }
  const std::string named_column = " (\"" + name + "\")";
  // When the place does not mention the column at all, the column and its name replace it.
  if (at == std::string::npos) {
    where = column + named_column;
  } else {
    where.insert(at + column.size(), named_column);
  }
  // what() is fixed at construction, so the new place needs a new error; At then carries over the
  // column and rows, which the constructor does not take.
  RunError named(error.kind(), where, error.detail());
  return named.At(error.column(), error.rows());
}

// Takes the errno value as an argument, so building the strings here cannot disturb it. Codes not
// listed stay kDeviceIo.
RunError SystemError(int errno_value, const std::string& path, const std::string& action) {
  ErrorKind kind = ErrorKind::kDeviceIo;
  switch (errno_value) {
    case ENOENT:
      kind = ErrorKind::kFileNotFound;
      break;
    case ENOTDIR:
      kind = ErrorKind::kPathNotFound;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      kind = ErrorKind::kPermissionDenied;
      break;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
      kind = ErrorKind::kDiskFull;
      break;
    case ENOMEM:
      kind = ErrorKind::kOutOfMemory;
      break;
    case EISDIR:
    case EEXIST:
    case ELOOP:
      kind = ErrorKind::kPathFileAccess;
      break;
    // Returns early with its own wording, bypassing the strerror text below.
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
      // Raw, "Device or resource busy" says nothing a user can act on.
      return RunError(ErrorKind::kPathFileAccess, path,
                      action +
                          " failed: the system holds it (a mount point, a file mounted over "
                          "another, or a running program); choose another path");
    default:
      break;
  }
  std::string detail = action + " failed (" + std::strerror(errno_value) + ")";
  return RunError(kind, path, detail);
}

#ifdef _WIN32
RunError WindowsError(unsigned long code, const std::string& path, const std::string& action) {
  ErrorKind kind = ErrorKind::kDeviceIo;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      kind = ErrorKind::kFileNotFound;
      break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      kind = ErrorKind::kPathNotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      kind = ErrorKind::kPermissionDenied;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      kind = ErrorKind::kDiskFull;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      kind = ErrorKind::kOutOfMemory;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      kind = ErrorKind::kPathFileAccess;
      break;
    default:
      break;
  }
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in `text`, hence the cast of a pointer
  // to that pointer and the LocalFree below. Inserts are ignored because no arguments are passed
  // for placeholders such as %1.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  if (length > 0 && text != nullptr) {
    words = Utf8FromWide(std::wstring_view(text, length));
    ::LocalFree(text);
    // System messages usually end in a full stop and a line break, which would otherwise land
    // inside the closing parenthesis.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
      words.pop_back();
    }
  }
  // Covers both a code the system has no text for and a text that was trimmed away entirely.
  if (words.empty()) words = "system error " + std::to_string(code);
  return RunError(kind, path, action + " failed (" + words + ")");
}
#endif

}  // namespace coldiv
