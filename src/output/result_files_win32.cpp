// The result files on Windows: the same guarantees as on POSIX systems from the Win32 calls.
//
// A result file is created new (never following or reusing what stands at its path) and held
// open with a share mode that lets others read it but neither write, rename nor delete it
// while the run lasts. Every write is checked, and a failed one cut back to whole lines.
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "common/run_error.h"
#include "output/result_files.h"
#include "output/result_files_calls.h"

namespace coldiv {
namespace {

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::optional<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The identity of the file at `path` (not following a link), or none when nothing is there.
std::optional<FileIdentity> IdentityAt(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileIdentity> identity = IdentityOf(file);
  ::CloseHandle(file);
  return identity;
}

bool Same(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  return a && b && a->device == b->device && a->inode == b->inode;
}

[[noreturn]] void RefuseDeletion(const std::filesystem::path& path, const std::string& why) {
  throw RunError(ErrorKind::kPermissionDenied, PathText(path),
                 why + ", so the old result file cannot be deleted; nothing was deleted");
}

}  // namespace

namespace result_file_calls {

namespace {

// Raises unless the path is absent, or a file or link that this process may delete now.
void RequireOneDeletable(const std::filesystem::path& path,
                         const std::filesystem::path& data_path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    if (error == ERROR_PATH_NOT_FOUND) {
      throw RunError(ErrorKind::kPathNotFound, PathText(path), "the folder does not exist");
    }
    throw WindowsError(error, PathText(path), "checking the result file");
  }
  if (!data_path.empty() && Same(IdentityAt(path), IdentityAt(data_path))) {
    throw RunError(ErrorKind::kPathFileAccess, PathText(data_path),
                   "the data file is the same file as " + PathText(path.filename()) +
                       " (a link), which a run deletes first; nothing was deleted");
  }
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw RunError(ErrorKind::kPathFileAccess, PathText(path),
                   "a folder stands where the result file goes; nothing was deleted");
  }
  if (!link && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    RefuseDeletion(path, "the result file is read-only");
  }
  // Opening it for deletion asks exactly what deleting it will: a program that holds it open
  // without letting others delete it, or a file this user may not delete, refuses here.
  HANDLE file =
      ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      RefuseDeletion(path, "another program has the result file open");
    }
    if (error == ERROR_ACCESS_DENIED)
      RefuseDeletion(path, "this user may not delete the result file");
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw WindowsError(error, PathText(path), "checking the result file");
  }
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    throw RunError(ErrorKind::kPathFileAccess, PathText(path),
                   "something other than a file stands where the result file goes; nothing was "
                   "deleted");
  }
  ::CloseHandle(file);
}

}  // namespace

void RequireDeletable(std::initializer_list<std::filesystem::path> paths,
                      const std::filesystem::path& data_path) {
  for (const std::filesystem::path& path : paths) RequireOneDeletable(path, data_path);
}

void DeleteIfPresent(const std::filesystem::path& path) {
  // Renamed aside first: a file that another program (an indexer, an antivirus) holds open
  // with delete sharing only waits to be deleted, and keeps its name until that program
  // closes it, which would stop the new file from being created at the path.
  static std::atomic<unsigned> attempt = 0;
  std::filesystem::path aside = path;
  aside += L".coldiv-deleting-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(++attempt);
  const std::filesystem::path* doomed = &path;
  if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
    doomed = &aside;
  } else if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
    return;
  }
  if (!::DeleteFileW(doomed->c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      throw WindowsError(error, PathText(*doomed), "deleting the old result file");
    }
  }
}

ResultFile CreateForAppending(const std::filesystem::path& path) {
  // CREATE_NEW: whatever was planted at the path since it was cleared is refused, not
  // followed. FILE_SHARE_READ only: no other program may write, rename or delete the file
  // while the run holds it.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
      throw RunError(ErrorKind::kPathNotFound, PathText(path.parent_path()),
                     "the folder does not exist");
    }
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      throw RunError(ErrorKind::kPathFileAccess, PathText(path),
                     "something appeared at the result path after it was cleared; it was left "
                     "alone");
    }
    if (error == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      // A deleted file that another program still holds open keeps its name until then.
      throw RunError(ErrorKind::kPathFileAccess, PathText(path),
                     "the old result file is deleted but another program still holds it open "
                     "(an indexer or an antivirus?); close that program or try again");
    }
    throw WindowsError(error, PathText(path), "creating the result file");
  }
  const std::optional<FileIdentity> identity = IdentityOf(file);
  if (!identity) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    throw WindowsError(error, PathText(path), "examining the new result file");
  }
  return ResultFile(reinterpret_cast<std::intptr_t>(file), path, *identity);
}

}  // namespace result_file_calls

ResultFile::ResultFile(ResultFile&& other) noexcept
    : handle_(std::exchange(other.handle_, std::intptr_t{-1})),
      size_(other.size_),
      path_(std::move(other.path_)),
      identity_(other.identity_) {}

ResultFile& ResultFile::operator=(ResultFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(Handle(handle_));
    handle_ = std::exchange(other.handle_, std::intptr_t{-1});
    size_ = other.size_;
    path_ = std::move(other.path_);
    identity_ = other.identity_;
  }
  return *this;
}

ResultFile::~ResultFile() {
  if (handle_ != -1) ::CloseHandle(Handle(handle_));
}

void ResultFile::Append(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), std::size_t{1} << 30));
    const bool ok = ::WriteFile(Handle(handle_), rest.data(), size, &written, nullptr);
    if (ok && written > 0) {
      rest.remove_prefix(written);
      continue;
    }
    RunError error =
        !ok ? WindowsError(::GetLastError(), PathText(path_), "writing the result file")
            : RunError(ErrorKind::kDiskFull, PathText(path_), "the write stored nothing");
    // Take back the part of the text that did get in, so the file ends with a whole line.
    if (rest.size() < text.size()) {
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(size_);
      if (::SetFilePointerEx(Handle(handle_), end, nullptr, FILE_BEGIN)) {
        ::SetEndOfFile(Handle(handle_));
      }
    }
    throw error;
  }
  size_ += text.size();
}

void ResultFile::RequireInPlace() const {
  if (!Same(IdentityAt(path_), identity_)) {
    throw RunError(ErrorKind::kPathFileAccess, PathText(path_),
                   "another program deleted or replaced the file while this run wrote it, so "
                   "what it wrote is not there");
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Handle(handle_), &size) ||
      static_cast<std::size_t>(size.QuadPart) != size_) {
    throw RunError(ErrorKind::kPathFileAccess, PathText(path_),
                   "another program changed the file while this run wrote it (it holds " +
                       std::to_string(size.QuadPart) + " bytes, this run wrote " +
                       std::to_string(size_) + ")");
  }
}

void ResultFile::Close() {
  if (handle_ == -1) return;
  HANDLE file = Handle(std::exchange(handle_, std::intptr_t{-1}));
  if (!::CloseHandle(file)) {
    throw WindowsError(::GetLastError(), PathText(path_), "closing the result file");
  }
}

}  // namespace coldiv
