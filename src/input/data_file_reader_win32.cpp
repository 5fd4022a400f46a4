// The data file reader's system calls on Windows.
#include <windows.h>

#include <algorithm>
#include <string>

#include "common/path_text.h"
#include "common/run_error.h"
#include "input/data_file.h"
#include "input/read_in_parts.h"

namespace coldiv {
namespace {

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

struct FileState {
  std::size_t size = 0;
  std::int64_t written = 0;  // last write time, 100 ns ticks
};

// Returns false and leaves state untouched when either query fails, so that the caller can still
// ask GetLastError for the reason.
bool Examine(HANDLE file, FileState& state) {
  LARGE_INTEGER size{};
  FILETIME written{};
  if (!::GetFileSizeEx(file, &size) || !::GetFileTime(file, nullptr, nullptr, &written)) {
    return false;
  }
  state.size = static_cast<std::size_t>(size.QuadPart);
  // The two 32-bit halves form one tick count: high 1 and low 5 give 4294967301.
  state.written = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return true;
}

}  // namespace

DataFileReader::DataFileReader(const std::filesystem::path& path) : path_(path) {
  // CreateFileW, opened as below, refuses a folder with a mere access error, so folders are
  // recognised first. If the attributes cannot be had, the open goes ahead and reports the reason
  // itself.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw RunError(ErrorKind::kPathFileAccess, PathText(path), "this is a folder, not a data file");
  }
  // Others may go on reading and writing it; a change while it is read is caught afterwards.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw WindowsError(::GetLastError(), PathText(path), "opening the data file");
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  // A device (NUL, CON) or a pipe is not a data file; reading one could wait forever.
  FileState state;
  // The type is tested first, so Examine is asked only about disk files.
  if (::GetFileType(file) != FILE_TYPE_DISK || !Examine(file, state)) {
    ::CloseHandle(file);
    // The handle is closed here because the destructor does not run when a constructor throws.
    handle_ = -1;
    throw RunError(ErrorKind::kPathFileAccess, PathText(path), "this is not a regular file");
  }
  file_size_ = state.size;
  // Splits the 100 ns ticks into whole seconds and remaining nanoseconds: 25,000,003 ticks become
  // 2 s and 500,000,300 ns. The seconds count from the FILETIME epoch, not the Unix one, so they
  // serve only for comparison with times from the same source.
  modified_seconds_ = state.written / 10'000'000;
  modified_nanoseconds_ = state.written % 10'000'000 * 100;
}

void DataFileReader::RequireUnchanged(std::size_t bytes_read) const {
  FileState now;
  if (!Examine(Handle(handle_), now)) {
    throw WindowsError(::GetLastError(), PathText(path_), "examining the data file");
  }
  // Undoes the constructor's split without loss, since the nanoseconds are a multiple of 100: 2 s
  // and 500,000,300 ns give 25,000,003 ticks again.
  const std::int64_t written_then = modified_seconds_ * 10'000'000 + modified_nanoseconds_ / 100;
  // An empty file gets no exemption here: the byte count, the size and the write time must all
  // match.
  if (bytes_read != file_size_ || now.size != file_size_ || now.written != written_then) {
    throw RunError(ErrorKind::kDeviceIo, PathText(path_),
                   "the data file changed while it was read (" + std::to_string(file_size_) +
                       " bytes when opened, " + std::to_string(bytes_read) + " read, " +
                       std::to_string(now.size) +
                       " now): another program is writing it; run again when it is complete");
  }
}

DataFileReader::~DataFileReader() {
  // -1 is the value of INVALID_HANDLE_VALUE, so it marks that there is nothing to close.
  if (handle_ != -1) ::CloseHandle(Handle(handle_));
}

std::size_t DataFileReader::Read(char* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Without the cap of 1 GiB, a request for exactly 4 GiB would be
  // cut to 0 and look like the end of the file. A larger request therefore returns short, and the
  // caller must call again for the rest.
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
  if (!::ReadFile(Handle(handle_), buffer, wanted, &got, nullptr)) {
    throw WindowsError(::GetLastError(), PathText(path_), "reading the data file");
  }
  return got;
}

// Loops until size bytes have arrived or the file ends, so requests above 1 GiB are filled in
// several parts. Unlike pread, ReadFile also moves the handle's position, so a later Read
// continues from where this one stopped.
std::size_t ReadFileAt(std::intptr_t handle, char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& source, const char* action) {
  std::size_t total = 0;
  while (total < size) {
    // The offset in the OVERLAPPED of a handle opened for synchronous reading: a read there,
    // as pread's on POSIX.
    OVERLAPPED at{};
    // The 64-bit position is passed in two halves: 5 GiB is 0x140000000, giving Offset 0x40000000
    // and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset + total);
    at.OffsetHigh = static_cast<DWORD>((offset + total) >> 32);
    DWORD got = 0;
    const auto wanted =
        static_cast<DWORD>(std::min<std::size_t>(size - total, std::size_t{1} << 30));
    if (!::ReadFile(Handle(handle), buffer + total, wanted, &got, &at)) {
      const DWORD error = ::GetLastError();
      // With an OVERLAPPED, a read starting at or past the end fails with this code instead of
      // succeeding with 0 bytes; both count as the end here.
      if (error == ERROR_HANDLE_EOF) break;
      throw WindowsError(error, source, action);
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

std::size_t DataFileReader::ReadAt(char* buffer, std::size_t size, std::uint64_t offset) {
  return ReadFileAt(handle_, buffer, size, offset, PathText(path_), "reading the data file");
}

}  // namespace coldiv
