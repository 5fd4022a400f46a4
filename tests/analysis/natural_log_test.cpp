#include "analysis/natural_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace coldiv {
namespace {

struct Case {
  double x;
  double expected;  // the exact logarithm rounded to nearest (200-bit python3-mpmath)
};

// Values glibc's own log rounds the wrong way, one that only the accurate path rounds right,
// both ends of the reduced argument's range, the neighbours of 1, subnormals, the largest
// double.
constexpr Case kLogs[] = {
    {0x1.ff9c1938950f8p-1, -0x1.8fc21f0d04dabp-11},  // the quick path alone rounds it otherwise
    {0x1.4a305e2ed0b25p-1, -0x1.c12ffb48c50a8p-2},   // glibc 2.36 rounds it otherwise
    {0x1.61c7efcc19cedp+1, 0x1.04430819004f3p+0},    // glibc 2.36 rounds it otherwise
    {0x1.98128d4160c20p-1, -0x1.d0a661ddf8a8fp-3},   // glibc 2.36 rounds it otherwise
    {0x1.500107721b04fp-9, -0x1.7dd92713e291dp+2},   // glibc 2.36 rounds it otherwise
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.0000000000000p+1, 0x1.62e42fefa39efp-1},
    {0x1.0000000000000p-1, -0x1.62e42fefa39efp-1},
    {0x1.6000000000000p-1, -0x1.7fafa3bd8151cp-2},
    {0x1.6000000000000p+0, 0x1.4618bc21c5ec2p-2},
    {0x1.fffffffffffffp-1, -0x1.0000000000000p-53},
    {0x1.0000000000001p+0, 0x1.fffffffffffffp-53},
    {0x1.fe00000000000p-1, -0x1.0080559588b35p-8},
    {0x1.0200000000000p+0, 0x1.fe02a6b106789p-8},
    {0x1.ffe0000000000p-1, -0x1.0008005559559p-12},
    {0x0.0000000000001p-1022, -0x1.74385446d71c3p+9},
    {0x0.fffffffffffffp-1022, -0x1.6232bdd7abcd2p+9},
    {0x1.0000000000000p-1022, -0x1.6232bdd7abcd2p+9},
    {0x1.fffffffffffffp+1023, 0x1.62e42fefa39efp+9},
    {0x1.5bf0a8b145769p+1, 0x1.0000000000000p+0},
    {0x1.47ae147ae147bp-7, -0x1.26bb1bbb55515p+2},
    {0x1.a36e2eb1c432dp-14, -0x1.26bb1bbb55515p+3},
};

// The neighbourhood of 0 (where r is z itself), both sides of the intervals beside 1, and
// 1 + z in double-double elsewhere; the first five only the accurate path rounds right.
constexpr Case kLog1ps[] = {
    {-0x1.b0e02cdada07cp-10, -0x1.b13bc5577a781p-10},
    {0x1.b4f6df92017dep-9, 0x1.b43cd2ef9119fp-9},
    {-0x1.e7a0a34ae1928p-12, -0x1.e7bdac3d6542cp-12},
    {0x1.ceb46172bd890p-10, 0x1.ce4bf6f3ff6c0p-10},
    {-0x1.d9fe3c565377ep-11, -0x1.da351ea5d7acap-11},
    {0x0.0000000000001p-1022, 0x0.0000000000001p-1022},
    {-0x0.0000000000001p-1022, -0x0.0000000000001p-1022},
    {0x1.0000000000000p-60, 0x1.0000000000000p-60},
    {-0x1.0000000000000p-60, -0x1.0000000000000p-60},
    {-0x1.0000000000000p-8, -0x1.0080559588b35p-8},
    {0x1.0000000000000p-7, 0x1.fe02a6b106789p-8},
    {0x1.fffffffffffffp-8, 0x1.fe02a6b106788p-8},
    {-0x1.0000000000000p-1, -0x1.62e42fefa39efp-1},
    {-0x1.ffffffffffffep-2, -0x1.62e42fefa39edp-1},
    {0x1.0000000000000p+0, 0x1.62e42fefa39efp-1},
    {0x1.8000000000000p+1, 0x1.62e42fefa39efp+0},
    {-0x1.fffffffffffffp-1, -0x1.25e4f7b2737fap+5},
    {0x1.0000000000000p+60, 0x1.4cb5ecf0a9650p+5},
    {-0x1.4000000000000p-3, -0x1.5bf406b543db2p-3},
    {0x1.99999999999a0p-4, 0x1.8663f793c46ccp-4},
};

TEST(NaturalLogTest, CorrectlyRoundedOnKnownValues) {
  for (const Case& c : kLogs) EXPECT_EQ(NaturalLog(c.x), c.expected) << std::hexfloat << c.x;
  for (const Case& c : kLog1ps) EXPECT_EQ(NaturalLog1p(c.x), c.expected) << std::hexfloat << c.x;
}

// Long double (x87's 64-bit significand, on Linux and MinGW alike) tells the rounding of
// every value not within about 2^-62 of a midpoint between two doubles.
TEST(NaturalLogTest, WithinHalfAnUlpOfTheLongDoubleLogarithm) {
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no wider long double";
  std::mt19937_64 random(20270105);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  std::size_t checked = 0;
  for (int i = 0; i < 400000; ++i) {
    double x = 0;
    bool log1p = false;
    switch (i % 4) {
      case 0:
        x = std::ldexp(unit(random), exponent(random));
        break;
      case 1:  // near 1, where the result's relative accuracy is hardest to keep
        x = 1 + std::ldexp(unit(random) - 0.5, -(i % 60) - 1);
        break;
      case 2:  // shares, as the entropies take them
        x = unit(random) * 1e-3;
        break;
      default:
        x = std::ldexp(unit(random) - 0.5, -(i % 70)) * 3;
        log1p = true;
        break;
    }
    if (!log1p && !(x > 0)) continue;
    const double got = log1p ? NaturalLog1p(x) : NaturalLog(x);
    const long double wide =
        log1p ? std::log1p(static_cast<long double>(x)) : std::log(static_cast<long double>(x));
    const long double ulp =
        std::nextafter(std::fabs(got), std::numeric_limits<double>::infinity()) - std::fabs(got);
    const long double off = std::fabs(wide - static_cast<long double>(got));
    ASSERT_LE(off, ulp / 2 + std::fabs(wide) * 0x1p-62L)
        << std::hexfloat << (log1p ? "log1p " : "log ") << x << " gave " << got;
    ++checked;
  }
  EXPECT_GT(checked, 350000u);
}

TEST(NaturalLogTest, ManyAtATimeGiveTheSameBitsAsOneByOne) {
  std::mt19937_64 random(7);
  std::lognormal_distribution<double> values(0, 4);
  std::vector<double> x(1001);
  for (double& v : x) v = values(random);
  // Specials among them, alone and in a batch's lanes.
  x[3] = 0;
  x[10] = -1;
  x[11] = std::numeric_limits<double>::infinity();
  x[500] = std::numeric_limits<double>::quiet_NaN();
  x[501] = 0x1p-1074;
  x[777] = 1;
  std::vector<double> logs(x.size());
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, x.size()}) {
    std::fill(logs.begin(), logs.end(), 42.0);
    NaturalLogs(x.data(), logs.data(), count);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double one = NaturalLog(x[i]);
      if (i >= count) {
        EXPECT_EQ(logs[i], 42.0) << i;  // nothing written past count
      } else if (std::isnan(one)) {
        EXPECT_TRUE(std::isnan(logs[i])) << i;
      } else {
        EXPECT_EQ(logs[i], one) << i << " of " << count;
      }
    }
  }
}

TEST(NaturalLogTest, SpecialValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(NaturalLog(0.0), -kInf);
  EXPECT_EQ(NaturalLog(-0.0), -kInf);
  EXPECT_EQ(NaturalLog(kInf), kInf);
  EXPECT_TRUE(std::isnan(NaturalLog(-1)));
  EXPECT_TRUE(std::isnan(NaturalLog(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(NaturalLog1p(-1), -kInf);
  EXPECT_EQ(NaturalLog1p(kInf), kInf);
  EXPECT_TRUE(std::isnan(NaturalLog1p(-2)));
  EXPECT_TRUE(std::signbit(NaturalLog1p(-0.0)));
  EXPECT_EQ(NaturalLog1p(0.0), 0.0);
}

}  // namespace
}  // namespace coldiv
