/*
 * Works out how a delimited table is laid out from its first records, before the values are read.
 * DecideTableLayout runs in a fixed order, since each step rests on the one before: comment lines,
 * decimal sign, header, trailing separator, row names, width, a role for each field, then column
 * names and numbers. LookOf classifies single fields and is the evidence for most of these
 * choices. ChooseColumns comes last and narrows the finished list of value columns. Choices that
 * could change the analysis are also recorded as sentences in the layout's guesses, and a table
 * that cannot be laid out raises a RunError.
 */
#include "input/table_layout.h"

#include <algorithm>
#include <cctype>

#include "common/run_error.h"

namespace coldiv {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower;
}

// What a field of the table's start looks like, for deciding the layout.
enum class Look { kBlank, kMissing, kInteger, kNumber, kText };

// Digits with at most one leading sign. A lone "+" or "-" fails, because nothing is left once the
// sign is removed, and "1e3" or "5.0" fails although its value is whole: the test is about how the
// text is written.
bool IsIntegerText(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Classifies by the same parser that ParseTableValue gives for values, so a field counts as a
// number here only if it parses as one. With decimal ',' the text "0,55" is kNumber; with '.' it
// is kText.
Look LookOf(std::string_view field, char decimal) {
  const std::string_view text = TrimBlanks(field);
  if (text.empty()) return Look::kBlank;
  double value = 0;
  switch (ParseTableValue(text, decimal, value)) {
    case FieldKind::kMissing:
      return Look::kMissing;
    case FieldKind::kNotANumber:
      return Look::kText;
    default:
      // Overflow lands here too: a number too large for a double is still written as a number, so
      // it must not count as text and make its line look like a header.
      return IsIntegerText(text) ? Look::kInteger : Look::kNumber;
  }
}

// "0,55": a number written with a decimal comma, which a semicolon or tab file may hold.
bool IsDecimalCommaNumber(std::string_view field) {
  // Exactly one comma with digits on both sides, and a sign only in front: "-0,55" passes, while
  // "1,234,567", ",5" and "1,-5" do not. One passing field switches the whole table to decimal
  // commas, hence the narrow test.
  const std::string_view text = TrimBlanks(field);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
    return false;
  }
  return IsIntegerText(text.substr(0, comma)) && comma + 1 < text.size() &&
         IsIntegerText(text.substr(comma + 1)) && text[comma + 1] != '+' && text[comma + 1] != '-';
}

const char* SeparatorWords(char separator) {
  switch (separator) {
    case '\t':
      return "tab-separated";
    case ';':
      return "semicolon-separated";
    default:
      return "comma-separated";
  }
}

// Marks as skipped the value fields that --columns leaves out or --drop names.
void ChooseColumns(TableLayout& layout, const TableOptions& options, const std::string& source) {
  // With neither option given, the layout and its description stay untouched.
  if (options.columns.empty() && options.drop.empty()) return;
  // Maps position k among the value columns to a field index. column_names and column_numbers are
  // indexed by the same k, so the three must stay in step.
  std::vector<std::size_t> value_fields;
  for (std::size_t i = 0; i < layout.width; ++i) {
    if (layout.roles[i] == FieldRole::kValue) value_fields.push_back(i);
  }
  // The value column (index into value_fields) that `spec` names: by name first, then number.
  const auto find = [&](const std::string& spec, const char* option) {
    // A name wins over a number: with the header "7,5,2", the spec "2" picks the third column, not
    // the second. Among columns of the same name the first one is taken.
    const std::string_view wanted = TrimBlanks(spec);
    for (std::size_t k = 0; k < value_fields.size(); ++k) {
      if (layout.header && layout.column_names[k] == wanted) return k;
    }
    if (IsIntegerText(wanted) && wanted.front() != '+' && wanted.front() != '-') {
      for (std::size_t k = 0; k < value_fields.size(); ++k) {
        // Compared as text, so "02" does not select column 2, and a huge number simply fails to
        // match instead of overflowing.
        if (std::to_string(layout.column_numbers[k]) == wanted) return k;
      }
    }
    std::string known;
    for (std::size_t k = 0; k < value_fields.size() && k < 8; ++k) {
      known += (k ? ", " : "") + QuotedField(layout.column_names[k]);
    }
    if (value_fields.size() > 8) known += ", ...";
    throw RunError(ErrorKind::kInvalidArgument, source,
                   std::string(option) + " " + QuotedField(wanted) +
                       ": no column has that name or number (the columns: " + known + ")");
  };
  // Without --columns everything starts as kept; with it, nothing does. --drop is applied
  // afterwards, so a column named in both is left out.
  std::vector<bool> keep(value_fields.size(), options.columns.empty());
  for (const std::string& spec : options.columns) keep[find(spec, "--columns")] = true;
  for (const std::string& spec : options.drop) keep[find(spec, "--drop")] = false;
  // Rebuilt in file order whatever order the options use. Kept columns retain their original
  // numbers: dropping column 1 of 3 leaves numbers 2 and 3. The role of a dropped field becomes
  // kSkipped, but the field still counts in the width.
  std::vector<std::string> names;
  std::vector<std::size_t> numbers;
  for (std::size_t k = 0; k < value_fields.size(); ++k) {
    if (keep[k]) {
      names.push_back(layout.column_names[k]);
      numbers.push_back(layout.column_numbers[k]);
    } else {
      layout.roles[value_fields[k]] = FieldRole::kSkipped;
    }
  }
  if (names.empty()) {
    throw RunError(ErrorKind::kInvalidArgument, source, "--columns and --drop leave no column");
  }
  const std::size_t skipped = value_fields.size() - names.size();
  layout.description +=
      ", " + std::to_string(skipped) + (skipped == 1 ? " column" : " columns") + " left out";
  layout.column_names = std::move(names);
  layout.column_numbers = std::move(numbers);
}

}  // namespace

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Caps what a message quotes, so that one huge field cannot swamp it: of a 45-byte text the first
// 40 bytes appear, followed by "...".
std::string QuotedField(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "\"" + shown + "\"";
}

bool LooksLikeIdName(std::string_view name) {
  std::string lower = Lower(TrimBlanks(name));
  // One leading '#' is ignored, so "#OTU ID" compares as "otu id".
  if (!lower.empty() && lower.front() == '#') lower.erase(0, 1);
  if (lower.starts_with("unnamed:")) return true;  // pandas' name for an unnamed index
  static const char* const kIdNames[] = {
      "id",        "ids",       "index",    "name",    "names",      "row",    "rownames",
      "row.names", "species",   "taxon",    "taxa",    "otu",        "otu id", "otu_id",
      "otuid",     "asv",       "asv id",   "feature", "feature id", "sample", "samples",
      "sample id", "sample_id", "sampleid", "site",    "sites",      "plot",   "taxonomy_id"};
  return std::any_of(std::begin(kIdNames), std::end(kIdNames),
                     [&](const char* id) { return lower == id; });
}

// Fields without a comma, or tables with decimal points, go straight to the parser without a copy.
FieldKind ParseTableValue(std::string_view field, char decimal, double& value) {
  if (decimal != ',' || field.find(',') == std::string_view::npos) {
    return ParseTableField(field, value);
  }
  // Each comma becomes a point, so "0,55" parses as 0.55. A text with both signs, such as
  // "1.234,5", turns into "1.234.5" and is refused for its two points, so points that group
  // thousands are not silently misread.
  std::string pointed(field);
  std::replace(pointed.begin(), pointed.end(), ',', '.');
  return ParseTableField(pointed, value);
}

// Only the first field is examined. A record without fields is no comment, so it ends the run of
// comment lines at the top.
bool IsCommentRecord(const TableRecord& record) {
  if (record.fields.empty()) return false;
  const std::string_view first = TrimBlanks(record.fields.front());
  double ignored = 0;  // "#N/A" is a missing value, as ParseTableField reads it
  return first.starts_with('#') && ParseTableField(first, ignored) != FieldKind::kMissing;
}

// The header record's fields are moved out of `records`, so afterwards a caller must read data
// from first_data on and take the names from the layout. The first record after the comments must
// hold at least one field.
TableLayout DecideTableLayout(std::vector<TableRecord>& records, char separator,
                              const TableOptions& options, const std::string& source) {
  TableLayout layout;
  std::size_t comments = 0;
  while (comments < records.size() && IsCommentRecord(records[comments])) ++comments;
  if (comments == records.size()) {
    throw RunError(ErrorKind::kInputPastEndOfFile, source,
                   records.empty() ? "the table is empty" : "the table holds only comment lines");
  }

  // The decimal separator first: it decides what a number looks like.
  layout.decimal = options.decimal == ',' ? ',' : '.';
  // "1,5" would have been split into two fields already, so this pair of settings cannot work.
  if (options.decimal == ',' && separator == ',') {
    throw RunError(ErrorKind::kInvalidArgument, source,
                   "decimal commas need another separator than the comma (--sep ';' or tab)");
  }
  // Runs only when the option leaves the decimal sign open. Under a comma separator the sign stays
  // '.', and an explicit '.' is never overridden by what the fields look like.
  if (options.decimal == 0 && separator != ',') {
    for (std::size_t k = comments; k < records.size() && layout.decimal == '.'; ++k) {
      for (const std::string& field : records[k].fields) {
        if (IsDecimalCommaNumber(field)) {
          layout.decimal = ',';
          break;
        }
      }
    }
  }
  const auto look = [&](std::string_view field) { return LookOf(field, layout.decimal); };

  // The header.
  const TableRecord& first = records[comments];
  // Once the user says there are row names, the first field is no evidence about the header: text
  // there is expected on data lines too.
  const bool names_given = options.row_names == RowNamesRule::kYes;
  const std::size_t first_value = names_given ? 1 : 0;
  // Text among the values, text in the first field only, or whole numbers throughout.
  bool text_in_values = false;
  // Starts false for a line of one field, which has nothing after the first. A blank or missing
  // field also breaks the run, since the pattern sought is an unbroken row of years or plot
  // numbers.
  bool integers_after_first = first.fields.size() > 1;
  for (std::size_t i = 1; i < first.fields.size(); ++i) {
    const Look kind = look(first.fields[i]);
    text_in_values = text_in_values || kind == Look::kText;
    integers_after_first = integers_after_first && kind == Look::kInteger;
  }
  const Look corner_look = look(first.fields.front());
  // A number in the first line after the comments suggests data, which lets the last comment serve
  // as header. "#OTU ID, S1, S2" above "a, 1, 2" qualifies with three fields each; above "id, S1,
  // S2" it does not, and the line with "id" is judged as the header itself.
  const bool first_has_number =
      std::any_of(first.fields.begin(), first.fields.end(), [&](const std::string& field) {
        const Look kind = look(field);
        return kind == Look::kInteger || kind == Look::kNumber;
      });
  const bool first_is_integers =
      integers_after_first && (names_given || corner_look == Look::kInteger);
  const TableRecord* second = comments + 1 < records.size() ? &records[comments + 1] : nullptr;
  const bool names_below =
      second != nullptr && !second->fields.empty() && look(second->fields.front()) == Look::kText;
  const TableRecord* comment_header = nullptr;
  if (comments > 0 && options.header != HeaderRule::kNo && first_has_number &&
      records[comments - 1].fields.size() == first.fields.size()) {
    comment_header = &records[comments - 1];
  }
  std::string header_guess;
  if (options.header == HeaderRule::kYes || comment_header != nullptr) {
    layout.header = true;
  } else if (options.header == HeaderRule::kAuto) {
    if (text_in_values) {
      layout.header = true;
    } else if (!names_given && corner_look == Look::kText) {
      // A name, then numbers: the header of a table of years under a named corner, or the
      // first line of data of a table with row names and no header. Whole numbers over
      // named lines read as the former; anything else as the latter.
      layout.header = !names_below || integers_after_first;
      if (names_below && integers_after_first) header_guess = "start with names";
    } else if (second != nullptr && options.row_names == RowNamesRule::kAuto &&
               corner_look == Look::kBlank && integers_after_first && names_below) {
      // The blank corner alone would not settle it, as a data line may begin with a missing value.
      // For example, ",2001,2002" above "oak,3,4" is read as a header.
      layout.header = true;  // pandas' to_csv of a frame whose columns are years
      header_guess = "start with names";
    } else if (first_is_integers) {
      // Whole numbers over whole numbers stay data, for lack of contrast. "2001,2002" above
      // "0.5,3" becomes a header, because one decimal in the sampled lines is enough. With row
      // names given, the search skips the name field.
      for (std::size_t k = comments + 1; k < records.size() && !layout.header; ++k) {
        for (std::size_t i = first_value; i < records[k].fields.size(); ++i) {
          if (look(records[k].fields[i]) == Look::kNumber) layout.header = true;
        }
      }
      if (layout.header) header_guess = "hold decimals";
    }
    if (!header_guess.empty()) {
      layout.guesses.push_back(
          "the first line, whole numbers, is read as the header (the columns' names), since "
          "the lines below it " +
          header_guess + "; give --header no if it is data");
    }
  }
  // The header's fields are taken, not copied: a wide table's names are its largest part.
  std::vector<std::string> header_fields;
  // This branch must come first: layout.header is also true here, and the other branch would take
  // the first data line as the names.
  if (comment_header != nullptr) {
    header_fields = std::move(records[comments - 1].fields);
    std::string& corner = header_fields.front();
    corner = std::string(TrimBlanks(corner));
    corner.erase(0, 1);  // the '#'
    layout.header_from_comment = true;
  } else if (layout.header) {
    header_fields = std::move(records[comments].fields);
  }
  layout.comment_lines = comments;
  // A header taken from a comment is already counted in `comments`, so only an ordinary header
  // moves the data one line further.
  layout.first_data = comments + (layout.header && comment_header == nullptr ? 1 : 0);
  if (layout.first_data == records.size()) {
    throw RunError(ErrorKind::kInputPastEndOfFile, source, "the table has a header but no rows");
  }

  // The shape of a data line: a separator ending every line, row names.
  const TableRecord& data = records[layout.first_data];
  const std::size_t count = data.fields.size();
  const std::size_t header_size = header_fields.size();
  // With a header, the first data line tells (its count against the header's); without
  // one, every line of the start must end so, or a blank cell of the last column would do.
  const auto ends_blank = [&](const TableRecord& record) {
    return record.fields.size() >= 2 && TrimBlanks(record.fields.back()).empty();
  };
  bool trailing = false;
  bool short_header = false;  // by the trailing field or by the row names' corner
  if (layout.header) {
    // Header "a,b" above "1,2,": three fields against two, the last one blank, so the extra field
    // comes from the closing separator. The next case is the same habit with the header line
    // ending in a separator too.
    if (ends_blank(data) && count == header_size + 1) {
      trailing = short_header = true;
    } else if (ends_blank(data) && count == header_size &&
               TrimBlanks(header_fields.back()).empty()) {
      trailing = true;
    }
  } else {
    // Lines of another length are passed over here, so one malformed line does not hide the
    // pattern. A single line of the usual length with a filled last field disproves it.
    trailing =
        std::all_of(records.begin() + static_cast<std::ptrdiff_t>(layout.first_data), records.end(),
                    [&](const TableRecord& record) {
                      return record.fields.size() != count || ends_blank(record);
                    }) &&
        ends_blank(data);
  }
  // Header "a,b" above "x,1,2". Testing !trailing first keeps the one extra field from being
  // explained twice, and under --no-row-names the header's width stands instead.
  if (!trailing && layout.header && options.row_names != RowNamesRule::kNo &&
      count == header_size + 1) {
    short_header = true;
    layout.row_names = true;  // R's write.table: no corner above the row names
  }
  // A complete header sets the width, so a first data line that is too short or too long does not
  // redefine the table.
  layout.width_from_header = layout.header && !short_header;
  layout.width = layout.width_from_header ? header_size : count;
  const std::size_t fields_for_values = layout.width - (trailing ? 1 : 0);
  if (options.row_names == RowNamesRule::kYes) {
    layout.row_names = true;
  } else if (options.row_names == RowNamesRule::kAuto && !layout.row_names &&
             fields_for_values >= 2) {
    const std::string_view corner =
        layout.header ? TrimBlanks(header_fields.front()) : std::string_view{};
    // A column of ids should hold whole numbers or text on every sampled line. One decimal, blank
    // or missing field there makes a header such as "index" count as the name of a measured
    // quantity.
    bool ids_below = true;
    for (std::size_t k = layout.first_data; k < records.size(); ++k) {
      const Look kind = records[k].fields.empty() ? Look::kBlank : look(records[k].fields[0]);
      ids_below = ids_below && (kind == Look::kInteger || kind == Look::kText);
    }
    if (layout.header && corner.empty()) {
      layout.row_names = true;  // pandas' to_csv, R's write.csv
    } else if (layout.header && LooksLikeIdName(corner) && ids_below) {
      layout.row_names = true;
      if (look(data.fields[0]) != Look::kText) {  // text would be no value anyway
        layout.guesses.push_back("column " + QuotedField(corner) +
                                 " holds ids, so it names the rows; give --no-row-names to "
                                 "analyse it");
      }
    } else {
      layout.may_hold_row_numbers = true;
    }
  }
  // At least one field must remain for values. With row names and a trailing separator, a width of
  // 2 is refused and 3 is the least. This also guarantees that the first and last roles set below
  // fall on different fields.
  if (layout.width <= (layout.row_names ? 1u : 0u) + (trailing ? 1u : 0u)) {
    throw RunError(ErrorKind::kSubscriptOutOfRange, source + " line " + std::to_string(data.line),
                   "the line has no field besides the row name");
  }

  layout.roles.assign(layout.width, FieldRole::kValue);
  if (layout.row_names) layout.roles.front() = FieldRole::kRowName;
  if (trailing) layout.roles.back() = FieldRole::kTrailing;
  // Header names line up with the fields, except above R's row names (no corner).
  const bool corner_missing = short_header && layout.row_names;
  layout.column_names.reserve(layout.width);
  layout.column_numbers.reserve(layout.width);
  for (std::size_t i = 0; i < layout.width; ++i) {
    if (layout.roles[i] != FieldRole::kValue) continue;
    // Numbers start at 1 after the row names: field index 2 is column 3 without row names and
    // column 2 with them. They are what --columns and --drop accept.
    const std::size_t number = i + 1 - (layout.row_names ? 1 : 0);
    const std::size_t name_at = corner_missing ? i - 1 : i;
    std::string name;
    if (layout.header && name_at < header_size)
      name = std::string(TrimBlanks(header_fields[name_at]));
    // A column without a header name is called by its number, so no name is ever empty.
    if (name.empty()) name = std::to_string(number);
    layout.column_names.push_back(std::move(name));
    layout.column_numbers.push_back(number);
  }

  layout.description = SeparatorWords(separator);
  if (layout.decimal == ',') layout.description += " with decimal commas";
  // A comment used as the header was not skipped, so it is left out of this count.
  const std::size_t skipped = comments - (layout.header_from_comment ? 1 : 0);
  if (skipped > 0) {
    layout.description +=
        ", " + std::to_string(skipped) + " comment line" + (skipped == 1 ? "" : "s") + " skipped";
  }
  layout.description += layout.header_from_comment ? ", a header line after '#'"
                        : layout.header            ? ", a header line"
                                                   : ", no header line";
  if (layout.row_names) layout.description += ", row names in the first field";
  if (trailing) layout.description += ", a separator ending every line (its empty field dropped)";
  // Must follow the naming and numbering above, which it searches, and the description, to which
  // it appends.
  ChooseColumns(layout, options, source);
  // The possibility of row numbers is dropped when the first field is no longer a value column,
  // for instance after --drop 1, or when it is the only one left, since taking it as row names
  // would leave nothing to analyse.
  if (layout.may_hold_row_numbers &&
      (layout.roles.front() != FieldRole::kValue || layout.column_names.size() < 2)) {
    layout.may_hold_row_numbers = false;
  }
  return layout;
}

}  // namespace coldiv
