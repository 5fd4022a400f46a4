// Faults of the file system and hostile data files, end to end through coldiv-cli: the run
// either gives the right lines or stops with a clear error, never crashes, never reports a
// failure as success, and keeps the lines it finished.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "cli/cli_runner.h"
#include "common/run_error.h"
#include "test_support.h"

namespace coldiv {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::CrLfLines;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RunCli;
using testing::RunIn;
using ::testing::StartsWith;
using testing::TempFolder;
using ::testing::ThrowsMessage;
using testing::WriteFile;

// Two columns with positive totals (6 and 7), so a run that gets through writes one line per
// column: the tests below expect two lines in results2.txt.
constexpr const char* kGoodData = "1,4\r\n2,1\r\n3,2\r\n";

// A failed run: exit status 1 and one line on stderr naming the kind.
void ExpectFailure(const CliRun& run, const std::string& kind) {
  EXPECT_EQ(run.exit_status, 1) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, StartsWith("coldiv-cli: error "));
  EXPECT_THAT(run.stderr_text, HasSubstr(kind));
  // The count of line feeds must be exactly one, so a message that breaks over two lines, or a
  // second note after it, fails here even when the kind is right.
  EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1);
}

// Plants each obstacle at one result path while an ordinary file stands at the other. The ordinary
// file must survive a refused run, which shows that both paths are examined before either is
// deleted.
TEST(FaultsTest, WhatStandsAtAResultPath) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. The second folder
    // gives a link a target outside the folder the run works in.
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
    const char* kind;  // nullptr: the run succeeds
  } cases[] = {
      {"read-only file",
       [](const fs::path& at, const fs::path&) {
         // Written first and restricted afterwards, for the file has to be writable while it is
         // filled. Root can normally open such a file for writing, so under root the expected
         // refusal cannot rest on a failed open.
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
         // The link's target holds known text: a run that opened the result path and wrote through
         // the link would change it, and the comparison after the run would show that.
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
      // Picks the path that is not under test: with the obstacle at results2.txt, "other" is
      // results.txt, and the reverse.
      const bool at_results = std::string(name) == "results2.txt";
      const char* other = at_results ? "results.txt" : "results2.txt";
      WriteFile(folder / other, "other");
      c.plant(folder / name, elsewhere.path());
      CliRun run = RunIn(folder);
      if (c.kind == nullptr) {
        EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
        // One line for each of the two columns, whichever path the link stood at.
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
    // No process opens the writing end, so an ordinary blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo((folder / "f3.txt").c_str(), 0644), 0);
    ExpectFailure(RunIn(folder), "error 75: path/file access error");
  }
  {
    SCOPED_TRACE("no read permission");
    TempFolder folder;
    WriteFile(folder / "f3.txt", kGoodData);
    fs::permissions(folder / "f3.txt", fs::perms::none);
    // The folder is opened to everyone so that the other user can enter it and write there. The
    // error can then come only from the data file's own permissions.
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
  // A mount that fails, for want of rights or of tmpfs itself, skips the test. The data file
  // written below shares these 8 KB with the results.
  if (::mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=8k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Unmounts on each way out of the test. It is declared after the folder, and locals are
  // destroyed in reverse order, so the file system is gone before the folder's own destructor
  // runs.
  struct Unmount {
    const fs::path& path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{folder.path()};
  std::string row;
  // Builds "1,2,...,120", 371 characters. The second and third rows append a digit to the last
  // field, making it 1207 and 1203, so the three rows still have 120 fields each. The whole file
  // is 1121 bytes, small enough to leave room for some result lines but not for all 120.
  for (int c = 0; c < 120; ++c) row += (c ? "," : "") + std::to_string(c + 1);
  WriteFile(folder / "f3.txt", row + "\r\n" + row + "7\r\n" + row + "3\r\n");
  CliRun run = RunIn(folder);
  ExpectFailure(run, "error 61: disk full");
  const std::string text = ReadFile(folder / "results2.txt");
  // At least one line was finished, and fewer than the 120 a complete run would write: the disk
  // filled up in the middle of the results.
  EXPECT_GT(CrLfLines(text).size(), 0u);
  EXPECT_LT(CrLfLines(text).size(), 120u);
  // A line cut short by the full disk must not remain: the text ends where a finished line ends.
  EXPECT_TRUE(text.ends_with("\r\n"));
}

// For the range cases the arithmetic decides. Rows 1e100,0 and 1e120,1e100 have finite sums of
// squares, about 1e200 and 1e240, but the product of those sums, 1e440, is beyond a double. Rows
// 1e-100 and -1e-100 have sums of 1e-200, whose product, 1e-400, underflows to 0 and leaves a
// division by zero.
TEST(FaultsTest, HostileDataFiles) {
  const std::string megabyte_of_digits(1 << 20, '7');
  std::string million_fields;
  for (int i = 0; i < 1000000; ++i) million_fields += i ? ",1" : "1";
  struct Case {
    const char* name;
    // A std::string, since a case holds NUL bytes: its literal is passed with the length 19 (lines
    // of 6, 6 and 7 bytes), as it would otherwise end at the first NUL.
    std::string data;
    const char* kind;  // nullptr: the run succeeds
    // Lines expected in results2.txt, checked for failed runs too: 0 means the run stopped before
    // it finished a column. The mixed line ends give 2, because a lone LF does not end a line:
    // "5,6\n7" is one row of two fields.
    std::size_t lines;
    const char* same_as = nullptr;  // a clean file whose results the run must give
  } cases[] = {
      {"NUL bytes and invalid UTF-8 read as 0",
       std::string("1,\0\0\r\n\xff\xfe,2\r\n3,5\xc3\x28\r\n", 19), nullptr, 2,
       "1,0\r\n0,2\r\n3,5\r\n"},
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
    const std::string results = ReadFile(folder / "results2.txt");
    EXPECT_EQ(CrLfLines(results).size(), c.lines);
    // Comparing with the results of a clean file pins how the odd bytes were read without fixing
    // any statistic here. The clean run has to succeed first, or the comparison would prove
    // nothing.
    if (c.same_as != nullptr) {
      TempFolder clean;
      WriteFile(clean / "f3.txt", c.same_as);
      ASSERT_EQ(RunIn(clean).exit_status, 0);
      EXPECT_EQ(results, ReadFile(clean / "results2.txt"));
    }
  }
}

// A field of junk is not held once its leading number has ended: a 96 MB field of letters,
// NUL bytes, blanks and digits reads as its number within 80 MB of address space.
TEST(FaultsTest, AFieldOfJunkIsNotHeld) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
  TempFolder folder;
  // The "e" looks like the start of an exponent, but the letters after it give it no digits, so
  // the number is 1.5. The junk then repeats with a NUL, a blank and a 9 in it, none of which may
  // add to the number. Its view is given the length 5 to keep the NUL.
  std::string text = "5,1\r\n3,1.5e";
  while (text.size() < (96u << 20)) text.append(std::string_view("ab\0 9", 5));
  WriteFile(folder / "f3.txt", text + "\r\n2,2\r\n");
  // The prefix runs in the shell that starts coldiv-cli, so the limit binds the run and not this
  // test. ulimit -v counts in KiB: 81920 is 80 MiB, less than the 96 MiB field, so a run that held
  // the field could not finish.
  CliRun run = RunIn(folder, "ulimit -v 81920; ");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  TempFolder clean;
  WriteFile(clean / "f3.txt", "5,1\r\n3,1.5\r\n2,2\r\n");
  ASSERT_EQ(RunIn(clean).exit_status, 0);
  EXPECT_EQ(ReadFile(folder / "results2.txt"), ReadFile(clean / "results2.txt"));
}

// Threads the system refuses (here its limit on address space, which a machine of many
// processors meets with the default thread count) leave the run to the threads it has: the
// same results, never a hang or a crash.
TEST(FaultsTest, ThreadsTheSystemRefusesLeaveTheRunToTheOthers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
  TempFolder folder;
  std::string data;
  for (int r = 0; r < 300; ++r) {
    data += std::to_string(r % 7 + 1) + "," + std::to_string(r % 5) + ".5," +
            std::to_string((r * 13) % 11) + "\r\n";
  }
  WriteFile(folder / "f3.txt", data);
  const CliRun run =
      RunCli("--threads 400 --dir '" + folder.path().string() + "'", "ulimit -v 81920; ");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  TempFolder clean;
  WriteFile(clean / "f3.txt", data);
  ASSERT_EQ(RunIn(clean).exit_status, 0);
  EXPECT_EQ(ReadFile(folder / "results2.txt"), ReadFile(clean / "results2.txt"));
}

// The room for the lines to come is estimated from the first megabyte's lines, and where a
// field of junk makes the rest of the file far longer than such lines (96 MB after 1.1 MB of
// lines of 200 values: room for 420 MB), the system may refuse it: the reading then goes on in
// room that grows with the lines, within 80 MB of address space.
TEST(FaultsTest, RoomEstimatedFromTheFirstLinesIsNotRequired) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
  std::string all_but_last;
  // The values cycle through 1 to 9, one digit each, so 199 fields with their commas take 398
  // bytes and the whole line, with "7" and CR LF, 401. At that length the file would seem to hold
  // more than 250,000 lines.
  for (int c = 1; c < 200; ++c) all_but_last += std::to_string(c % 9 + 1) + ",";
  const std::string line = all_but_last + "7\r\n";
  std::string lines;
  while (lines.size() < (1100u << 10)) lines += line;
  // The junk row has the full 200 fields, the last one starting with 1.5, so it is as wide as the
  // others and differs from the clean file only in what follows that number.
  std::string junk = all_but_last + "1.5e";
  while (junk.size() < (96u << 20)) junk.append(std::string_view("ab\0 9", 5));
  TempFolder folder;
  // Two ordinary lines follow the junk, to show that reading goes on properly after it. The rows
  // really there number 2812, and their values take about 4.5 MB as doubles, well within the
  // limit.
  WriteFile(folder / "f3.txt", lines + junk + "\r\n" + line + line);
  CliRun run = RunIn(folder, "ulimit -v 81920; ");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  TempFolder clean;
  WriteFile(clean / "f3.txt", lines + all_but_last + "1.5\r\n" + line + line);
  ASSERT_EQ(RunIn(clean).exit_status, 0);
  EXPECT_EQ(ReadFile(folder / "results2.txt"), ReadFile(clean / "results2.txt"));
}

// UTF-16 and UTF-32 data files (Notepad's "Unicode", PowerShell's ">") are read as bytes, as
// before, but the run's error and --check name the encoding.
TEST(FaultsTest, WideTextFilesAreNamed) {
  // Pads each character with zero bytes, which is right for ASCII text only. With width 2, "1"
  // becomes 31 00 in little-endian order and 00 31 in big-endian order.
  const auto widen = [](std::string_view text, std::size_t width, bool big_endian) {
    std::string wide;
    for (char ch : text) {
      std::string unit(width, '\0');
      unit[big_endian ? width - 1 : 0] = ch;
      wide += unit;
    }
    return wide;
  };
  const std::string lines = "1,2\r\n3,4\r\n";
  // The big-endian case has no byte order mark, so its encoding has to be told from the zero
  // bytes. The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so a reader that looked
  // only at the first two bytes would name the wrong encoding.
  const struct {
    std::string data;
    const char* encoding;
  } cases[] = {
      {"\xFF\xFE" + widen(lines, 2, false), "UTF-16 (little-endian)"},
      {widen(lines, 2, true), "UTF-16 (big-endian)"},
      {std::string("\xFF\xFE\0\0", 4) + widen(lines, 4, false), "UTF-32 (little-endian)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    TempFolder folder;
    WriteFile(folder / "f3.txt", c.data);
    CliRun run = RunIn(folder);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text,
                HasSubstr(std::string("the data file is ") + c.encoding + " text"));
    // Unlike the run's error, the finding of --check goes to stdout and begins with the file's
    // path.
    CliRun check = RunCli("--check --dir '" + folder.path().string() + "'");
    EXPECT_THAT(check.stdout_text,
                StartsWith((folder / "f3.txt").string() + ": the file is " + c.encoding + " text"));
  }
}

// Root may delete anything, so the permission cases run coldiv-cli as nobody.
const std::string kAsNobody =
    ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";

// Reads the inode's flags and changes one bit, so the others are kept. Failures are silent: where
// the file is missing or the file system has no such flags nothing happens, so a caller that
// depends on the flag must test its effect.
void SetImmutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
}

TEST(FaultsTest, AResultFileThatCannotBeDeletedIsFoundBeforeAnythingIsDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up other users' files and flags";
  struct Case {
    const char* name;
    std::function<bool(const TempFolder&)> plant;  // false: not possible here
    const char* message;
  } cases[] = {
      {"another user's results2.txt in a sticky folder (like /tmp)",
       [](const TempFolder& folder) {
         // In a sticky folder everyone may create files, but only a file's owner, the folder's
         // owner or root may delete one. The write permission given to results2.txt below
         // therefore does not help the other user to remove it.
         fs::permissions(folder.path(), fs::perms::all | fs::perms::sticky_bit);
         WriteFile(folder / "results2.txt", "root's");
         fs::permissions(folder / "results2.txt", fs::perms::all);
         // results.txt is handed to the user the run will have, so that it could be deleted. A run
         // that deleted before checking both files would lose it.
         return ::chown((folder / "results.txt").c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
      {"an immutable results2.txt",
       [](const TempFolder& folder) {
         fs::permissions(folder.path(), fs::perms::all);
         WriteFile(folder / "results2.txt", "immutable");
         fs::permissions(folder / "results2.txt", fs::perms::all);
         SetImmutable(folder / "results2.txt", true);
         // Tests the effect of the flag: the file exists, yet even root cannot unlink it. Where
         // the flag did not take, unlink succeeds and the case is skipped.
         return ::access((folder / "results2.txt").c_str(), F_OK) == 0 &&
                ::unlink((folder / "results2.txt").c_str()) != 0;
       },
       "immutable"},
      {"a folder without write permission",
       [](const TempFolder& folder) {
         // Mode 0755 on a folder owned by root: the other user can list and enter it but cannot
         // create or delete anything in it.
         fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
         return true;
       },
       "the folder is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WriteFile(folder / "f3.txt", kGoodData);
    WriteFile(folder / "results.txt", "companion");
    // Both files are opened to everyone so that the planted obstacle alone can cause the refusal.
    fs::permissions(folder / "f3.txt", fs::perms::all);
    fs::permissions(folder / "results.txt", fs::perms::all);
    if (!c.plant(folder)) {
      SetImmutable(folder / "results2.txt", false);
      std::cout << "skipped, not possible here: " << c.name << "\n";
      continue;
    }
    CliRun run = RunIn(folder, kAsNobody);
    // Cleared straight after the run and before the checks, because an immutable file would also
    // keep the temporary folder from being removed. For the cases without the flag this changes
    // nothing.
    SetImmutable(folder / "results2.txt", false);
    ExpectFailure(run, "error 70: permission denied");
    EXPECT_THAT(run.stderr_text, HasSubstr(c.message));
    EXPECT_THAT(run.stderr_text, HasSubstr("nothing was deleted"));
    EXPECT_EQ(ReadFile(folder / "results.txt"), "companion");  // not deleted first
  }
}

TEST(FaultsTest, ADataFileThatIsAResultFileIsRefusedBeforeAnythingIsDeleted) {
  for (const char* name : {"results2.txt", "results.txt"}) {
    SCOPED_TRACE(name);
    TempFolder folder;
    WriteFile(folder / name, kGoodData);
    // The link's target is relative, so it resolves inside the same folder: reading f3.txt reads
    // the result file, and deleting that file as an old result would destroy the data.
    fs::create_symlink(name, folder / "f3.txt");
    ExpectFailure(RunIn(folder), "error 75: path/file access error");
    EXPECT_EQ(ReadFile(folder / name), kGoodData);
  }
}

// Runs RunSequence in this process on `folder` and calls `meanwhile` once, from the run's
// first progress report, while the run provably holds the folder and its result files.
std::optional<std::string> RunWhile(const TempFolder& folder,
                                    const std::function<void()>& meanwhile) {
  bool called = false;
  RunOptions options;
  // The callback runs inside RunSequence, so whatever it does is finished before that report
  // returns. The flag limits it to the first report.
  options.progress = [&](const RunProgress&) {
    if (!called) meanwhile();
    called = true;
  };
  try {
    RunSequence(folder.path(), options);
  } catch (const RunError& error) {
    // Checked on both ways out: had there been no progress report, "meanwhile" would not have run
    // and the outcome would say nothing about it. An exception other than RunError is not caught
    // and fails the test.
    EXPECT_TRUE(called);
    return error.what();
  }
  EXPECT_TRUE(called);
  return std::nullopt;
}

TEST(FaultsTest, ASecondRunOnTheFolderIsRefusedWhileTheFirstHoldsIt) {
  TempFolder folder;
  WriteFile(folder / "f3.txt", kGoodData);
  std::optional<CliRun> second;
  // The second run is a process of its own, started and finished within the first run's progress
  // report, so the two overlap without any timing or sleeping.
  const std::optional<std::string> first_error = RunWhile(folder, [&] { second = RunIn(folder); });
  EXPECT_EQ(first_error, std::nullopt);
  ASSERT_TRUE(second.has_value());
  ExpectFailure(*second, "error 70: permission denied");
  EXPECT_THAT(second->stderr_text, HasSubstr("another run is using this folder"));
  EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), 2u);  // the first run's lines
  // Once the first run has ended the folder is free again.
  EXPECT_EQ(RunIn(folder).exit_status, 0);
}

TEST(FaultsTest, AResultFileChangedByAnotherProgramDuringTheRunFailsIt) {
  struct Case {
    const char* name;
    void (*tamper)(const TempFolder&);
  } cases[] = {
      {"results2.txt deleted", [](const TempFolder& f) { fs::remove(f / "results2.txt"); }},
      {"results2.txt replaced",
       [](const TempFolder& f) {
         // After this a file stands at the path again, but a different one, so checking only that
         // the path exists would miss the change.
         fs::remove(f / "results2.txt");
         WriteFile(f / "results2.txt", "");
       }},
      {"results2.txt written to",
       [](const TempFolder& f) {
         // The file stays the same one and only grows by 3 bytes, so here its identity alone would
         // not give the change away.
         std::ofstream(f / "results2.txt", std::ios::app | std::ios::binary) << "x\r\n";
       }},
      {"results.txt deleted", [](const TempFolder& f) { fs::remove(f / "results.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WriteFile(folder / "f3.txt", kGoodData);
    const std::optional<std::string> error = RunWhile(folder, [&] { c.tamper(folder); });
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, StartsWith("error 75: path/file access error"));
    EXPECT_THAT(*error, HasSubstr("another program"));
  }
}

TEST(FaultsTest, ADataFileChangedWhileItIsReadFailsTheRun) {
  // Larger than one read block, so that the change falls between two reads. Column 1's
  // total is negative, so a run that missed the change would fail at once on column 1
  // instead of analysing a million rows.
  std::string data;
  while (data.size() < (std::size_t{12} << 20)) data += "-1.5,2.25,3\r\n";
  struct Case {
    const char* name;
    // Halving the file takes away bytes still to be read, while appending adds a complete, valid
    // row. The second would pass as good data if the file were not compared with what it was at
    // the start.
    void (*change)(const fs::path&);
  } cases[] = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"appended to",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << "4,5,6\r\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WriteFile(folder / "f3.txt", data);
    const std::optional<std::string> error = RunWhile(folder, [&] { c.change(folder / "f3.txt"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, StartsWith("error 57: device I/O error"));
    EXPECT_THAT(*error, HasSubstr("changed while it was read"));
    // No column was analysed from data that had changed.
    EXPECT_EQ(ReadFile(folder / "results2.txt"), "");
  }
}

// Runs coldiv-cli with `arguments`, its stdout a pipe whose reading end is already closed
// (or, with close_stderr, its stderr closed); returns the exit status, -1 for a signal.
int RunWithBrokenStream(std::vector<std::string> arguments, bool close_stderr) {
  int pipe_ends[2];
  // -2 means that the pipe or the process could not be set up. It differs from the exit statuses 0
  // to 255 and from -1, so it cannot pass for an expected result.
  if (::pipe(pipe_ends) != 0) return -2;
  ::close(pipe_ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_stderr) {
    // With descriptor 2 free, the next file the child opens may receive that number, since the
    // lowest free one is used. Text meant for stderr would then be written into that file.
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    // With no reader left, a write to this pipe raises SIGPIPE or fails with EPIPE. A child killed
    // by the signal gives -1, so an expected status of 1 means that it noticed the failed write
    // itself.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  }
  arguments.insert(arguments.begin(), COLDIV_CLI_PATH);
  // The pointers refer into the strings of "arguments", so they are collected only after the
  // program's path has been inserted: the insertion may move the strings.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, COLDIV_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) return -2;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FaultsTest, StandardStreamsAndOddArguments) {
  // The text could not be delivered, so even --help must not report success.
  EXPECT_EQ(RunWithBrokenStream({"--help"}, false), 1);
  EXPECT_EQ(RunWithBrokenStream({"--version"}, false), 1);
  {
    SCOPED_TRACE("stderr closed: the error text must not land in a result file");
    TempFolder folder;
    // The column totals are 6, 7 and -7: the first two columns give their lines and the third
    // stops the run, so an error text is written while the result files are in use.
    WriteFile(folder / "f3.txt", "1,4,1\r\n2,1,1\r\n3,2,-9\r\n");
    EXPECT_EQ(RunWithBrokenStream({"--dir", folder.path().string()}, true), 1);
    EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), 2u);
    // Empty, so the error text did not end up here. The count of two lines above makes the same
    // check for results2.txt.
    EXPECT_EQ(ReadFile(folder / "results.txt"), "");
  }
  {
    SCOPED_TRACE("an empty --dir is a usage error, not the current folder");
    CliRun run = RunCli("--dir ''");
    // Status 2 stands for a wrong command line, as opposed to 1 for a run that failed.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.stderr_text, HasSubstr("--dir needs a folder"));
  }
  {
    SCOPED_TRACE("a line feed in a path is escaped: the message stays one line");
    TempFolder folder;
    // The single quotes let the shell pass the line feed through unchanged. The message must show
    // it as a backslash and an "n", or the count of line feeds in ExpectFailure would be wrong.
    CliRun run = RunCli("--dir '" + (folder / "new\nline").string() + "'");
    ExpectFailure(run, "error 76: path not found");
    EXPECT_THAT(run.stderr_text, HasSubstr("new\\nline"));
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
  // 65536 KiB is 64 MiB, set for the run alone. The data file itself is about 6 MB: 3000 lines of
  // 2001 bytes.
  CliRun run = RunIn(folder, "ulimit -v 65536; ");
  // A process ended by a signal or an uncaught exception would not give status 1 with a single
  // line in the program's own form.
  ExpectFailure(run, "error 7: out of memory");
}

}  // namespace
}  // namespace coldiv
