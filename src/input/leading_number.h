// The leading-number rule: how one field of the data file becomes a double.
#pragma once

#include <cstddef>
#include <string_view>

namespace coldiv {

/// Whether the leading-number rule removes `ch` from a field before reading it: a blank, a
/// tab or a line feed, wherever it stands.
constexpr bool IsRemovedCharacter(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

/// Outcome of reading a field's leading number.
enum class LeadingNumberStatus {
  kOk,        // the value is the field's number (0 when the field has no leading number)
  kOverflow,  // the number lies beyond the double range
};

/// Reads the field's leading number into `value` without throwing.
///
/// Blanks, tabs and line feeds are removed wherever they stand; then the longest prefix that
/// forms a number is read: an optional sign, digits with at most one decimal point (at least
/// one digit), and an optional exponent of E or D (either case), an optional sign and digits.
/// The point is always the decimal separator. A field without such a prefix reads as 0.
/// The value is correctly rounded; a number too small for a double reads as 0 or a subnormal.
/// Does not allocate for fields of up to a few hundred characters.
///
/// A field of one digit (the zeros of sparse data, small counts) is read in place, without
/// a call: reading 216 MB of sparse lines took 0.63 s with the call and 0.52 s without.
inline LeadingNumberStatus ScanLeadingNumber(std::string_view field, double& value);

/// ScanLeadingNumber for any field but a single digit.
LeadingNumberStatus ScanLeadingNumberOutOfLine(std::string_view field, double& value);

inline LeadingNumberStatus ScanLeadingNumber(std::string_view field, double& value) {
  if (field.size() == 1 && field[0] >= '0' && field[0] <= '9') {
    value = field[0] - '0';
    return LeadingNumberStatus::kOk;
  }
  return ScanLeadingNumberOutOfLine(field, value);
}

/// The common number at the start of [begin, end), read in one pass: an optional sign,
/// digits with at most one point, an optional exponent of E or D with an optional sign and
/// digits (a letter without digits ends the number before it), where the digits without the
/// point form an integer m <= 2^53 (at most 19 significant digits) and the decimal exponent
/// e has |e| <= 22. Both m and 10^|e| are exact doubles, so the one rounding of m * 10^e or
/// m / 10^-e gives the correctly rounded value (Clinger, 1990): the value the general
/// reading gives the same text. Returns the position after the number, or nullptr when it
/// needs the general reading (no digit, more digits, a larger exponent, an exponent letter
/// followed by a blank that may join digits to it).
const char* ScanCommonNumber(const char* begin, const char* end, double& value);

/// Whether `text` is one number as a whole, by the rule's syntax: an optional sign, digits
/// with at most one point (at least one digit), an optional exponent of E or D (either case)
/// with an optional sign and digits; nothing before or after it, not even a blank.
bool IsWholeNumber(std::string_view text);

/// The length of the longest prefix of `text` (a field with its removed characters dropped)
/// that the text of some number starts with. When it is shorter than `text`, the field's
/// leading number is decided by its first NumberPrefixLength(text) + 1 characters, whatever
/// follows: a reader may stop holding the rest of a long field of junk.
///
/// **Example**: NumberPrefixLength("12kg") == 2, NumberPrefixLength("1e") == 2 (it may still
/// become 1e5), NumberPrefixLength("abc") == 0.
std::size_t NumberPrefixLength(std::string_view text);

/// The field's value by the leading-number rule; raises an overflow RunError for a number
/// beyond the double range.
///
/// **Example**: ParseLeadingNumber(" 1 5") == 15, ParseLeadingNumber("2.5D1x") == 25,
/// ParseLeadingNumber("abc") == 0.
double ParseLeadingNumber(std::string_view field);

}  // namespace coldiv
