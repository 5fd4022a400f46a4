// Reading tables as spreadsheets, pandas and R write them, and every way a field can be wrong.
#include "input/table_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/run_error.h"
#include "common/worker_pool.h"
#include "input/leading_number.h"
#include "test_support.h"

namespace coldiv {
namespace {

using ::testing::HasSubstr;

// Through a real file in a folder of the test's own: std::tmpfile on Windows creates its file in
// the drive's root, where it can fail (and did, under Wine, with tests running side by side).
Table Read(const std::string& text, const TableOptions& options = {}) {
  coldiv::testing::TempFolder folder;
  const std::filesystem::path path = folder / "t.csv";
  coldiv::testing::WriteFile(path, text);
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
  try {
    Table table = ReadTable(file, "t.csv", options);
    std::fclose(file);
    return table;
  } catch (...) {
    std::fclose(file);
    throw;
  }
}

// The matrix unit by unit (column by column).
std::vector<std::vector<double>> Units(const DataMatrix& m) {
  std::vector<std::vector<double>> units;
  for (std::size_t c = 0; c < m.columns; ++c) {
    auto column = m.column(c);
    units.emplace_back(column.begin(), column.end());
  }
  return units;
}

TEST(TableFileTest, ReadsTheShapesAnalystsHave) {
  struct Case {
    const char* name;
    std::string text;
    TableOptions options;
    std::vector<std::string> units;
    std::vector<std::vector<double>> values;  // by unit
    const char* layout;                       // words the layout note must hold
  };
  TableOptions transpose;
  transpose.transpose = true;
  transpose.row_names = RowNamesRule::kYes;
  TableOptions missing_zero;
  missing_zero.missing = MissingValues::kZero;
  TableOptions header_yes;
  header_yes.header = HeaderRule::kYes;
  const Case cases[] = {
      {"pandas to_csv with its index",
       ",a,b\n0,1,4\n1,2,1\n2,3,2\n",
       {},
       {"a", "b"},
       {{1, 2, 3}, {4, 1, 2}},
       "comma-separated, a header line, row names"},
      {"R write.csv",
       "\"\",\"a\",\"b\"\r\n\"1\",1,4\r\n\"2\",2,1\r\n",
       {},
       {"a", "b"},
       {{1, 2}, {4, 1}},
       "row names"},
      {"R write.table with sep=','",
       "\"a\",\"b\"\n\"r1\",1,4\n\"r2\",2,1\n",
       {},
       {"a", "b"},
       {{1, 2}, {4, 1}},
       "row names"},
      {"TSV with a byte-order mark",
       "\xEF\xBB\xBF"
       "a\tb\n1\t4\n2\t1\n",
       {},
       {"a", "b"},
       {{1, 2}, {4, 1}},
       "tab-separated"},
      {"semicolons, quoted names and numbers",
       "\"x;1\";\"y\"\"q\"\n\"1.5\";2\n3;4\n",
       {},
       {"x;1", "y\"q"},
       {{1.5, 3}, {2, 4}},
       "semicolon-separated"},
      {"no header, CR line ends",
       "1,4\r2,1\r3,2",
       {},
       {"1", "2"},
       {{1, 2, 3}, {4, 1, 2}},
       "no header line"},
      {"mixed line ends",
       "a,b\r\n1,4\n2,1\r3,2\n",
       {},
       {"a", "b"},
       {{1, 2, 3}, {4, 1, 2}},
       "3 rows"},
      {"blanks, signs, D exponents",
       "a,b\n 1.5D1 , +2e0\n.5,3.\n",
       {},
       {"a", "b"},
       {{15, 0.5}, {2, 3}},
       "2 rows"},
      {"blank lines", "a\n1\n\n2\n\n", {}, {"a"}, {{1, 2}}, "2 blank lines skipped"},
      {"missing values as zero",
       "a,b\n1,NA\n,2\n-inf,n/a\n",
       missing_zero,
       {"a", "b"},
       {{1, 0, 0}, {0, 2, 0}},
       "3 rows"},
      {"transposed: each line a unit",
       "site,s1,s2\nA,1,2\nB,3,4\n",
       transpose,
       {"A", "B"},
       {{1, 2}, {3, 4}},
       "each row a unit"},
      {"a quoted line end in a name",
       "\"long\nname\",b\n1,2\n3,4\n",
       {},
       {"long\nname", "b"},
       {{1, 3}, {2, 4}},
       "2 rows"},
      {"numbers as names",
       "2019,2020\n1,2\n3,4\n",
       header_yes,
       {"2019", "2020"},
       {{1, 3}, {2, 4}},
       "a header line"},
  };
  for (const Case& test : cases) {
    // Blocks of a few bytes put line ends, CR LF pairs and doubled quotes across blocks.
    for (std::size_t block :
         {std::size_t{1} << 20, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(test.name) + ", blocks of " + std::to_string(block));
      TableOptions options = test.options;
      options.block_bytes = block;
      Table table = Read(test.text, options);
      EXPECT_EQ(table.unit_names, test.units);
      EXPECT_EQ(Units(table.matrix), test.values);
      EXPECT_THAT(table.layout, HasSubstr(test.layout));
    }
  }
}

// The layouts real files have and the mistakes analysts make with them: each is read as
// meant, and what was guessed is said (with the option that overrides it).
TEST(TableFileTest, OrdinaryMistakesAreReadAsMeantAndSaid) {
  struct Case {
    const char* name;
    std::string text;
    TableOptions options;
    std::vector<std::string> units;
    std::vector<std::vector<double>> values;  // by unit
    const char* words;  // in the layout, or in the guess when there must be one
    bool guessed;
  };
  TableOptions row_names;
  row_names.row_names = RowNamesRule::kYes;
  TableOptions no_row_names;
  no_row_names.row_names = RowNamesRule::kNo;
  TableOptions header_no;
  header_no.header = HeaderRule::kNo;
  TableOptions drop_taxonomy;
  drop_taxonomy.drop = {"taxonomy"};
  TableOptions columns;
  columns.columns = {"c", "1"};
  TableOptions sequence_transposed;
  sequence_transposed.transpose = true;
  const std::string counted = "n,a,b\n1,5,1\n2,0,2\n3,1,0\n4,2,2\n5,4,1\n";
  const Case cases[] = {
      {"an index written as data (pandas without index_col)",
       "Unnamed: 0,a,b\n0,1,4\n1,2,1\n2,3,2\n",
       {},
       {"a", "b"},
       {{1, 2, 3}, {4, 1, 2}},
       "\"Unnamed: 0\" holds ids",
       true},
      {"ids under an id's name",
       "species,s1,s2\n17,1,4\n3,2,1\n",
       {},
       {"s1", "s2"},
       {{1, 2}, {4, 1}},
       "--no-row-names",
       true},
      {"text ids under an id's name",
       "OTU,s1\nx1,1\nx2,2\n",
       {},
       {"s1"},
       {{1, 2}},
       "row names",
       false},
      {"a first column counting the lines",
       counted,
       {},
       {"a", "b"},
       {{5, 0, 1, 2, 4}, {1, 2, 0, 2, 1}},
       "column \"n\" counts the lines (1, 2, 3, ...)",
       true},
      {"the count names the units when they are the lines",
       counted,
       sequence_transposed,
       {"1", "2", "3", "4", "5"},
       {{5, 1}, {0, 2}, {1, 0}, {2, 2}, {4, 1}},
       "counts the lines",
       true},
      {"... unless the first column is asked for as values",
       counted,
       no_row_names,
       {"n", "a", "b"},
       {{1, 2, 3, 4, 5}, {5, 0, 1, 2, 4}, {1, 2, 0, 2, 1}},
       "a header line",
       false},
      {"row names, no header, --row-names",
       "oak,3,4\nelm,5,6\n",
       row_names,
       {"1", "2"},
       {{3, 5}, {4, 6}},
       "no header line, row names",
       false},
      {"a named first line of decimals over names is data",
       "oak,3.5,4\nelm,5,6\n",
       row_names,
       {"1", "2"},
       {{3.5, 5}, {4, 6}},
       "no header line",
       false},
      {"a header of years over row names",
       ",1990,1991\noak,3,4\nelm,5,6\n",
       {},
       {"1990", "1991"},
       {{3, 5}, {4, 6}},
       "since the lines below it start with names",
       true},
      {"a header of plot numbers over decimals",
       "1,2\n0.5,1.5\n2.5,3\n",
       {},
       {"1", "2"},
       {{0.5, 2.5}, {1.5, 3}},
       "hold decimals; give --header no",
       true},
      {"... and --header no reads it as data",
       "1,2\n0.5,1.5\n2.5,3\n",
       header_no,
       {"1", "2"},
       {{1, 0.5, 2.5}, {2, 1.5, 3}},
       "no header line",
       false},
      {"whole numbers over whole numbers are data",
       "1990,1991\n3,4\n",
       {},
       {"1", "2"},
       {{1990, 3}, {1991, 4}},
       "no header line",
       false},
      {"R write.csv2",
       "\"\";\"a\";\"b\"\n\"1\";0,55;2\n\"2\";1;-1,5e1\n",
       {},
       {"a", "b"},
       {{0.55, 1}, {2, -15}},
       "semicolon-separated with decimal commas",
       false},
      {"trailing separators on data lines only",
       "a,b\n1,2,\n3,4,\n",
       {},
       {"a", "b"},
       {{1, 3}, {2, 4}},
       "a separator ending every line",
       false},
      {"trailing separators on every line",
       "a,b,\n1,2,\n3,4,\n",
       {},
       {"a", "b"},
       {{1, 3}, {2, 4}},
       "a separator ending every line",
       false},
      {"trailing separators without a header",
       "1,2,\n3,4,\n",
       {},
       {"1", "2"},
       {{1, 3}, {2, 4}},
       "a separator ending every line",
       false},
      {"a QIIME table with its text column left out",
       "# Constructed from biom file\n#OTU ID\tS1\tS2\ttaxonomy\nOTU1\t1\t2\tk__A; p__B\n"
       "OTU2\t3\t4\tk__A\n",
       drop_taxonomy,
       {"S1", "S2"},
       {{1, 3}, {2, 4}},
       "tab-separated, 1 comment line skipped, a header line after '#', row names in the first "
       "field, 1 column left out",
       false},
      {"--columns by name and number",
       "a,b,c\n1,2,3\n4,5,6\n",
       columns,
       {"a", "c"},
       {{1, 4}, {3, 6}},
       "1 column left out",
       false},
  };
  for (const Case& test : cases) {
    for (std::size_t block : {std::size_t{1} << 20, std::size_t{3}}) {
      SCOPED_TRACE(std::string(test.name) + ", blocks of " + std::to_string(block));
      TableOptions options = test.options;
      options.block_bytes = block;
      const Table table = Read(test.text, options);
      EXPECT_EQ(table.unit_names, test.units);
      EXPECT_EQ(Units(table.matrix), test.values);
      ASSERT_EQ(table.guesses.size(), test.guessed ? 1u : 0u) << table.layout;
      EXPECT_THAT(test.guessed ? table.guesses.front() : table.layout, HasSubstr(test.words));
    }
  }
}

TEST(TableFileTest, EveryWrongFieldIsAnErrorNamingItsCell) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::vector<const char*> words;  // in the message
  };
  std::string semicolons_then_a_decimal_comma = "x;y\n";
  for (int line = 2; line < 42; ++line) semicolons_then_a_decimal_comma += "1;2\n";
  semicolons_then_a_decimal_comma += "3;4,5\n";
  const Case cases[] = {
      {"a,b\n1,abc\n",
       ErrorKind::kTypeMismatch,
       {"t.csv line 2, column \"b\"", "\"abc\" is not a number"}},
      {"a,b\n1,\n",
       ErrorKind::kInvalidArgument,
       {"line 2, column \"b\"", "missing value", "--missing zero"}},
      {"a,b\n1,NaN\n", ErrorKind::kInvalidArgument, {"line 2, column \"b\"", "\"NaN\""}},
      {"1,2\n3,inf\n", ErrorKind::kInvalidArgument, {"line 2, column 2", "missing value"}},
      {"a,b\n1,2\n1,2,3\n",
       ErrorKind::kSubscriptOutOfRange,
       {"line 3", "3 fields where the header has 2"}},
      {"1,2\n3\n", ErrorKind::kSubscriptOutOfRange, {"line 2", "1 fields where the first line"}},
      {",a,b\n0,1,4\n1,2\n",
       ErrorKind::kSubscriptOutOfRange,
       {"line 3", "2 fields where the header has 3"}},
      {"a,b\n1,\"2\n", ErrorKind::kInputPastEndOfFile, {"line 2", "never closed"}},
      {"a,b\n1,\"2\"x\n", ErrorKind::kTypeMismatch, {"line 2", "after the closing quote"}},
      {"a,b\n1,1e999\n", ErrorKind::kOverflow, {"column \"b\"", "beyond the double range"}},
      {"", ErrorKind::kInputPastEndOfFile, {"empty"}},
      {"a,b\n", ErrorKind::kInputPastEndOfFile, {"header but no rows"}},
      {std::string("\xFF\xFE"
                   "a\0",
                   4),
       ErrorKind::kInvalidArgument,
       {"UTF-16"}},
      // A decimal comma in a comma file is not read as two numbers, nor as 1.
      {"x,y\n\"1,5\",2\n", ErrorKind::kTypeMismatch, {"column \"x\"", "\"1,5\" is not a number"}},
      // A semicolon file whose first lines hold no decimal comma: the hint names --decimal.
      {semicolons_then_a_decimal_comma,
       ErrorKind::kTypeMismatch,
       {"line 42, column \"y\"", "--decimal ,"}},
      // A first column of text under a name that is not an id's: the hint says what to do.
      {"height,a\nx1,1\nx2,2\n", ErrorKind::kTypeMismatch, {"column \"height\"", "--row-names"}},
      // A text column further on: named, with the option that leaves it out.
      {"a,taxonomy\n1,k__A\n",
       ErrorKind::kTypeMismatch,
       {"column \"taxonomy\"", "--drop \"taxonomy\""}},
      // A separator ending the first lines but not a later one's text.
      {"a,b\n1,2,\n3,4,x\n", ErrorKind::kSubscriptOutOfRange, {"line 3", "\"x\" stands after"}},
      {"a,b\n1,2,\n3,4,5,\n", ErrorKind::kSubscriptOutOfRange, {"line 3", "4 fields"}},
      {"\x1F\x8B\x08\x00rest", ErrorKind::kInvalidArgument, {"gzip-compressed", "gzip -dc"}},
      {"\x28\xB5\x2F\xFDrest", ErrorKind::kInvalidArgument, {"zstd-compressed"}},
      {"PK\x03\x04rest", ErrorKind::kInvalidArgument, {"zip archive", "save the sheet as CSV"}},
      {"# only a comment\n", ErrorKind::kInputPastEndOfFile, {"only comment lines"}},
      // An endless field (the bytes of a device, say) is an error, not a growing buffer.
      {"a\n" + std::string((std::size_t{64} << 20) + 5, 'z'),
       ErrorKind::kInvalidArgument,
       {"line 2", "a field of more than 64 MiB"}},
      // Line numbers count the line ends inside quoted fields.
      {"\"a\nb\",c\n1,zz\n", ErrorKind::kTypeMismatch, {"line 3, column \"c\""}},
      {"a,b\n1 2,3\n", ErrorKind::kTypeMismatch, {"\"1 2\" is not a number"}},
      {"a,b\n12kg,3\n", ErrorKind::kTypeMismatch, {"\"12kg\""}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    try {
      Read(test.text);
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.kind(), test.kind) << error.what();
      for (const char* words : test.words) EXPECT_THAT(error.what(), HasSubstr(words));
    }
  }
}

TEST(TableFileTest, FieldsAreReadAsTheFixedRunReadsTheSameText) {
  for (const char* text : {"0.1", "1e-320", "2.5D1", "-0", "123456789012345678901234567890",
                           "4.9406564584124654e-324", ".5", "5.", "+7"}) {
    double table_value = 1;
    ASSERT_EQ(ParseTableField(text, table_value), FieldKind::kNumber) << text;
    double fixed_value = 2;
    ScanLeadingNumber(text, fixed_value);
    EXPECT_EQ(std::memcmp(&table_value, &fixed_value, sizeof(double)), 0) << text;
  }
  double ignored = 0;
  for (const char* text : {"e5", ".", "-", "1e", "1e+", "0x10", "1,5", "--1", "1.2.3"}) {
    EXPECT_EQ(ParseTableField(text, ignored), FieldKind::kNotANumber) << text;
  }
}

// Plain lines are parsed apart from the record reader, in pieces side by side; lines that
// need the reader (quotes, blank lines, lone CRs, blanks, long numbers) are mixed in at random,
// and every block size and thread count must read the same values as the fixed run's rule.
TEST(TableFileTest, PlainLinesAndTheRecordReaderReadAlike) {
  std::mt19937_64 rng(4242);
  const char* texts[] = {"12.5",
                         "-0",
                         "1e5",
                         "2.5D1",
                         "0.000123",
                         "7",
                         "1.2345678901234567",
                         "123456789012345678901",
                         " 3.25 ",
                         "\"4.5\"",
                         "1e-30",
                         "+8"};
  for (bool row_names : {false, true}) {
    const std::size_t n = 12000;  // 600 KB: plain lines in pieces on the threads of a pool
    const std::size_t width = 5;
    std::string text = row_names ? ",a,b,c,d,e\n" : "a,b,c,d,e\n";
    std::vector<double> expected;  // line by line
    std::vector<std::string> names;
    for (std::size_t r = 0; r < n; ++r) {
      if (row_names) {
        names.push_back("r" + std::to_string(r));
        text += (rng() % 7 == 0 ? "\"" + names.back() + "\"" : names.back()) + ",";
      }
      for (std::size_t c = 0; c < width; ++c) {
        // Mostly the common kind, now and then one that the record reader must read.
        const char* field = rng() % 4 == 0 ? texts[rng() % std::size(texts)] : nullptr;
        std::string value_text;
        if (field != nullptr) {
          value_text = field;
        } else {
          value_text = std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000);
        }
        std::string unquoted = value_text;
        if (unquoted.front() == '"') unquoted = unquoted.substr(1, unquoted.size() - 2);
        double value = 0;
        ScanLeadingNumber(unquoted, value);
        expected.push_back(value);
        text += (c > 0 ? "," : "") + value_text;
      }
      const unsigned ending = static_cast<unsigned>(rng() % 20);
      text += ending == 0 ? "\r" : ending == 1 ? "\r\n" : ending == 2 ? "\n\n" : "\n";
    }
    // The size hint sizes the columns for the lines expected; a hint that undercounts them
    // (a fifth of the file) makes them grow as lines come, keeping those read.
    const std::pair<std::size_t, std::size_t> readings[] = {
        {1, 0},
        {7, 0},
        {64, text.size() / 5},
        {std::size_t{1} << 18, 0},  // read in parts side by side, the last ones past the end
        {std::size_t{1} << 20, 0},
        {std::size_t{1} << 20, text.size()},
        {std::size_t{1} << 20, text.size() / 5}};
    for (const auto& [block, size_hint] : readings) {
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("block " + std::to_string(block) + ", size hint " + std::to_string(size_hint) +
                     ", threads " + std::to_string(threads));
        TableOptions options;
        options.block_bytes = block;
        options.size_hint = size_hint;
        WorkerPool pool(threads);
        options.pool = &pool;
        const Table table = Read(text, options);
        ASSERT_EQ(table.matrix.rows, n);
        ASSERT_EQ(table.matrix.columns, width);
        for (std::size_t r = 0; r < n; ++r) {
          for (std::size_t c = 0; c < width; ++c) {
            const double got = table.matrix.at(c, r);
            ASSERT_EQ(std::memcmp(&got, &expected[r * width + c], sizeof got), 0)
                << "line " << r + 2 << ", column " << c + 1 << ": " << got;
          }
        }
        if (row_names) {  // the names unquoted, as units of the table turned round
          options.transpose = true;
          EXPECT_EQ(Read(text, options).unit_names, names);
        }
      }
    }
  }
}

// A table read from a stream that a caller has begun to read starts where the stream stands
// (stdio may have buffered the whole file by then), and leaves the stream at the end.
TEST(TableFileTest, AStreamIsReadFromWhereItStandsToItsEnd) {
  coldiv::testing::TempFolder folder;
  const std::filesystem::path path = folder / "t.csv";
  std::string text = "not part of the table\na,b\n";
  for (int r = 0; r < 3000; ++r) text += std::to_string(r) + ".5,2\n";
  coldiv::testing::WriteFile(path, text);
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char first_line[64];
  ASSERT_NE(std::fgets(first_line, sizeof first_line, file), nullptr);
  WorkerPool pool(2);
  TableOptions options;
  options.pool = &pool;
  options.block_bytes = 4096;
  const Table table = ReadTable(file, "t.csv", options);
  EXPECT_EQ(table.unit_names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(table.matrix.rows, 3000u);
  EXPECT_EQ(table.matrix.at(0, 2999), 2999.5);
  EXPECT_EQ(std::ftell(file), static_cast<long>(text.size()));
  EXPECT_EQ(std::fgetc(file), EOF);
  std::fclose(file);
}

// An error after many plain lines names the line the record reader would have named.
TEST(TableFileTest, AnErrorAfterPlainLinesNamesItsLine) {
  std::string text = "a,b\n";
  for (int r = 0; r < 5000; ++r) text += std::to_string(r) + ".5,2\n";
  text += "\n1,x\n";  // a blank line, then line 5003
  for (std::size_t block : {std::size_t{16}, std::size_t{1} << 20}) {
    TableOptions options;
    options.block_bytes = block;
    try {
      Read(text, options);
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_THAT(error.what(), HasSubstr("line 5003, column \"b\""));
    }
  }
}

}  // namespace
}  // namespace coldiv
