// The table output file on Windows.
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "common/run_error.h"
#include "output/table_output.h"

namespace coldiv {
namespace {

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// A path of "-" borrows the standard output handle and leaves path_ and temporary_ empty, which is
// how the other methods recognise it.
TableOutputFile::TableOutputFile(const std::filesystem::path& path) {
  if (path == "-") {
    handle_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
    return;
  }
  path_ = path;
  // Beside the target, so that the move stays on one volume; CREATE_NEW never reuses or
  // follows what stands at the name.
  for (unsigned attempt = 0;; ++attempt) {
    // For out.tsv in process 1234, the first name tried is .out.tsv.coldiv-1234-0.
    std::filesystem::path candidate =
        path.parent_path() /
        (L"." + path.filename().wstring() + L".coldiv-" + std::to_wstring(::GetCurrentProcessId()) +
         L"-" + std::to_wstring(attempt));
    HANDLE file = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(file);
      temporary_ = std::move(candidate);
      return;
    }
    const DWORD error = ::GetLastError();
    // Only a name already taken is tried again, through attempt 100; other errors throw at once.
    if (error != ERROR_FILE_EXISTS || attempt == 100) {
      throw WindowsError(error, PathText(path), "creating the output file");
    }
  }
}

// A name still in temporary_ means Commit did not finish, so the partial file is discarded and the
// target stays untouched.
TableOutputFile::~TableOutputFile() {
  if (temporary_.empty()) return;
  ::CloseHandle(Handle(handle_));
  ::DeleteFileW(temporary_.c_str());
}

void TableOutputFile::Write(std::string_view text) {
  const std::string name = path_.empty() ? std::string("standard output") : PathText(path_);
  while (!text.empty()) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so 2.5 GiB goes as pieces of at most 1, 1 and 0.5 GiB.
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), std::size_t{1} << 30));
    if (!::WriteFile(Handle(handle_), text.data(), size, &written, nullptr)) {
      throw WindowsError(::GetLastError(), name, "writing");
    }
    // Without this, a write that succeeds but stores nothing would loop forever.
    if (written == 0) throw RunError(ErrorKind::kDiskFull, name, "the write stored nothing");
    text.remove_prefix(written);
  }
}

// Does nothing for standard output or on a second call.
void TableOutputFile::Commit() {
  if (temporary_.empty()) return;
  const HANDLE file = Handle(std::exchange(handle_, std::intptr_t{-1}));
  const bool written = ::FlushFileBuffers(file) != 0;
  // Read before CloseHandle, which may overwrite the last error.
  DWORD error = written ? 0 : ::GetLastError();
  ::CloseHandle(file);
  // The handle was opened without sharing, so it must be closed before the move.
  if (written && !::MoveFileExW(temporary_.c_str(), path_.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = ::GetLastError();
  }
  if (error != 0) {
    ::DeleteFileW(temporary_.c_str());
    // Cleared before the throw so that the destructor does not close the handle again.
    temporary_.clear();
    throw WindowsError(error, PathText(path_), written ? "replacing" : "writing");
  }
  temporary_.clear();
}

}  // namespace coldiv
