// Reading the tables analysts have: CSV and TSV files written by spreadsheets, pandas and R.
//
// Unlike the data file of the fixed run, a table is read strictly: every field must be a
// number as a whole, or a missing value, and anything else is an error naming its cell.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/data_matrix.h"

namespace coldiv {

class WorkerPool;

enum class HeaderRule { kAuto, kYes, kNo };
enum class RowNamesRule { kAuto, kYes, kNo };
enum class MissingValues { kError, kZero };

struct TableOptions {
  /// kAuto: the first line is a header when one of its fields (besides a row name) is text,
  /// or when it is whole numbers (years, plot numbers) above lines that start with names or
  /// hold decimals. Comment lines ('#') before it are skipped; the last of them is the header
  /// when the first line after them is data of as many fields ("#OTU ID<TAB>S1<TAB>...").
  HeaderRule header = HeaderRule::kAuto;
  /// kAuto: the first field of every line names the row when the header's first field is
  /// empty or the header is one field short (pandas' to_csv, R's write.csv and write.table),
  /// when it is text, or when its header name says it holds ids ("id", "species", "OTU ID",
  /// "Unnamed: 0", ...); and, after reading, when the first column is exactly 1..n or 0..n-1.
  RowNamesRule row_names = RowNamesRule::kAuto;
  /// ',', ';' or '\t'; 0 detects it from the first lines.
  char separator = 0;
  /// '.' or ','; 0: a comma when the separator is a semicolon or a tab and a field of the
  /// first lines is written like "0,55" (R's write.csv2, spreadsheets of many locales).
  char decimal = 0;
  /// Value columns to read (all when empty) and to leave out, each by its header name or
  /// its number (from 1, after the row names), in any mix.
  std::vector<std::string> columns;
  std::vector<std::string> drop;
  MissingValues missing = MissingValues::kError;
  /// Each line is one unit (a column of the matrix), instead of each column of the file.
  bool transpose = false;
  /// Bytes read at a time; small blocks put line ends and quotes across block boundaries,
  /// which the tests want.
  std::size_t block_bytes = std::size_t{1} << 20;
  /// Threads that parse plain lines side by side; without them, a pool of its own of
  /// `threads` threads (0: one per hardware thread) for a large enough input.
  WorkerPool* pool = nullptr;
  unsigned threads = 0;
  /// The input's size in bytes when known (0 otherwise): the values' array is sized from it.
  std::size_t size_hint = 0;
  /// Called now and then with the bytes and lines read so far.
  std::function<void(std::size_t bytes_read, std::size_t lines_read)> progress;
};

/// The file's line on which each line of values starts, kept as the few places where the
/// count jumps (the header, blank lines, line ends inside quotes).
class RowLines {
 public:
  /// Line `row` of values (from 0) starts on the file's line `line`; rows come in order.
  void Add(std::size_t row, std::size_t line);
  std::size_t LineOf(std::size_t row) const;

 private:
  std::vector<std::pair<std::size_t, std::size_t>> jumps_;  // (row, line) where line - row changes
};

/// A table read into the matrix the analysis takes: its columns are the units.
struct Table {
  DataMatrix matrix;
  std::vector<std::string> unit_names;  // one per matrix column
  /// How the file was read, in words: "comma-separated, a header line, row names".
  std::string layout;
  /// What was guessed about the layout and changes what is analysed (a column of ids taken
  /// as row names, a header of numbers), one sentence each, with the option that overrides it.
  std::vector<std::string> guesses;
  /// Where each line of values stands in the file: a matrix row's line, or under transpose a
  /// unit's, for messages.
  RowLines lines;
};

/// What one field of a table holds.
enum class FieldKind { kNumber, kMissing, kNotANumber, kOverflow };

/// Reads one field strictly: blanks (spaces, tabs) around it are allowed; the rest must be a
/// whole number (optional sign, digits with at most one point, an optional exponent of E or
/// D with optional sign and digits), or one of the missing-value words (empty, NA, N/A,
/// #N/A, NaN, NULL, inf, infinity, either case, the last two with a sign). A number's value
/// is the one the fixed run's leading-number rule gives the same text.
FieldKind ParseTableField(std::string_view field, double& value);

/// Reads the table from `input` (a file or standard input, read to its end). `source` names
/// it in messages ("data.csv", "standard input").
///
/// Lines end at LF, CR LF or CR; a UTF-8 byte-order mark is skipped; fields may be quoted
/// as RFC 4180 says (a quoted field may hold separators, line ends and doubled quotes).
/// Blank lines are skipped. Raises a RunError naming the line, the column and the text for
/// a field that is not a number ("type mismatch"), a missing value under
/// MissingValues::kError ("invalid argument"), a number beyond the double range
/// ("overflow"), a line whose number of fields differs from the first line's ("subscript
/// out of range"), an unterminated quote, a UTF-16 file, or a table without data ("input
/// past end of file").
Table ReadTable(std::FILE* input, const std::string& source, const TableOptions& options);

}  // namespace coldiv
