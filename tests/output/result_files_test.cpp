// Preparing the result files: what gets deleted, what is refused, what is never touched.
#include "output/result_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>  // setrlimit
#include <sys/stat.h>      // mkfifo
#endif

#include <csignal>
#include <filesystem>

#include "common/run_error.h"
#include "test_support.h"

namespace coldiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempFolder;
using ::testing::ThrowsMessage;
using testing::WriteFile;

// GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own empty
// folder_, which the TempFolder destructor removes afterwards.
class ResultFilesTest : public ::testing::Test {
 protected:
  ResultFile Prepare() {
    return PrepareResultFiles(folder_ / "results2.txt", folder_ / "results.txt");
  }
  TempFolder folder_;
};

TEST_F(ResultFilesTest, OldFilesAreReplacedByAnEmptyResultsFile) {
  WriteFile(folder_ / "results.txt", "old companion");
  WriteFile(folder_ / "results2.txt", "old results\r\n");
  ResultFile results = Prepare();
  EXPECT_FALSE(fs::exists(folder_ / "results.txt"));
  EXPECT_EQ(ReadFile(folder_ / "results2.txt"), "");
  results.Append("a\r\n");
  results.Append("b\r\n");
  EXPECT_EQ(ReadFile(folder_ / "results2.txt"), "a\r\nb\r\n");  // in the file at once
  CloseResultFiles(results);
  ResultFile companion = OpenCompanionFile(folder_ / "results.txt");
  EXPECT_TRUE(fs::is_regular_file(folder_ / "results.txt"));
}

TEST_F(ResultFilesTest, NonFilesAndReadOnlyFilesAreRefusedAndNothingIsDeleted) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path&);
    const char* message;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "error 75"},
#ifndef _WIN32
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "error 75"},
#endif
      {"read-only file",
       [](const fs::path& p) {
         // The content has to be written first: once the write permission is gone, an ordinary
         // user's stream could no longer open the file for writing.
         WriteFile(p, "keep me");
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
       },
       "error 70: permission denied"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"results.txt", "results2.txt"}) {
      SCOPED_TRACE(std::string(c.name) + " at " + name);
      // A fresh folder for each pair of case and name; in the shared folder_ an entry planted in
      // one round would still be there in the next.
      TempFolder folder;
      // The bad entry takes each of the two names in turn and a normal file takes the other.
      // Whichever path is examined first, the normal file must survive, which shows that both are
      // checked before either is deleted.
      const char* other = std::string(name) == "results.txt" ? "results2.txt" : "results.txt";
      WriteFile(folder / other, "other file");
      c.plant(folder / name);
      EXPECT_THAT([&] { PrepareResultFiles(folder / "results2.txt", folder / "results.txt"); },
                  ThrowsMessage<RunError>(HasSubstr(c.message)));
      EXPECT_EQ(ReadFile(folder / other), "other file");
    }
  }
}

// Symbolic links need a privilege on Windows; there the files are created exclusively too.
#ifndef _WIN32
TEST_F(ResultFilesTest, SymbolicLinkIsReplacedAndItsTargetLeftAlone) {
  TempFolder elsewhere;
  WriteFile(elsewhere / "precious.txt", "precious");
  fs::create_symlink(elsewhere / "precious.txt", folder_ / "results2.txt");
  ResultFile results = Prepare();
  results.Append("line\r\n");
  // ReadFile follows links, so reading the line back below would also succeed through a surviving
  // link; this check and the one on the target tell the two cases apart.
  EXPECT_FALSE(fs::is_symlink(folder_ / "results2.txt"));
  EXPECT_EQ(ReadFile(elsewhere / "precious.txt"), "precious");
  EXPECT_EQ(ReadFile(folder_ / "results2.txt"), "line\r\n");
}

TEST_F(ResultFilesTest, LinkPlantedAfterTheDeletionIsRefused) {
  TempFolder elsewhere;
  WriteFile(elsewhere / "precious.txt", "precious");
  ResultFile results = Prepare();
  // Prepare has left this name free, so the link appears in the gap between deletion and creation.
  // Following it would open precious.txt for writing.
  fs::create_symlink(elsewhere / "precious.txt", folder_ / "results.txt");
  EXPECT_THAT([&] { OpenCompanionFile(folder_ / "results.txt"); },
              ThrowsMessage<RunError>(HasSubstr("error 75")));
  EXPECT_EQ(ReadFile(elsewhere / "precious.txt"), "precious");
}
#endif

TEST_F(ResultFilesTest, MissingFolderIsPathNotFound) {
  // The parent folder "no" is never created, and this must give error 76, not the 75 expected
  // where a folder occupies the name.
  EXPECT_THAT(
      [&] { PrepareResultFiles(folder_ / "no" / "results2.txt", folder_ / "no" / "results.txt"); },
      ThrowsMessage<RunError>(HasSubstr("error 76: path not found")));
}

// Lines go to the file in blocks, in order and whole; where a block does not fit, the file
// still holds every line that fits, as if each had gone alone, and the write's error is
// raised (a file size limit of 1000 bytes: 14 lines of 70).
TEST_F(ResultFilesTest, LinesGoInBlocksAndEveryLineThatFitsIsKept) {
  const auto line = [](int i) {
    std::string text = "line " + std::to_string(i) + ",";
    text.resize(68, 'x');
    return text + "\r\n";
  };
  {
    ResultFile results = Prepare();
    ResultLines lines(results);
    std::string expected;
    for (int i = 0; i < 2000; ++i) {  // 140 KB: two blocks go while they are added
      lines.Add(line(i));
      expected += line(i);
    }
    lines.Flush();
    EXPECT_EQ(ReadFile(folder_ / "results2.txt"), expected);
  }
#if defined(__linux__)
  const long kept = testing::InChildProcess([&]() -> long {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return -1;
    ResultFile results = Prepare();
    ResultLines lines(results);
    for (int i = 0; i < 30; ++i) lines.Add(line(i));
    try {
      lines.Flush();
    } catch (const RunError& error) {
      if (std::string(error.what()).find("error 61: disk full") == std::string::npos) return -2;
      return static_cast<long>(fs::file_size(folder_ / "results2.txt"));
    }
    return -3;  // no error
  });
  EXPECT_EQ(kept, 14 * 70);
  std::string fitting;
  for (int i = 0; i < 14; ++i) fitting += line(i);
  EXPECT_EQ(ReadFile(folder_ / "results2.txt"), fitting);
#endif
}

}  // namespace
}  // namespace coldiv
