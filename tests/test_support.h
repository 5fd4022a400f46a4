// Helpers shared by the tests: a temporary folder per test and small file utilities.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/data_matrix.h"

#if defined(__linux__)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace coldiv::testing {

/// A fresh folder under the system's temporary directory, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    // A new name each time: created exclusively, so no other test's folder is ever reused.
    static std::mt19937_64 names(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = std::filesystem::temp_directory_path() /
                                        ("coldiv-test-" + std::to_string(names() % 1000000000));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no temporary folder could be created");
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Lines of a results file, split at CR LF (which every line must end with).
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

/// A data matrix from rows written out as in the data file: {{1, 4}, {2, 1}, {3, 2}}.
inline DataMatrix MatrixFromRows(const std::vector<std::vector<double>>& rows) {
  DataMatrix m;
  m.rows = rows.size();
  m.columns = rows.empty() ? 0 : rows[0].size();
  m.values.resize(m.rows * m.columns);
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.columns; ++c) m.values[c * m.rows + r] = rows[r][c];
  }
  return m;
}

/// A one-column data matrix.
inline DataMatrix MatrixFromColumn(const std::vector<double>& column) {
  std::vector<std::vector<double>> rows;
  for (double v : column) rows.push_back({v});
  return MatrixFromRows(rows);
}

#if defined(__linux__)
/// Runs `measure` in a child process of its own and returns what it returns, or -1 where it
/// threw or the child failed: the child's memory beside what this process already held
/// (which every such child shares alike).
inline long InChildProcess(const std::function<long()>& measure) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(report[0]);
    long result = -1;
    try {
      result = measure();
    } catch (...) {
      result = -1;
    }
    const bool written = ::write(report[1], &result, sizeof result) == sizeof result;
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  long result = -1;
  if (::read(report[0], &result, sizeof result) != sizeof result) result = -1;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

/// The resident bytes a `/proc/self/status` line names (VmRSS, VmHWM), or -1.
inline long StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

/// The child's resident bytes right after `work`, or -1 where it failed or returned false:
/// what `work` leaves resident.
inline long ResidentBytesAfter(const std::function<bool()>& work) {
  return InChildProcess([&]() -> long {
    long pages = 0;
    if (!work()) return -1;
    std::ifstream statm("/proc/self/statm");
    return statm >> pages >> pages ? pages * ::sysconf(_SC_PAGESIZE) : -1;
  });
}

/// How far the child's resident bytes rose at their peak during `work` above what it held
/// before, or -1 where it failed or returned false (the peak is reset first).
inline long PeakResidentGrowthOf(const std::function<bool()>& work) {
  return InChildProcess([&]() -> long {
    {
      std::ofstream clear_refs("/proc/self/clear_refs");
      if (!(clear_refs << "5" << std::flush)) return -1;  // resets the peak (VmHWM)
    }
    const long before = StatusBytes("VmRSS");
    if (before < 0 || !work()) return -1;
    const long peak = StatusBytes("VmHWM");
    return peak < 0 ? -1 : peak - before;
  });
}

/// Expects what work(threads) leaves resident (each run in a process of its own) to grow by
/// less than `slack` bytes from one thread to sixteen.
inline void ExpectResidentNotGrowingWithThreads(const std::function<bool(unsigned)>& work,
                                                long slack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed blocks in quarantine by design";
#endif
  const long one_thread = ResidentBytesAfter([&] { return work(1); });
  const long sixteen = ResidentBytesAfter([&] { return work(16); });
  ASSERT_GT(one_thread, 0);
  ASSERT_GT(sixteen, 0);
  EXPECT_LT(sixteen, one_thread + slack)
      << one_thread << " bytes on one thread, " << sixteen << " on sixteen";
}
#endif

}  // namespace coldiv::testing
