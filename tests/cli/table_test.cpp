// The table run end to end: real-world files give the fixed run's numbers for the same
// matrix; undefined statistics; --check on the fixed run's data file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "test_support.h"

namespace coldiv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char ch : text) {
    if (ch == separator) {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  return parts;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string Exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// rows x columns, row-major, with zeros and a few negatives; every column stays analysable.
std::vector<std::vector<double>> RandomRows(std::mt19937_64& rng, std::size_t n, std::size_t c) {
  std::lognormal_distribution<double> magnitude(0, 1.5);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::vector<double>> rows(n, std::vector<double>(c));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k < c; ++k) {
      const double u = unit(rng);
      rows[r][k] = u < 0.2 ? 0.0 : (u < 0.25 ? -0.1 : 1.0) * magnitude(rng);
    }
  }
  for (std::size_t k = 0; k < c; ++k) rows[0][k] = rows[1][k] = 5;  // positive totals
  return rows;
}

// The fixed run's lines (CR LF stripped) for the matrix.
std::vector<std::string> FixedRunLines(const std::vector<std::vector<double>>& rows) {
  TempFolder folder;
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) text += (k ? "," : "") + Exact(row[k]);
    text += "\r\n";
  }
  WriteFile(folder / "f3.txt", text);
  CliRun run = RunIn(folder);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  return CrLfLines(ReadFile(folder / "results2.txt"));
}

TEST(TableRunTest, RealWorldFilesGiveTheFixedRunsNumbers) {
  std::mt19937_64 rng(1212);
  const std::size_t n = 40;
  const std::size_t c = 6;
  const auto rows = RandomRows(rng, n, c);
  const std::vector<std::string> expected = FixedRunLines(rows);
  ASSERT_EQ(expected.size(), c);

  auto table = [&](const std::string& corner, const std::string& sep, const std::string& quote,
                   const std::string& eol, bool index) {
    std::string text = index ? corner + sep : "";
    for (std::size_t k = 0; k < c; ++k)
      text += (k ? sep : "") + quote + "n" + std::to_string(k) + quote;
    text += eol;
    for (std::size_t r = 0; r < n; ++r) {
      if (index) text += quote + std::to_string(r) + quote + sep;
      for (std::size_t k = 0; k < c; ++k) text += (k ? sep : "") + Exact(rows[r][k]);
      text += eol;
    }
    return text;
  };
  std::string transposed = "species";
  for (std::size_t r = 0; r < n; ++r) transposed += ",r" + std::to_string(r);
  transposed += "\n";
  for (std::size_t k = 0; k < c; ++k) {
    transposed += "n" + std::to_string(k);
    for (std::size_t r = 0; r < n; ++r) transposed += "," + Exact(rows[r][k]);
    transposed += "\n";
  }
  struct Case {
    const char* name;
    std::string file;
    std::string arguments;
  };
  const Case cases[] = {
      {"pandas to_csv", table("", ",", "", "\n", true), ""},
      {"R write.csv", table("\"\"", ",", "\"", "\r\n", true), ""},
      {"TSV", table("", "\t", "", "\n", false), ""},
      {"semicolons with quoted names", table("", ";", "\"", "\r\n", false), "--sep ';'"},
      {"standard input", table("", ",", "", "\n", false), "-"},
      {"transposed, vegan's orientation", transposed, "--transpose --row-names"},
      {"TSV output", table("", ",", "", "\n", false), "--format=tsv"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    WriteFile(folder / "in.txt", test.file);
    const std::string input = "'" + (folder / "in.txt").string() + "'";
    // The pairwise method: the fixed run's bits (the table run defaults to the closed form).
    CliRun run = test.arguments == "-"
                     ? RunCli("--method pairwise --input - < " + input)
                     : RunCli("--method pairwise --input " + input + " " + test.arguments);
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    const char separator = test.arguments == "--format=tsv" ? '\t' : ',';
    const std::vector<std::string> lines = Lines(run.stdout_text);
    ASSERT_EQ(lines.size(), c + 1);
    EXPECT_EQ(Split(lines[0], separator).size(), 13u);
    for (std::size_t k = 0; k < c; ++k) {
      std::vector<std::string> fields = Split(lines[k + 1], separator);
      ASSERT_EQ(fields.size(), 13u);
      EXPECT_EQ(fields[0], "n" + std::to_string(k));
      fields.erase(fields.begin());
      EXPECT_EQ(fields, Split(expected[k], ',')) << "column " << k;
    }
  }

  // JSON: the same texts as numbers, the name as a string.
  TempFolder folder;
  WriteFile(folder / "in.csv", table("", ",", "", "\n", false));
  CliRun json = RunCli("--method pairwise --input '" + (folder / "in.csv").string() +
                       "' --format json -q --no-transpose");
  ASSERT_EQ(json.exit_status, 0) << json.stderr_text;
  EXPECT_EQ(json.stderr_text, "");  // -q with nothing guessed: no notes
  const std::vector<std::string> fields = Split(expected[2], ',');
  EXPECT_THAT(json.stdout_text, HasSubstr("{\"column\": \"n2\", \"CompositeDiversityScaled\": " +
                                          fields[0] + ", \"CompositeDiversity\": " + fields[1]));
  EXPECT_THAT(json.stdout_text, HasSubstr("\"PositiveCount\": " + fields[11] + "}"));
}

// An undefined statistic is NA with its column and reason on stderr, even under --quiet (a
// real table has empty sites); --strict stops the run as the fixed run does.
TEST(TableRunTest, UndefinedStatisticsBecomeNAOrStopTheRun) {
  TempFolder folder;
  // Column "zeros" has no positive total, "single" one positive row only.
  WriteFile(folder / "in.csv", "good,zeros,single\n1,0,0\n2,0,3\n3,0,0\n");
  WriteFile(folder / "out.csv", "earlier results\n");
  const std::string input = "--input '" + (folder / "in.csv").string() + "'";
  const std::string output = " --output '" + (folder / "out.csv").string() + "'";

  CliRun stopped = RunCli(input + output + " --strict");
  EXPECT_EQ(stopped.exit_status, 1);
  EXPECT_THAT(stopped.stderr_text, HasSubstr("error 5: invalid argument: column 2 (\"zeros\")"));
  EXPECT_EQ(ReadFile(folder / "out.csv"), "earlier results\n");  // not replaced by half a table
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);

  for (const char* how : {"", " --keep-going"}) {
    SCOPED_TRACE(how);
    CliRun going = RunCli(input + output + " --quiet" + how);
    EXPECT_EQ(going.exit_status, 0) << going.stderr_text;
    const std::vector<std::string> lines = Lines(ReadFile(folder / "out.csv"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1], Not(HasSubstr("NA")));
    EXPECT_EQ(lines[2], "zeros,NA,NA,NA,NA,NA,NA,0,NA,NA,NA,0,0");
    // One positive row: the pair means are undefined; Gini-Simpson, Q and its number are not.
    EXPECT_EQ(lines[3], "single,NA,NA,1,0,0,0,0.333333333333333,NA,0.666666666666667,1,3,1");
    EXPECT_THAT(going.stderr_text, HasSubstr("column 2 (\"zeros\"): NA where undefined: the column "
                                             "total 0 is not positive"));
    EXPECT_THAT(going.stderr_text, HasSubstr("column 3 (\"single\"): NA where undefined: fewer "
                                             "than two rows"));
  }
  CliRun json = RunCli(input + " --format json");
  EXPECT_THAT(json.stdout_text,
              HasSubstr("\"column\": \"zeros\", \"CompositeDiversityScaled\": null"));
  EXPECT_EQ(RunCli(input + " --strict --keep-going").exit_status, 2);  // a usage error
}

// Which way the units run is always said, and under --quiet too unless stated; a unit with one
// positive row in a table whose every row has two hints at the orientation.
TEST(TableRunTest, TheOrientationIsSaidAndHintedAt) {
  TempFolder folder;
  // Samples as rows (vegan's layout): species "rare" is in one sample only.
  WriteFile(folder / "sites.csv", ",common,rare,other\ns1,3,0,1\ns2,2,4,0\ns3,1,0,5\n");
  const std::string input = "'" + (folder / "sites.csv").string() + "'";
  const std::string said =
      "3 units = the columns: common, rare, other; give --transpose if your "
      "samples are the rows";
  CliRun guessed = RunCli(input + " --quiet");
  EXPECT_EQ(guessed.exit_status, 0);
  EXPECT_THAT(guessed.stderr_text, HasSubstr(said));
  EXPECT_THAT(guessed.stderr_text,
              HasSubstr("column 2 (\"rare\"): NA where undefined: fewer than two rows"));
  EXPECT_THAT(guessed.stderr_text,
              HasSubstr("every row has two positive values or more: if the file's rows are the "
                        "samples, give --transpose"));
  CliRun strict = RunCli(input + " --strict");
  EXPECT_EQ(strict.exit_status, 1);
  EXPECT_THAT(strict.stderr_text, HasSubstr("column 2 (\"rare\")"));
  EXPECT_THAT(strict.stderr_text, HasSubstr("give --transpose"));

  CliRun stated = RunCli(input + " --quiet --no-transpose");
  EXPECT_THAT(stated.stderr_text, Not(HasSubstr("3 units")));
  CliRun transposed = RunCli(input + " --transpose");
  EXPECT_EQ(transposed.exit_status, 0) << transposed.stderr_text;
  EXPECT_THAT(transposed.stderr_text, HasSubstr("3 units = the rows: s1, s2, s3"));
  EXPECT_THAT(transposed.stderr_text, Not(HasSubstr("NA where undefined")));
  EXPECT_EQ(Lines(transposed.stdout_text).size(), 4u);
}

// The same matrix in the layouts of other tools gives the same records as a plain CSV file,
// with the reading options on the command line.
TEST(TableRunTest, OtherToolsLayoutsGiveThePlainFilesNumbers) {
  TempFolder folder;
  WriteFile(folder / "plain.csv", "S1,S2\n1,2.5\n3,0\n0.5,4\n");
  const std::string plain =
      RunCli("-q --no-transpose '" + (folder / "plain.csv").string() + "'").stdout_text;
  ASSERT_EQ(Lines(plain).size(), 3u);
  struct Case {
    const char* file;
    const char* text;
    const char* options;
  };
  const Case cases[] = {
      {"qiime.tsv",
       "# Constructed from biom file\n#OTU ID\tS1\tS2\ttaxonomy\nOTU1\t1\t2.5\tk__A; p__B\n"
       "OTU2\t3\t0\tk__A\nOTU3\t0.5\t4\tk__C\n",
       "--drop taxonomy"},
      {"chosen.csv", "S0,S1,S2,S3\n9,1,2.5,x\n9,3,0,y\n9,0.5,4,z\n", "--columns S1,3"},
      {"csv2.csv", "\"\";\"S1\";\"S2\"\n\"a\";1;2,5\n\"b\";3;0\n\"c\";0,5;4\n", ""},
      {"point.txt", "S1;S2\n1;2.5\n3;0\n0.5;4\n", "--decimal . --sep ';'"},
      {"trailing.csv", "S1,S2\n1,2.5,\n3,0,\n0.5,4,\n", ""},
      {"index.csv", "Unnamed: 0,S1,S2\n0,1,2.5\n1,3,0\n2,0.5,4\n", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    WriteFile(folder / test.file, test.text);
    CliRun run = RunCli(std::string("-q --no-transpose '") + (folder / test.file).string() + "' " +
                        test.options);
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, plain);
  }
}

// Names in another encoding, with a NUL or with control characters: every format gets valid
// UTF-8 (bad bytes as U+FFFD, said once), and nothing raw reaches the terminal.
TEST(TableRunTest, NamesAreWrittenAsValidTextInEveryFormat) {
  TempFolder folder;
  const std::string header(
      "Gr\xF6\xDF"
      "e,a\0b,\x1b[31mred,ok\xC3\xA9\n",
      24);
  WriteFile(folder / "names.csv", header + "1,2,3,4\n2,1,1,3\n3,4,2,1\n");
  const std::string replaced = "\xEF\xBF\xBD";
  for (const char* format : {"csv", "tsv", "json"}) {
    SCOPED_TRACE(format);
    CliRun run =
        RunCli("'" + (folder / "names.csv").string() + "' --no-transpose --format " + format);
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr("Gr" + replaced + replaced + "e"));
    EXPECT_THAT(run.stdout_text, HasSubstr("a" + replaced + "b"));
    EXPECT_THAT(run.stdout_text, HasSubstr("ok\xC3\xA9"));  // valid text stays as it is
    EXPECT_EQ(run.stdout_text.find('\0'), std::string::npos);
    EXPECT_THAT(run.stderr_text,
                HasSubstr("2 names hold bytes that are not UTF-8 text (a file saved in another "
                          "encoding?) or NUL: written as U+FFFD, the first in \"Gr"));
    EXPECT_EQ(run.stderr_text.find('\x1b'), std::string::npos);
    EXPECT_THAT(run.stderr_text, HasSubstr("\\x1b[31mred"));
  }
  CliRun json = RunCli("'" + (folder / "names.csv").string() + "' -q --format json");
  EXPECT_THAT(json.stdout_text, HasSubstr("\"column\": \"\\u001b[31mred\""));
}

// An error of rows names their lines in the file, past the header, blank lines and line ends
// inside quotes.
TEST(TableRunTest, AnErrorOfRowsNamesTheirLines) {
  TempFolder folder;
  WriteFile(folder / "rows.csv", "\"a\nb\",c\n\n1,2\n1e200,1\n3,4\n");
  CliRun run = RunCli("'" + (folder / "rows.csv").string() + "' -q --method pairwise");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("error 6: overflow: row similarity, row 2"));
  EXPECT_THAT(run.stderr_text, HasSubstr("(line 5 of the file)"));
}

TEST(TableRunTest, CheckListsWhatTheFixedRulesWouldMisread) {
  TempFolder folder;
  WriteFile(folder / "f3.txt", "height,weight\r\n1;5,2\r\n12kg,-3\r\n4\r\n5,6\n7,8\r\n1 5,2\r");
  const auto before = ReadFile(folder / "f3.txt");
  CliRun run = RunCli("--check --dir '" + folder.path().string() + "'");
  EXPECT_EQ(run.exit_status, 1);
  for (const char* finding : {"line 1 looks like a header",
                              "line 1, field 1: \"height\" is not a plain number; it reads as 0",
                              "line 2, field 1: \"1;5\" holds a semicolon",
                              "line 3, field 1: \"12kg\" is not a plain "
                              "number; it reads as 12",
                              "line 3, field 2: -3 is negative",
                              "line 4 has 1 field where the first line has 2 (the run stops here",
                              "line 5 holds a line feed (LF) that does not end it",
                              "line 6, field 1: \"1 5\" is not a plain number; it reads as 15",
                              "some lines end with CR LF, others with a lone CR"}) {
    EXPECT_THAT(run.stdout_text, HasSubstr(finding));
  }
  // Nothing written or deleted.
  EXPECT_EQ(ReadFile(folder / "f3.txt"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  WriteFile(folder / "f3.txt", "1,2\r\n3.5,4e2\r\n");
  CliRun clean = RunCli("--check --dir '" + folder.path().string() + "'");
  EXPECT_EQ(clean.exit_status, 0);
  EXPECT_THAT(clean.stdout_text, HasSubstr("2 rows of 2 fields; nothing looks wrong"));
}

#ifndef _WIN32
// What stands at the output path keeps what makes it what it is: a FIFO or a device is
// written to, never replaced; a link stays a link; permissions and hard links are kept; a
// read-only file and a folder are refused; a closed standard output is an error.
TEST(TableRunTest, OutputTargetsKeepWhatStandsThere) {
  TempFolder folder;
  WriteFile(folder / "in.csv", "a,b\n1,2\n3,4\n5,1\n");
  const std::string input = "--input '" + (folder / "in.csv").string() + "' -q";
  const auto path = [&](const char* name) { return (folder / name).string(); };
  const auto output = [&](const char* name) { return input + " --output '" + path(name) + "'"; };
  const auto table_lines = [&](const char* name) { return Lines(ReadFile(folder / name)).size(); };
  namespace fs = std::filesystem;

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  CliRun fifo = RunCli(output("fifo"), "cat '" + path("fifo") + "' > '" + path("read") + "' & ");
  EXPECT_EQ(fifo.exit_status, 0) << fifo.stderr_text;
  for (int wait = 0; wait < 500 && table_lines("read") < 3; ++wait) ::usleep(10000);
  EXPECT_EQ(table_lines("read"), 3u);
  EXPECT_TRUE(fs::is_fifo(folder / "fifo"));

  if (::geteuid() == 0) {  // a device of our own, as /dev/full is
    ASSERT_EQ(::mknod(path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    CliRun full = RunCli(output("full"));
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_THAT(full.stderr_text, HasSubstr("disk full"));
    EXPECT_TRUE(fs::is_character_file(folder / "full"));
  }

  WriteFile(folder / "read-only", "kept\n");
  ::chmod(path("read-only").c_str(), 0444);
  CliRun read_only = RunCli(output("read-only"));
  EXPECT_EQ(read_only.exit_status, 1);
  EXPECT_THAT(read_only.stderr_text, HasSubstr("error 70: permission denied"));
  EXPECT_THAT(read_only.stderr_text, HasSubstr("read-only"));
  EXPECT_EQ(ReadFile(folder / "read-only"), "kept\n");

  WriteFile(folder / "private", "old\n");
  ::chmod(path("private").c_str(), 0600);
  EXPECT_EQ(RunCli(output("private")).exit_status, 0);
  struct stat status {};
  ASSERT_EQ(::stat(path("private").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(table_lines("private"), 3u);

  WriteFile(folder / "target", "old\n");
  fs::create_symlink(folder / "target", folder / "link");
  EXPECT_EQ(RunCli(output("link")).exit_status, 0);
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(table_lines("target"), 3u);

  WriteFile(folder / "first", "old\n");
  fs::create_hard_link(folder / "first", folder / "second");
  EXPECT_EQ(RunCli(output("first")).exit_status, 0);
  EXPECT_EQ(fs::hard_link_count(folder / "first"), 2u);
  EXPECT_EQ(table_lines("second"), 3u);

  fs::create_directory(folder / "folder");
  CliRun directory = RunCli(output("folder"));
  EXPECT_EQ(directory.exit_status, 1);
  EXPECT_THAT(directory.stderr_text, HasSubstr("a folder stands at the output path"));

  // Standard output closed (RunCli would redirect it to a file).
  const std::string closed = "sh -c \"'" + std::string(COLDIV_CLI_PATH) + "' " + input +
                             " >&- 2>'" + path("closed-err") + "'\"";
  const int exit = std::system(closed.c_str());
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
  EXPECT_THAT(ReadFile(folder / "closed-err"), HasSubstr("standard output: it is closed"));
}

// A run stopped by a signal while it reads leaves no hidden output file behind (the output
// has no name until the run links it in), and an output name as long as a name can be is
// not too long for the file the run writes first.
TEST(TableRunTest, OutputLeavesNothingBehindAndTakesLongNames) {
  TempFolder folder;
  const auto path = [&](const std::string& name) { return (folder / name).string(); };
  ASSERT_EQ(::mkfifo(path("in").c_str(), 0600), 0);
  // The FIFO is held open and silent for 5 s: the run waits in its reading until killed.
  const std::string killed = "sh -c \"(sleep 5 > '" + path("in") + "' 2>/dev/null &); '" +
                             std::string(COLDIV_CLI_PATH) + "' --input '" + path("in") +
                             "' -q --output '" + path("out.csv") +
                             "' & pid=\\$!; sleep 0.5; kill -TERM \\$pid; wait \\$pid\"";
  const int status = std::system(killed.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"in"});

  WriteFile(folder / "t.csv", "a,b\n1,2\n3,4\n5,1\n");
  const std::string long_name(250, 'x');
  CliRun run = RunCli("--input '" + path("t.csv") + "' -q --output '" + path(long_name) + "'");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(Lines(ReadFile(folder / long_name)).size(), 3u);
}
#endif

TEST(TableRunTest, ArgumentsThatDoNotGoTogether) {
  for (const char* arguments :
       {"--input a.csv --dir .", "--keep-going", "--format xml --input a", "--dir . --transpose",
        "--input=a.csv b.csv", "--drop x", "--input a.csv --transpose --no-transpose",
        "--input a.csv --decimal x"}) {
    CliRun run = RunCli(arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments << ": " << run.stderr_text;
  }
  CliRun missing = RunCli("--input=/nonexistent/t.csv");
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(missing.stderr_text, HasSubstr("error 53: file not found: /nonexistent/t.csv"));
}

}  // namespace
}  // namespace coldiv::testing
