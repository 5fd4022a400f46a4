#include "common/run_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace coldiv {

namespace {

struct KindText {
  ErrorKind kind;
  const char* text;
};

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

namespace {

// Control characters (a line feed in a folder's name, say) written as escapes, so that the
// message stays one line however the path is spelt.
std::string EscapeControlCharacters(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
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
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

std::string ComposeMessage(ErrorKind kind, const std::string& where, const std::string& detail) {
  const char* words = ErrorKindText(kind);
  std::string message = "error " + std::to_string(ErrorNumber(kind)) + ": " +
                        (words != nullptr ? words : "unknown error");
  if (!where.empty()) message += ": " + EscapeControlCharacters(where);
  if (!detail.empty()) message += ": " + EscapeControlCharacters(detail);
  return message;
}

}  // namespace

RunError::RunError(ErrorKind kind, std::string where, std::string detail)
    : std::runtime_error(ComposeMessage(kind, where, detail)),
      kind_(kind),
      where_(std::move(where)),
      detail_(std::move(detail)) {}

RunError ColumnError(ErrorKind kind, std::size_t c, std::string detail) {
  RunError error(kind, ColumnWhere(c), std::move(detail));
  error.column_ = c;
  return error;
}

RunError WithColumnName(const RunError& error, const std::string& name) {
  if (!error.column()) return error;
  RunError named(error.kind(), ColumnWhere(*error.column()) + " (\"" + name + "\")",
                 error.detail());
  named.column_ = error.column_;
  named.rows_ = error.rows_;
  return named;
}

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
    case EDQUOT:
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
    default:
      break;
  }
  std::string detail = action + " failed (" + std::strerror(errno_value) + ")";
  return RunError(kind, path, detail);
}

}  // namespace coldiv
