#include "output/decimal_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace coldiv {
namespace {

TEST(DecimalTextTest, FifteenSignificantDigitsInPlainNotation) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},                     // never "-0"
      {1.0, "1"},                      // a whole number has no point
      {2.0 / 3, "0.666666666666667"},  // leading zero, rounded at 15 digits
      {-2.0 / 3, "-0.666666666666667"},
      {1.5e-7, "0.00000015"},  // plain notation, no exponent
      {0.1 + 0.2, "0.3"},      // 0.30000000000000004 rounds to 0.3
      {123456789012345678.0, "123456789012346000"},
      {1e-28, "0.0000000000000000000000000001"},
      {1.23456789e-25, "0.0000000000000000000000001235"},  // 28 places at most
      {4e-29, "0"},                                        // below half the last place
      {6e-29, "0.0000000000000000000000000001"},
      {0.99999999999999999, "1"},  // carries out into a new digit
      {9.999999999999999e22, "100000000000000000000000"},
      {7.92281625142643e28, "79228162514264300000000000000"},  // just fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> text = DecimalText(c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(DecimalTextTest, BeyondTheDecimalRangeDoesNotFit) {
  for (double v : {7.92281625142644e28, -1e29, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(DecimalText(v).has_value()) << v;
  }
}

}  // namespace
}  // namespace coldiv
