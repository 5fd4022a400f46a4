// How a table is laid out, decided from its first records: which line is the header, which
// field names the rows, which fields are values, and what the decimal separator is.
//
// Each decision that changes what is analysed and was not asked for on the command line is
// said in a sentence (TableLayout::guesses), so that an ordinary mistake (an id column, a
// header of years, a trailing separator) never gives numbers silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "input/table_file.h"

namespace coldiv {

/// One record of the table's start, as the record reader split it.
struct TableRecord {
  std::size_t line = 0;  // where it starts in the file
  std::vector<std::string> fields;
};

/// What one field of a data line is for.
enum class FieldRole : unsigned char {
  kValue,     // a cell of the matrix
  kRowName,   // names the line
  kSkipped,   // left out by --columns or --drop
  kTrailing,  // the empty field after a separator that ends every data line
};

struct TableLayout {
  bool header = false;
  /// Records of the start that are not data: comments, then the header when there is one.
  std::size_t first_data = 0;
  std::size_t comment_lines = 0;
  bool header_from_comment = false;  // "#OTU ID<TAB>S1..." after comment lines
  /// Fields of a data line, and the role of each; whether the header gave their number (else
  /// the first line of data did: a header one short, or none).
  std::size_t width = 0;
  bool width_from_header = false;
  std::vector<FieldRole> roles;
  bool row_names = false;
  /// The value fields' names (the header's, or their numbers without one) and the numbers
  /// that messages give them: the column's position among the line's fields after the row
  /// name, counted from 1.
  std::vector<std::string> column_names;
  std::vector<std::size_t> column_numbers;
  char decimal = '.';
  /// Whether, after reading, the first value column should be taken as row numbers when it
  /// holds exactly 1..n or 0..n-1 (pandas' index written as data).
  bool may_hold_row_numbers = false;
  /// How the table was read, in words: "comma-separated, a header line, row names".
  std::string description;
  /// Sentences for what was guessed and changes what is analysed.
  std::vector<std::string> guesses;
};

/// Decides the layout from the first records (comments, the header, and up to a few dozen data
/// lines) under `options`, taking the header's fields out of `records` for the names. Raises a
/// RunError for a table without data, a --columns or --drop that names no column, and a decimal
/// comma with commas as separators.
TableLayout DecideTableLayout(std::vector<TableRecord>& records, char separator,
                              const TableOptions& options, const std::string& source);

/// Whether a record opens with '#': a comment before the header, as QIIME and BIOM write them.
bool IsCommentRecord(const TableRecord& record);

/// The blanks around a table's fields: spaces and tabs.
inline bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

/// Blanks (spaces, tabs) removed from both ends.
std::string_view TrimBlanks(std::string_view text);

/// A field's text for a message: quoted, cut short when long.
std::string QuotedField(std::string_view text);

/// Whether a header name says its column holds the rows' ids rather than values: "id",
/// "species", "OTU ID", pandas' "Unnamed: 0" and the like, in any case, with or without '#'.
/// The Python package warns about the same names.
bool LooksLikeIdName(std::string_view name);

/// The field read as a number with `decimal` as its decimal separator (ParseTableField for '.').
FieldKind ParseTableValue(std::string_view field, char decimal, double& value);

}  // namespace coldiv
