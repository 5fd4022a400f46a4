// One run at a time in a folder, on Windows: a named mutex per folder.
//
// A folder cannot be locked there as a file can, so the lock is a mutex named after the
// folder's full path (case folded, as the file system folds it). It adds nothing to the
// folder, and the system drops it when the process ends, however it ends.
#include <windows.h>

#include <cwctype>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "common/run_error.h"
#include "output/folder_lock.h"

namespace coldiv {

FolderLock::FolderLock(FolderLock&& other) noexcept
    : handle_(std::exchange(other.handle_, std::intptr_t{-1})) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, std::intptr_t{-1});
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FolderLock LockRunFolder(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder.empty() ? "." : folder;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw RunError(ErrorKind::kPathNotFound, PathText(path), "the folder does not exist");
  }
  wchar_t full[32768];
  const DWORD length = ::GetFullPathNameW(path.c_str(), 32768, full, nullptr);
  if (length == 0 || length >= 32768) return FolderLock();
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the folded path
  for (DWORD i = 0; i < length; ++i) {
    wchar_t ch = static_cast<wchar_t>(std::towlower(full[i]));
    if (ch == L'/') ch = L'\\';
    if (ch == L'\\' && i + 1 == length) break;  // C:\temp\ is C:\temp
    hash = (hash ^ static_cast<std::uint64_t>(ch)) * 1099511628211ull;
  }
  const std::wstring name = L"Local\\coldiv-run-folder-" + std::to_wstring(hash);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return FolderLock();  // no lock to be had: the run goes on unlocked
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    throw RunError(ErrorKind::kPermissionDenied, PathText(path),
                   "another run is using this folder (its result files are open); nothing was "
                   "deleted. Run again when it has ended, or run in another folder");
  }
  return FolderLock(reinterpret_cast<std::intptr_t>(mutex));
}

}  // namespace coldiv
