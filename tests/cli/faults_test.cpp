// Faults of the file system and hostile data files, end to end through coldiv-cli: the run
// either gives the right lines or stops with a clear error, never crashes, never reports a
// failure as success, and keeps the lines it finished.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/cli_runner.h"
#include "test_support.h"

namespace coldiv {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::CrLfLines;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RunIn;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::WriteFile;

constexpr const char* kGoodData = "1,4\r\n2,1\r\n3,2\r\n";

// A failed run: exit status 1 and one line on stderr naming the kind.
void ExpectFailure(const CliRun& run, const std::string& kind) {
  EXPECT_EQ(run.exit_status, 1) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, StartsWith("coldiv-cli: error "));
  EXPECT_THAT(run.stderr_text, HasSubstr(kind));
  EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1);
}

TEST(FaultsTest, WhatStandsAtAResultPath) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
    const char* kind;  // nullptr: the run succeeds
  } cases[] = {
      {"read-only file",
       [](const fs::path& at, const fs::path&) {
         WriteFile(at, "old");
         fs::permissions(at, fs::perms::owner_read);
       },
       "error 70: permission denied"},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "error 75: path/file access error"},
      {"FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "error 75: path/file access error"},
      {"symbolic link to another file",
       [](const fs::path& at, const fs::path& elsewhere) {
         WriteFile(elsewhere / "precious.txt", "precious");
         fs::create_symlink(elsewhere / "precious.txt", at);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    for (const char* name : {"results2.txt", "results.txt"}) {
      SCOPED_TRACE(std::string(c.name) + " at " + name);
      TempFolder folder;
      TempFolder elsewhere;
      WriteFile(folder / "f3.txt", kGoodData);
      const bool at_results = std::string(name) == "results2.txt";
      const char* other = at_results ? "results.txt" : "results2.txt";
      WriteFile(folder / other, "other");
      c.plant(folder / name, elsewhere.path());
      CliRun run = RunIn(folder);
      if (c.kind == nullptr) {
        EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
        EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), 2u);
        EXPECT_EQ(ReadFile(elsewhere / "precious.txt"), "precious");
      } else {
        ExpectFailure(run, c.kind);
        EXPECT_EQ(ReadFile(folder / other), "other");  // nothing was deleted
      }
    }
  }
}

TEST(FaultsTest, DataFileThatCannotBeRead) {
  {
    SCOPED_TRACE("a folder");
    TempFolder folder;
    fs::create_directory(folder / "f3.txt");
    ExpectFailure(RunIn(folder), "error 75: path/file access error");
  }
  {
    SCOPED_TRACE("a FIFO: refused at once, not waited on");
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "f3.txt").c_str(), 0644), 0);
    ExpectFailure(RunIn(folder), "error 75: path/file access error");
  }
  {
    SCOPED_TRACE("no read permission");
    TempFolder folder;
    WriteFile(folder / "f3.txt", kGoodData);
    fs::permissions(folder / "f3.txt", fs::perms::none);
    fs::permissions(folder.path(), fs::perms::all);
    // Root reads anything: run as nobody then, in a folder nobody may write.
    const std::string as_nobody =
        ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    ExpectFailure(RunIn(folder, as_nobody), "error 70: permission denied");
  }
}

TEST(FaultsTest, FullDiskKeepsWholeLines) {
  // A tiny file system of its own; needs the right to mount, as root in CI has.
  TempFolder folder;
  if (::mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=8k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  struct Unmount {
    const fs::path& path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{folder.path()};
  std::string row;
  for (int c = 0; c < 120; ++c) row += (c ? "," : "") + std::to_string(c + 1);
  WriteFile(folder / "f3.txt", row + "\r\n" + row + "7\r\n" + row + "3\r\n");
  CliRun run = RunIn(folder);
  ExpectFailure(run, "error 61: disk full");
  const std::string text = ReadFile(folder / "results2.txt");
  EXPECT_GT(CrLfLines(text).size(), 0u);
  EXPECT_LT(CrLfLines(text).size(), 120u);
  EXPECT_TRUE(text.ends_with("\r\n"));
}

TEST(FaultsTest, HostileDataFiles) {
  const std::string megabyte_of_digits(1 << 20, '7');
  std::string million_fields;
  for (int i = 0; i < 1000000; ++i) million_fields += i ? ",1" : "1";
  struct Case {
    const char* name;
    std::string data;
    const char* kind;  // nullptr: the run succeeds
    std::size_t lines;
  } cases[] = {
      {"NUL bytes and invalid UTF-8 read as 0",
       std::string("1,\0\0\r\n\xff\xfe,2\r\n3,5\xc3\x28\r\n", 19), nullptr, 2},
      {"a megabyte of digits overflows", "1,2\r\n3," + megabyte_of_digits + "\r\n",
       "error 6: overflow", 0},
      {"a megabyte of digits after the point", "1,0." + megabyte_of_digits + "\r\n2,1\r\n", nullptr,
       2},
      {"a line of a million fields, single row", million_fields + "\r\n",
       "error 11: division by zero", 0},
      {"subnormals and the largest double", "4.9e-324,1\r\n1e-320,2\r\n", nullptr, 2},
      {"squares beyond the double range", "1.7976931348623157e308,1\r\n1,1\r\n",
       "error 6: overflow: row similarity", 0},
      {"1e309", "1,1e309\r\n", "error 6: overflow", 0},
      {"products of lengths overflow", "1e100,0\r\n1e120,1e100\r\n1,1\r\n",
       "error 6: overflow: row similarity, rows 1 and 2", 0},
      {"mixed line ends", "1,2\r3,4\r\n5,6\n7\r", nullptr, 2},
      {"two tiny rows: their lengths' product underflows", "1\r\n1e-100\r\n-1e-100\r\n",
       "error 11: division by zero: row similarity, rows 2 and 3", 0},
      {"the same in a wide sparse layout",
       "1,0,0,0,0,0,0,0,1\r\n0,1e-100,0,0,0,0,0,0,0\r\n2,0,1,1,1,1,1,1,1\r\n"
       "0,0,1,1,1,1,1,1,1\r\n0,2e-100,0,0,0,0,0,0,0\r\n",
       "error 11: division by zero: row similarity, rows 2 and 5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WriteFile(folder / "f3.txt", c.data);
    CliRun run = RunIn(folder);
    if (c.kind == nullptr) {
      EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    } else {
      ExpectFailure(run, c.kind);
    }
    EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), c.lines);
  }
}

TEST(FaultsTest, RunningOutOfMemoryIsAnErrorNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
  // 3 million fields: the matrix alone needs more than the 64 MiB of address space allowed.
  TempFolder folder;
  std::string line;
  for (int i = 0; i < 1000; ++i) line += i ? ",1" : "1";
  std::string data;
  for (int r = 0; r < 3000; ++r) data += line + "\r\n";
  WriteFile(folder / "f3.txt", data);
  CliRun run = RunIn(folder, "ulimit -v 65536; ");
  ExpectFailure(run, "error 7: out of memory");
}

}  // namespace
}  // namespace coldiv
