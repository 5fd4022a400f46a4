#include "common/run_error.h"

#include <cerrno>
#include <cstring>

namespace coldiv {

int ErrorNumber(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument:
      return 5;
    case ErrorKind::kOverflow:
      return 6;
    case ErrorKind::kOutOfMemory:
      return 7;
    case ErrorKind::kSubscriptOutOfRange:
      return 9;
    case ErrorKind::kDivisionByZero:
      return 11;
    case ErrorKind::kFileNotFound:
      return 53;
    case ErrorKind::kDeviceIo:
      return 57;
    case ErrorKind::kDiskFull:
      return 61;
    case ErrorKind::kInputPastEndOfFile:
      return 62;
    case ErrorKind::kPermissionDenied:
      return 70;
    case ErrorKind::kPathFileAccess:
      return 75;
    case ErrorKind::kPathNotFound:
      return 76;
  }
  return 0;
}

const char* ErrorKindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kOverflow:
      return "overflow";
    case ErrorKind::kOutOfMemory:
      return "out of memory";
    case ErrorKind::kSubscriptOutOfRange:
      return "subscript out of range";
    case ErrorKind::kDivisionByZero:
      return "division by zero";
    case ErrorKind::kFileNotFound:
      return "file not found";
    case ErrorKind::kDeviceIo:
      return "device I/O error";
    case ErrorKind::kDiskFull:
      return "disk full";
    case ErrorKind::kInputPastEndOfFile:
      return "input past end of file";
    case ErrorKind::kPermissionDenied:
      return "permission denied";
    case ErrorKind::kPathFileAccess:
      return "path/file access error";
    case ErrorKind::kPathNotFound:
      return "path not found";
  }
  return "unknown error";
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
  std::string message = "error " + std::to_string(ErrorNumber(kind)) + ": " + ErrorKindText(kind);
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
