// The leading-number rule, one line per case.
#include "input/leading_number.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/run_error.h"

namespace coldiv {
namespace {

struct Case {
  const char* text;
  double expected;
};

void Verify(const std::string& text, double expected) {
  SCOPED_TRACE("field \"" + text + "\"");
  double value = -123.0;
  ASSERT_EQ(ScanLeadingNumber(text, value), LeadingNumberStatus::kOk);
  EXPECT_EQ(value, expected);  // exact: the conversion is correctly rounded
  EXPECT_EQ(std::signbit(value), std::signbit(expected));
}

TEST(LeadingNumberTest, ReadsTheLongestNumberPrefix) {
  const Case cases[] = {
      {"42", 42},
      {" 1 5", 15},    // blanks are removed wherever they stand
      {"\t-\t4", -4},  // tabs too, even between sign and digits
      {"1\n2", 12},    // a lone line feed inside a field is removed
      {"2.5e1", 25},
      {"2.5E+1", 25},
      {"2.5d1", 25},  // D is an exponent letter like E
      {"2.5D-1", 0.25},
      {"+7", 7},
      {"-4", -4},
      {"7abc", 7},     // reading stops at the first character that cannot continue
      {"1.2.3", 1.2},  // at most one point
      {"5.", 5},
      {".5", 0.5},
      {"-.5e1", -5},
      {"1e", 1},  // an exponent needs digits: the prefix is "1"
      {"1e+", 1},
      {"1e5x", 1e5},
      {"0.1", 0.1},  // correctly rounded, not 0.1000000000000000055...
      {"3,5", 3},    // (a comma never reaches here; the field rule stops at it)
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0},  // below the smallest subnormal: reads as zero, not an error
      {"-1e-400", -0.0},
      {"0e999999999999", 0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: too many digits for one rounding
      {"1 2.5", 12.5},                           // a blank inside the digits
      {"1e 5", 1e5},                             // and between the letter and the exponent
      {"7a 5", 7},                               // after the number's end it changes nothing
  };
  for (const Case& c : cases) Verify(c.text, c.expected);
}

TEST(LeadingNumberTest, FieldsWithoutANumberReadAsZero) {
  // A sign alone is no number either; radix prefixes such as &H1F are not numbers here.
  for (const char* text :
       {"", "abc", "x7", "\"12\"", ".", "-", "+", "-x", "e5", ".e5", "&H1F", " "}) {
    Verify(text, 0.0);
  }
}

TEST(LeadingNumberTest, AVeryLongFieldIsStillCorrectlyRounded) {
  std::string digits = "1." + std::string(5000, '0') + "1";  // just above 1
  Verify(digits, 1.0);
  std::string big = std::string(300, '9');  // 1e300 - 1, rounds to 1e300
  Verify(big, 1e300);
}

TEST(LeadingNumberTest, EveryNumberIsCorrectlyRounded) {
  // Random plain numbers of every length and exponent, short ones read by the quick path
  // (eight digits at a time where they run so long), long ones by the general one: both must
  // give std::from_chars' correctly rounded value. Runs of leading zeros, before and after
  // the point, and a character after the number that ends it, reach every branch.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300000; ++i) {
    std::string text = rng() % 3 == 0 ? "-" : "";
    const int integer_digits = static_cast<int>(rng() % 24);
    const int fraction_digits = static_cast<int>(rng() % 24);
    const bool zeros_first = rng() % 4 == 0;
    for (int d = 0; d < integer_digits; ++d) {
      text += static_cast<char>('0' + (zeros_first && d < 9 ? 0 : rng() % 10));
    }
    if (fraction_digits > 0 || integer_digits == 0) text += '.';
    for (int d = 0; d < fraction_digits || (integer_digits == 0 && d == 0); ++d) {
      text += static_cast<char>('0' + (zeros_first && d < 10 ? 0 : rng() % 10));
    }
    if (rng() % 4 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    const bool ended = rng() % 5 == 0;
    if (ended) text += "x12345678";  // ends the number; digits after it never count
    double expected = 0;
    const char* first = text.data() + (text[0] == '-' ? 1 : 0);
    std::from_chars(first, text.data() + text.size(), expected);
    if (text[0] == '-') expected = -expected;
    double value = 0;
    ASSERT_EQ(ScanLeadingNumber(text, value), LeadingNumberStatus::kOk) << text;
    ASSERT_EQ(value, expected) << text;
    ASSERT_EQ(std::signbit(value), std::signbit(expected)) << text;
    // The table reader's call: the rest of the line follows the field, so the quick path
    // reads 8 bytes at a time past the number's end.
    const std::string line = text + ",0.5,1234567890123456789";
    double quick = 0;
    const char* rest = ScanCommonNumber(line.data(), line.data() + line.size(), quick);
    if (rest != nullptr) {
      ASSERT_EQ(quick, expected) << text;
      ASSERT_EQ(std::signbit(quick), std::signbit(expected)) << text;
      ASSERT_EQ(rest, line.data() + text.size() - (ended ? 9 : 0)) << text;
    }
  }
}

TEST(LeadingNumberTest, NumbersBeyondTheDoubleRangeOverflow) {
  for (const char* text : {"1e400", "-1e309", "1.7976931348623159e308", "1D99999999999999999999"}) {
    SCOPED_TRACE(text);
    double value = 0;
    EXPECT_EQ(ScanLeadingNumber(text, value), LeadingNumberStatus::kOverflow);
    EXPECT_THAT([&] { ParseLeadingNumber(text); },
                ::testing::ThrowsMessage<RunError>(::testing::HasSubstr("error 6: overflow")));
  }
}

}  // namespace
// A reader may stop holding a field once NumberPrefixLength is shorter than it: the first
// NumberPrefixLength + 1 characters then read as the whole field does.
TEST(LeadingNumberTest, TheNumberIsDecidedWhereItsPrefixEnds) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"12kg", 2},   {"1e", 2},  {"1e+", 3}, {"1e+x", 3},  {"+.", 2}, {"+.e5", 2},
      {".5d-3x", 5}, {"abc", 0}, {"--1", 1}, {"1.2.3", 3}, {"", 0},   {"7", 1}};
  for (const auto& [text, length] : cases) {
    EXPECT_EQ(NumberPrefixLength(text), length) << text;
    const std::string_view field(text);
    if (length < field.size()) {
      double whole = 1;
      double decided = 2;
      ScanLeadingNumber(field, whole);
      ScanLeadingNumber(field.substr(0, length + 1), decided);
      EXPECT_EQ(whole, decided) << text;
    }
  }
}

}  // namespace coldiv
