// Reading the data file: line ends, fields, the first line's column count, and failures.
#include "input/data_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "input/check_agreement.h"
#include "input/data_file_check.h"
#include "input/leading_number.h"
#include "input/read_in_parts.h"
#include "test_support.h"

namespace coldiv {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;
using ::testing::ThrowsMessage;
using testing::WriteFile;

DataMatrix Read(const TempFolder& folder, const std::string& bytes) {
  WriteFile(folder / "f3.txt", bytes);
  std::size_t columns = CountColumns(folder / "f3.txt");
  DataFileReader file(folder / "f3.txt");
  return ReadDataMatrix(file, columns);
}

std::vector<std::vector<double>> Rows(const DataMatrix& m) {
  std::vector<std::vector<double>> rows(m.rows, std::vector<double>(m.columns));
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.columns; ++c) rows[r][c] = m.at(c, r);
  }
  return rows;
}

using Rows_t = std::vector<std::vector<double>>;

TEST(DataFileTest, LinesEndAtCrOrCrLf) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    Rows_t rows;
  } cases[] = {
      {"CR LF", "1,2\r\n3,4\r\n", {{1, 2}, {3, 4}}},
      {"CR", "1,2\r3,4\r", {{1, 2}, {3, 4}}},
      {"no end on the last line", "1,2\r\n3,4", {{1, 2}, {3, 4}}},
      {"mixed", "1,2\r3,4\r\n5,6", {{1, 2}, {3, 4}, {5, 6}}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "7,8\r\n9,1\r\n",
       {{7, 8}, {9, 1}}},
      {"words in the first line read as 0", "a,b,c\r\n1,2,3\r\n", {{0, 0, 0}, {1, 2, 3}}},
      {"extra fields ignored", "1,2\r\n3,4,5,6\r\n", {{1, 2}, {3, 4}}},
      {"trailing comma is an empty last field", "1,\r\n2,5\r\n", {{1, 0}, {2, 5}}},
      {"lone LF stays in the line", "1,2\n3,4\r\n", {{1, 23, 4}}},  // fields 1 | 2\n3 | 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataMatrix m = Read(folder, c.bytes);
    EXPECT_EQ(Rows(m), c.rows);
  }
}

TEST(DataFileTest, LoneLineFeedFileIsOneLine) {
  TempFolder folder;
  DataMatrix m = Read(folder, "1,4\n2,1\n3,2\n");
  EXPECT_EQ(m.columns, 4u);  // every comma in the file plus one
  EXPECT_EQ(m.rows, 1u);
  EXPECT_EQ(Rows(m), (Rows_t{{1, 42, 13, 2}}));  // "4\n2" reads as 42
}

TEST(DataFileTest, LineEndNotesAndWhereTheNoteGoes) {
  TempFolder folder;
  struct Case {
    const char* bytes;
    bool lone_line_feeds;
    bool carriage_returns;
  } cases[] = {
      {"1,4\n2,1\n3,2\n", true, false},
      {"1,2\n3\r\n4,5\r\n", true, true},
      {"1,2\r\n3,4\r\n", false, true},
      {"1,2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    WriteFile(folder / "f3.txt", c.bytes);
    DataFileReader file(folder / "f3.txt");
    ReadDataMatrix(file, CountColumns(folder / "f3.txt"));
    EXPECT_EQ(file.line_ends().lone_line_feeds, c.lone_line_feeds);
    EXPECT_EQ(file.line_ends().carriage_returns, c.carriage_returns);
  }
  const RunError error(ErrorKind::kDivisionByZero, "column 1", "a single row");
  // No CR at all: the line feeds are surely the cause, so the note leads.
  EXPECT_THAT(WithLineFeedNote(error, {true, false}).what(),
              ::testing::StartsWith("error 11: division by zero: the data file's lines end with "
                                    "a lone line feed"));
  EXPECT_THAT(WithLineFeedNote(error, {true, false}).what(),
              ::testing::EndsWith("then, at column 1: a single row"));
  // Some CR: the error leads and the note trails.
  EXPECT_THAT(WithLineFeedNote(error, {true, true}).what(),
              ::testing::StartsWith("error 11: division by zero: column 1: a single row (note: "));
  EXPECT_STREQ(WithLineFeedNote(error, {false, true}).what(), error.what());
}

TEST(DataFileTest, FieldsAndLineEndsSplitAcrossReadBlocks) {
  // Rows long enough that the 1 MiB read blocks end inside fields and between CR and LF.
  TempFolder folder;
  std::string bytes;
  Rows_t expected;
  for (int r = 0; r < 40000; ++r) {
    std::string a = std::to_string(r) + ".25";
    std::string b = std::to_string(r * 3) + "e-1";
    bytes += a + "," + b + "," + std::string(static_cast<std::size_t>(r % 7), ' ') + "1\r\n";
    expected.push_back({r + 0.25, r * 3 / 10.0, 1});
  }
  DataMatrix m = Read(folder, bytes);
  ASSERT_EQ(m.rows, expected.size());
  for (std::size_t r = 0; r < m.rows; ++r) {
    ASSERT_EQ(m.at(0, r), expected[r][0]) << r;
    ASSERT_EQ(m.at(1, r), ParseLeadingNumber(std::to_string(r * 3) + "e-1")) << r;
    ASSERT_EQ(m.at(2, r), 1.0) << r;
  }
}

// A plain reading of the file, byte by byte, for checking the block-wise reader against.
Rows_t ReferenceRows(const std::string& bytes, std::size_t columns) {
  Rows_t rows;
  std::vector<std::string> lines;
  std::string line;
  bool ended = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      lines.push_back(line);
      line.clear();
      ended = true;
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += bytes[i];
      ended = false;
    }
  }
  if (!ended) lines.push_back(line);
  for (const std::string& text : lines) {
    std::vector<double> row;
    std::size_t begin = 0;
    for (;;) {
      std::size_t comma = text.find(',', begin);
      if (row.size() < columns)
        row.push_back(ParseLeadingNumber(text.substr(begin, comma - begin)));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(DataFileTest, BlockAndThreadCountsDoNotChangeTheMatrix) {
  // Random files of short lines with every kind of line end, read with tiny blocks so that
  // blocks end inside fields, between CR and LF, and inside lines longer than a block.
  std::mt19937 rng(5);
  TempFolder folder;
  const char* pieces[] = {"1", "22.5", "-3e2", "x", " 4 ", "", "\n", "7D1"};
  for (int round = 0; round < 40; ++round) {
    const std::size_t columns = 1 + rng() % 4;
    std::string bytes;
    const std::size_t lines = 1 + rng() % 30;
    bool after_cr_lf = false;
    for (std::size_t l = 0; l < lines; ++l) {
      const std::size_t fields = columns + (l == 0 ? 0 : rng() % 3);
      for (std::size_t f = 0; f < fields; ++f) {
        if (f > 0) bytes += ',';
        const char* piece = pieces[rng() % std::size(pieces)];
        // A line must not be empty (no fields), nor start with an LF after a lone CR, where
        // it would join the line end; after CR LF it is a lone LF inside the line.
        const bool empty_line = *piece == '\0' || (*piece == '\n' && !after_cr_lf);
        bytes += f == 0 && empty_line ? "5" : piece;
        if (rng() % 10 == 0) bytes += std::string(40, ' ');  // a line longer than a block
      }
      after_cr_lf = rng() % 2 == 0;
      bytes += after_cr_lf ? "\r\n" : "\r";
    }
    if (rng() % 3 == 0) {
      bytes += "\n" + std::string(columns - 1, ',');  // a last line that starts with a lone LF
    } else if (rng() % 2 == 0) {
      bytes.pop_back();  // no line end, or a CR without its LF, at the end
    }
    WriteFile(folder / "f3.txt", bytes);
    const std::size_t counted = CountColumns(folder / "f3.txt");
    Rows_t expected = ReferenceRows(bytes, counted);
    for (std::size_t block : {16u, 17u, 18u, 33u, 1000u}) {
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("round " + std::to_string(round) + " block " + std::to_string(block) +
                     " threads " + std::to_string(threads));
        DataFileReader file(folder / "f3.txt");
        ReadOptions options;
        options.block_bytes = block;
        options.threads = threads;
        EXPECT_EQ(Rows(ReadDataMatrix(file, counted, options)), expected);
      }
    }
  }
}

TEST(DataFileTest, ColumnsSizedByTheFirstBlockHoldFilesOfOtherLineLengths) {
  // The first block sizes the matrix's columns for the whole file at its lines' length:
  // later lines that are shorter make them grow (keeping the rows read), longer ones leave
  // room that the matrix then closes up. Either way the matrix is the one-block reading's.
  TempFolder folder;
  const auto lines = [](std::size_t count, const char* line) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text += std::to_string(k % 97) + line;
    return text;
  };
  const std::string long_lines = lines(40000, ".123456789012345,7.25,-3.5e-7\r\n");
  const std::string short_lines = lines(160000, ",1,2\r\n");
  for (const std::string& bytes : {long_lines + short_lines, short_lines + long_lines}) {
    WriteFile(folder / "f3.txt", bytes);
    const Rows_t whole = Rows(Read(folder, bytes));
    ASSERT_EQ(whole.size(), 200000u);
    for (unsigned threads : {1u, 3u}) {
      DataFileReader file(folder / "f3.txt");
      ReadOptions options;
      options.block_bytes = std::size_t{5} << 18;  // 1.25 MiB: lines enough to judge by
      options.threads = threads;
      EXPECT_EQ(Rows(ReadDataMatrix(file, 3, options)), whole) << threads << " threads";
    }
  }
}

TEST(DataFileTest, LinesLongerThanABlockSizeTheColumnsByTheirLength) {
  // Five lines of 400,000 fields, each longer than a 1.25 MiB block: the first one sizes the
  // columns for the rest, as a block of lines would, and the matrix is the one-block one.
  TempFolder folder;
  std::string bytes;
  for (int line = 0; line < 5; ++line) {
    for (int field = 0; field < 400000; ++field) {
      bytes += std::to_string((line * 7 + field) % 10) + (field + 1 < 400000 ? ".5," : ".5");
    }
    bytes += line < 4 ? "\r\n" : "";  // the last line ends with the file
  }
  WriteFile(folder / "f3.txt", bytes);
  const std::size_t columns = CountColumns(folder / "f3.txt");
  ASSERT_EQ(columns, 400000u);
  const Rows_t whole = Rows(Read(folder, bytes));
  ASSERT_EQ(whole.size(), 5u);
  DataFileReader file(folder / "f3.txt");
  ReadOptions options;
  options.block_bytes = std::size_t{5} << 18;
  EXPECT_EQ(Rows(ReadDataMatrix(file, columns, options)), whole);
}

TEST(DataFileTest, ALoneLineFeedAfterACrLfThatEndsABlock) {
  // Every alignment of a CR LF against the block end, followed by a lone LF that starts a
  // line: inside a line ("\n7") and as the whole last line ("\n" without a line end).
  TempFolder folder;
  for (const char* after : {"\n7\r\n", "\n"}) {
    for (std::size_t width = 1; width <= 40; ++width) {
      const std::string bytes = std::string(width, '1') + "\r\n" + after;
      SCOPED_TRACE("width " + std::to_string(width) + (after[1] == '7' ? " then \\n7" : ""));
      WriteFile(folder / "f3.txt", bytes);
      const Rows_t expected = ReferenceRows(bytes, 1);
      for (std::size_t block : {16u, 17u, 18u}) {
        DataFileReader file(folder / "f3.txt");
        ReadOptions options;
        options.block_bytes = block;
        EXPECT_EQ(Rows(ReadDataMatrix(file, 1, options)), expected) << "block " << block;
        EXPECT_TRUE(file.line_ends().lone_line_feeds) << "block " << block;
      }
    }
  }
}

TEST(DataFileTest, LinesAndFieldsLongerThanABlock) {
  // Read with 16-byte blocks: long lines go field by field, and a field of blanks longer
  // than a block is not held whole.
  TempFolder folder;
  const std::string blanks(300, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    Rows_t rows;
    bool lone_line_feeds;
  } cases[] = {
      {"a long line of short fields",
       "1,2,3,4,5,6,7,8,9,10,11,12\r\n1,1,1,1,1,1,1,1,1,1,1,1\r\n",
       {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
       false},
      {"blanks inside a number", "1" + blanks + "5,2\r\n3,4\r\n", {{15, 2}, {3, 4}}, false},
      {"a field of blanks only", blanks + ",7\r\n1,2", {{0, 7}, {1, 2}}, false},
      {"line feeds among the blanks", "2" + blanks + "\n" + blanks + "5,1\r\n", {{25, 1}}, true},
      {"the last line, long, without a line end",
       "1,1\r\n" + blanks + "9," + blanks + "8",
       {{1, 1}, {9, 8}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / "f3.txt", c.bytes);
    DataFileReader file(folder / "f3.txt");
    ReadOptions options;
    options.block_bytes = 16;
    EXPECT_EQ(Rows(ReadDataMatrix(file, CountColumns(folder / "f3.txt"), options)), c.rows);
    EXPECT_EQ(file.line_ends().lone_line_feeds, c.lone_line_feeds);
  }
}

TEST(DataFileTest, FailuresNameTheirKindAndPlace) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty file", "", "error 62: input past end of file"},
      {"only a byte-order mark", "\xEF\xBB\xBF", "error 62: input past end of file"},
      {"empty first line", "\r\n1,2\r\n", "error 9: subscript out of range"},
      {"short line", "1,2\r\n3\r\n", "f3.txt line 2: field 2 is missing"},
      {"blank line", "1,2\r\n\r\n3,4\r\n", "line 2: field 1 is missing"},
      {"second line end at the end", "1,2\r\n3,4\r\n\r\n", "line 3: field 1 is missing"},
      {"overflowing number", "1,2\r\n3,1e400\r\n", "error 6: overflow: "},
      {"overflow location", "1,2\r\n3,1e400\r\n", "line 2 field 2"},
      {"lone LF note", "1,2\n3\r\n4\r\n", "lone line feeds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Read(folder, c.bytes); }, ThrowsMessage<RunError>(HasSubstr(c.message)));
  }
}

TEST(DataFileTest, FailureDeepInTheFileNamesItsAbsoluteLine) {
  TempFolder folder;
  std::string bytes;
  for (int line = 1; line <= 3000; ++line) bytes += line == 1234 ? "7\r\n" : "1,2\r\n";
  WriteFile(folder / "f3.txt", bytes);
  for (unsigned threads : {1u, 3u}) {
    DataFileReader file(folder / "f3.txt");
    ReadOptions options;
    options.block_bytes = 64;
    options.threads = threads;
    EXPECT_THAT([&] { ReadDataMatrix(file, 2, options); },
                ThrowsMessage<RunError>(HasSubstr("f3.txt line 1234: field 2 is missing")));
  }
}

TEST(DataFileTest, OpeningFailuresNameTheirKind) {
  TempFolder folder;
  EXPECT_THAT([&] { CountColumns(folder / "f3.txt"); },
              ThrowsMessage<RunError>(HasSubstr("error 53: file not found")));
  EXPECT_THAT([&] { CountColumns(folder / "missing" / "f3.txt"); },
              ThrowsMessage<RunError>(HasSubstr("error 76: path not found")));
  std::filesystem::create_directory(folder / "f3.txt");
  EXPECT_THAT([&] { CountColumns(folder / "f3.txt"); },
              ThrowsMessage<RunError>(HasSubstr("error 75: path/file access error")));
}

// --check says the run stops exactly where reading fails or a column cannot be analysed, and
// reads every value as the run does (its column totals are the run's, bit for bit): on the
// fuzzer's seeds and on the files where they once disagreed.
TEST(DataFileCheckTest, TheCheckAgreesWithTheRun) {
  std::vector<std::string> files = {
      "1,  " + std::string(70000, ' ') + "7\r\n2,1\r\n3,2\r\n",  // a field of 64 KiB and more
      "1,2\r\n",                                                 // a single row
      "1,0\r\n2,0\r\n",                                          // a column total of 0
      "1,-1\r\n2,3\r\n",                                         // one positive row
      "\r\n1,2\r\n3,4\r\n",                                      // an empty first line
      std::string("1,\0x\r\n2,5\r\n3,4\r\n", 15),                // a NUL byte
      "1,2\r\n3\r\n",                                            // a short line
      "1,2,3\r\n4,5\r\n",
      "1,1e999\r\n2,3\r\n",
      "",
      "1,2\n3,4\n5,6\n",  // lone line feeds: one line
  };
  for (const auto& entry : std::filesystem::directory_iterator(COLDIV_FUZZ_CORPUS)) {
    const std::string seed = testing::ReadFile(entry.path());
    if (!seed.empty()) files.push_back(seed.substr(1));  // the first byte chooses the run
  }
  for (const std::string& text : files) {
    SCOPED_TRACE(EscapeControlCharacters(text.substr(0, 60)));
    TempFolder folder;
    WriteFile(folder / "f3.txt", text);
    std::optional<DataMatrix> matrix;
    try {
      DataFileReader file(folder / "f3.txt");
      matrix = ReadDataMatrix(file, CountColumns(folder / "f3.txt"), {});
    } catch (const RunError&) {
      // Reading failed: --check must say the run stops.
    }
    EXPECT_EQ(testing::CheckDisagreement(CheckDataFile(folder / "f3.txt"), matrix), "");
  }
}

// A stretch read in parts side by side is the file's bytes in order; a part that comes back
// short (the file ended there when it was read) ends them, even where the file has grown by
// the time a later part is read: bytes after a gap would be lines that were never there.
TEST(ReadInPartsTest, PartsJoinUpToTheFirstShortOne) {
  const std::size_t stretch = std::size_t{3} << 20;
  std::string file(stretch, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::size_t first_end;  // where the file ends when the first part is read
    std::size_t later_end;  // and when the others are
    std::size_t expected;
  };
  const Case cases[] = {
      {"the whole stretch there", stretch, stretch, stretch},
      {"the file ends within the second part", stretch / 2, stretch / 2, stretch / 2},
      {"the first part short, the file grown by the later ones", stretch / 4, stretch, stretch / 4},
  };
  WorkerPool pool(3);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<char> buffer(stretch, '#');
    const auto read_at = [&](char* to, std::size_t size, std::uint64_t offset) {
      const std::size_t end = offset == 0 ? test.first_end : test.later_end;
      const std::size_t got = offset >= end ? 0 : std::min(size, end - offset);
      std::memcpy(to, file.data() + offset, got);
      return got;
    };
    const std::size_t got = ReadInParts(buffer.data(), stretch, 0, &pool, read_at);
    EXPECT_EQ(got, test.expected);
    EXPECT_EQ(std::memcmp(buffer.data(), file.data(), got), 0);
  }
}

}  // namespace
}  // namespace coldiv
