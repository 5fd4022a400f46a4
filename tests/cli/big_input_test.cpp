// A data file of more than a gigabyte, end to end: it is read and analysed, and the peak
// memory stays a small multiple of the matrix. Slow (about a minute), so it is built only
// with -DCOLDIV_SLOW_TESTS=ON.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "cli/cli_runner.h"
#include "test_support.h"

namespace coldiv {
namespace {

using testing::CrLfLines;
using testing::ReadFile;
using testing::RunIn;
using testing::TempFolder;

TEST(BigInputTest, GigabyteFileIsReadAndAnalysedInBoundedMemory) {
  constexpr std::size_t kRows = 1000;
  constexpr std::size_t kColumns = 100000;
  TempFolder folder;
  {
    std::ofstream out(folder / "f3.txt", std::ios::binary);
    std::string line;
    for (std::size_t r = 0; r < kRows; ++r) {
      line.clear();
      for (std::size_t c = 0; c < kColumns; ++c) {
        if (c > 0) line += ',';
        line += std::to_string(10000 + (r * 7919 + c * 104729) % 90000) + ".5678";
      }
      line += "\r\n";
      out << line;
    }
  }
  ASSERT_GT(std::filesystem::file_size(folder / "f3.txt"), std::size_t{1} << 30);

  testing::CliRun run = RunIn(folder);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), kColumns);

  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const double peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024;
  const double matrix_bytes = static_cast<double>(kRows * kColumns * sizeof(double));
  RecordProperty("peak_to_matrix", std::to_string(peak_bytes / matrix_bytes));
  EXPECT_LT(peak_bytes, 2.5 * matrix_bytes);  // rows as read plus columns, at the peak
}

}  // namespace
}  // namespace coldiv
