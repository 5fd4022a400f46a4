// The data file reader's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/run_error.h"
#include "input/data_file.h"
#include "input/read_in_parts.h"

namespace coldiv {

// Opens the file, accepts only a regular one and records its size and modification time, which
// RequireUnchanged later compares. An exception leaves no descriptor open.
DataFileReader::DataFileReader(const std::filesystem::path& path) : path_(path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is rejected below.
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (handle_ < 0) {
    // Saved at once, because building the folder path and looking it up below may overwrite errno.
    int error = errno;
    std::error_code ignored;
    // A bare file name such as "data.csv" has no parent path, so the current folder stands for it.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // ENOENT is reported for a missing file and a missing folder alike; looking up the folder
    // separates the two messages.
    if (error == ENOENT && !std::filesystem::is_directory(folder, ignored)) {
      throw RunError(ErrorKind::kPathNotFound, path.string(), "the folder does not exist");
    }
    throw SystemError(error, path.string(), "opening the data file");
  }
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    throw RunError(
        ErrorKind::kPathFileAccess, path.string(),
        S_ISDIR(info.st_mode) ? "this is a folder, not a data file" : "this is not a regular file");
  }
  ::fcntl(static_cast<int>(handle_), F_SETFL,
          ::fcntl(static_cast<int>(handle_), F_GETFL) & ~O_NONBLOCK);
  file_size_ = static_cast<std::size_t>(info.st_size);
  modified_seconds_ = info.st_mtim.tv_sec;
  modified_nanoseconds_ = info.st_mtim.tv_nsec;
}

// Call this after the last read, with the number of bytes read in total. For example, 100 bytes at
// opening, 100 read and 120 now counts as changed.
void DataFileReader::RequireUnchanged(std::size_t bytes_read) const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0)
    throw SystemError(errno, path_.string(), "examining the data file");
  const auto size_now = static_cast<std::size_t>(info.st_size);
  // A file whose size the system reports as 0 (procfs) can only be read as it comes.
  const bool size_known = file_size_ > 0 || size_now > 0;
  // When both sizes are 0, bytes_read is left out and only the modification times are compared.
  const bool changed = (size_known && (bytes_read != file_size_ || size_now != file_size_)) ||
                       info.st_mtim.tv_sec != modified_seconds_ ||
                       info.st_mtim.tv_nsec != modified_nanoseconds_;
  if (changed) {
    throw RunError(ErrorKind::kDeviceIo, path_.string(),
                   "the data file changed while it was read (" + std::to_string(file_size_) +
                       " bytes when opened, " + std::to_string(bytes_read) + " read, " +
                       std::to_string(size_now) +
                       " now): another program is writing it; run again when it is complete");
  }
}

DataFileReader::~DataFileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Repeats pread until the buffer is full or the file ends, so a result below size means the end
// was reached. If 6 of 10 bytes arrive, the next call asks for 4 at offset + 6. The position that
// Read uses does not move.
std::size_t ReadFileAt(std::intptr_t handle, char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& source, const char* action) {
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got = ::pread(static_cast<int>(handle), buffer + total, size - total,
                                static_cast<off_t>(offset + total));
    // A signal interrupted the call before any byte was transferred, so the same request is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw SystemError(errno, source, action);
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

std::size_t DataFileReader::ReadAt(char* buffer, std::size_t size, std::uint64_t offset) {
  return ReadFileAt(handle_, buffer, size, offset, path_.string(), "reading the data file");
}

// Returns what one successful read delivers, which may be less than size; for a nonzero size, 0
// means the end of the file.
std::size_t DataFileReader::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw SystemError(errno, path_.string(), "reading the data file");
  }
}

}  // namespace coldiv
