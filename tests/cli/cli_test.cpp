// coldiv-cli end to end, in temporary folders: results, exit status, and every error kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "test_support.h"

namespace coldiv {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::CrLfLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::RunCli;
using testing::RunIn;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::WriteFile;

// Column (1, 2, 3). The line ends with its total 6 and positive count 3; the two fields before
// them are the Gini value, 4 / (6 * 3) = 0.222..., and the corrected one, 0.222... * 3 / 2 =
// 0.333...
const char* const kWorkedExampleLine1 =
    "0.479881637226771,0.159960545742257,1.09255983443905,0.0847183207010125,0.611111111111111,"
    "1.45914791702724,1,0.205663558811473,0.222222222222222,0.333333333333333,6,3";
// Column (4, 1, 2), total 7. The eighth field equals that of the first line because it averages
// the row distances over pairs of positive rows, and both columns are positive in all three rows.
const char* const kWorkedExampleLine2 =
    "0.440707626024586,0.146902542008195,1.16626448122564,0.142561557778826,0.571428571428571,"
    "1.37878349348618,1,0.205663558811473,0.285714285714286,0.428571428571429,7,3";

TEST(CliTest, WorkedExampleGivesEveryValueToTheLastDigit) {
  TempFolder folder;
  WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
  // Old content in both output files shows that a run replaces it instead of appending:
  // results2.txt must hold just the two new lines, and results.txt must end up empty.
  WriteFile(folder / "results2.txt", "stale\r\n");
  WriteFile(folder / "results.txt", "stale");
  CliRun run = RunIn(folder);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(CrLfLines(ReadFile(folder / "results2.txt")),
              ElementsAre(kWorkedExampleLine1, kWorkedExampleLine2));
  EXPECT_TRUE(fs::exists(folder / "results.txt"));
  EXPECT_EQ(fs::file_size(folder / "results.txt"), 0u);
}

TEST(CliTest, ErrorsNameTheirKindAndPlaceAndKeepFinishedLines) {
  // Columns are written as they are finished, so `lines` is the number of columns completed before
  // the failure. In the case with a single positive value, column 1 is (1, 2, 3) and gets its
  // line; column 2 is (4, 0, 0), has no pair of positive rows and stops the run, leaving one line.
  struct Case {
    const char* name;
    const char* data;  // nullptr: no data file
    const char* message;
    std::size_t lines;  // the lines results2.txt holds afterwards
    // Whether results.txt exists afterwards. It is absent when the data file is missing or empty,
    // and present in the cases that fail later.
    bool companion_exists;
  } cases[] = {
      {"missing data file", nullptr, "error 53: file not found: ", 0, false},
      {"empty data file", "", "error 62: input past end of file", 0, false},
      {"short line", "1,4\r\n2\r\n3,2\r\n", "error 9: subscript out of range: ", 0, true},
      {"number beyond the double range", "1,4\r\n2,1e999\r\n", "f3.txt line 2 field 2", 0, true},
      {"negative total in column 3", "1,4,1\r\n2,1,1\r\n3,2,-9\r\n",
       "error 5: invalid argument: column 3", 2, true},
      {"single positive value in column 2", "1,4\r\n2,0\r\n3,0\r\n",
       "error 11: division by zero: column 2", 1, true},
      {"single row", "1,4\r\n", "error 11: division by zero: column 1", 0, true},
      {"decimal overflow in column 2", "1,-1e30\r\n2,1e30\r\n3,1\r\n4,1\r\n",
       "error 6: overflow: column 2: RaoQ", 1, true},
      {"lone line feeds only: the note leads", "1,4\n2,1\n3,2\n",
       "error 11: division by zero: the data file's lines end with a lone line feed", 0, true},
      {"some lone line feeds: the note trails", "1,4\n2,1\r\n3,2\r\n",
       "error 9: subscript out of range: ", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // A null pointer writes no file at all, while "" writes an empty one; the two give different
    // errors, 53 and 62.
    if (c.data != nullptr) WriteFile(folder / "f3.txt", c.data);
    CliRun run = RunIn(folder);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, StartsWith("coldiv-cli: error "));
    EXPECT_THAT(run.stderr_text, HasSubstr(c.message));
    // Exactly one newline: the message stays on a single line even when a note about line endings
    // is added to it.
    EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1);
    std::string results = ReadFile(folder / "results2.txt");
    EXPECT_EQ(CrLfLines(results).size(), c.lines) << results;
    // The ending is checked just where lines are expected, since an empty text cannot end in a
    // line break.
    EXPECT_TRUE(c.lines == 0 || results.ends_with("\r\n"));
    EXPECT_EQ(fs::exists(folder / "results.txt"), c.companion_exists);
  }
}

// Each braced block is a scenario of its own, with its own trace and temporary folder, which goes
// out of scope before the next block starts.
TEST(CliTest, FileSystemFailures){{SCOPED_TRACE("missing folder");
TempFolder folder;
// The path lies inside a fresh temporary folder and is never created, so it is sure to be missing.
CliRun run = RunCli("--dir '" + (folder / "absent").string() + "'");
EXPECT_EQ(run.exit_status, 1);
EXPECT_THAT(run.stderr_text, HasSubstr("error 76: path not found"));
}  // namespace
{
  SCOPED_TRACE("read-only results file");
  TempFolder folder;
  WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
  WriteFile(folder / "results2.txt", "keep\r\n");
  // This replaces all permission bits, leaving read access for the owner. The test needs an
  // ordinary user, because root may write to the file regardless.
  fs::permissions(folder / "results2.txt", fs::perms::owner_read);
  CliRun run = RunIn(folder);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("error 70: permission denied"));
  // The old line must survive, so the failure has to come before the file is truncated.
  EXPECT_EQ(ReadFile(folder / "results2.txt"), "keep\r\n");
}
#ifndef _WIN32  // a file size limit is a POSIX shell's
{
  SCOPED_TRACE("file size limit: disk full, whole lines kept");
  TempFolder folder;
  std::string row;
  for (int c = 0; c < 40; ++c) row += (c ? "," : "") + std::to_string(c + 1);
  // The suffixes extend the last field, giving 40, 407 and 403 in column 40; the other columns
  // hold three equal values. All 40 columns have a positive total, so the size limit is what stops
  // the run.
  WriteFile(folder / "f3.txt", row + "\r\n" + row + "7\r\n" + row + "3\r\n");
  // The shell sets the limit before it starts the program, which inherits it. The limit also
  // covers the files that capture stdout and stderr.
  CliRun run = RunIn(folder, "ulimit -f 4; ");  // 4 KiB: some of the 40 lines fit
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("error 61: disk full"));
  std::string text = ReadFile(folder / "results2.txt");
  std::vector<std::string> lines = CrLfLines(text);
  // The two bounds together show that the run wrote something and was then cut off before its last
  // column.
  EXPECT_GT(lines.size(), 0u);
  EXPECT_LT(lines.size(), 40u);
  EXPECT_TRUE(text.ends_with("\r\n"));  // no torn line at the end
}
#endif
}  // namespace coldiv

// Usage errors exit with status 2, which tells them apart from failed runs, which exit with 1.
// Help and version need no data folder.
TEST(CliTest, HelpVersionAndUsageErrors) {
  CliRun help = RunCli("--help");
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stdout_text, HasSubstr("--dir DIR"));
  CliRun version = RunCli("--version");
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_THAT(version.stdout_text, StartsWith("coldiv-cli "));
  CliRun bad = RunCli("--bogus");
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_THAT(bad.stderr_text, HasSubstr("unknown argument"));
}

#ifndef _WIN32
// A kernel asked for by name and not run is said, so that a measurement of it is not silently
// one of another kernel; the run still goes on, on the widest kernel there is.
TEST(CliTest, AKernelNamedAndNotRunIsSaid) {
  // The prefix is a shell assignment for this one command. Its trailing space matters: RunCli
  // joins it directly to the quoted program path, which would otherwise become part of the value.
  CliRun known = RunCli("--version", "COLDIV_KERNEL=baseline ");
  EXPECT_EQ(known.exit_status, 0);
  EXPECT_THAT(known.stdout_text, HasSubstr("(vector kernel: baseline)"));
  EXPECT_EQ(known.stderr_text, "");
  // A misspelt name must not fail the command: the warning goes to stderr, the status stays 0, and
  // stdout does not repeat the unknown name as if it were in use.
  CliRun misspelt = RunCli("--version", "COLDIV_KERNEL=avx521 ");
  EXPECT_EQ(misspelt.exit_status, 0);
  EXPECT_THAT(misspelt.stderr_text,
              HasSubstr("warning: COLDIV_KERNEL=avx521 names no vector kernel (known: "));
  EXPECT_THAT(misspelt.stdout_text, Not(HasSubstr("avx521")));
}
#endif

}  // namespace
}  // namespace coldiv
