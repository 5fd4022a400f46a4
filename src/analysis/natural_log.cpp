#include "analysis/natural_log.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "analysis/closed_form/double_double.h"

// How: x = 2^k z with z in [0.6875, 1.375); z lies in one of 128 intervals with a
// reciprocal c of 11 bits, and ln x = k ln 2 - ln c + ln(1 + r) with r = z c - 1, |r| <=
// 2^-7, formed exactly. A quick path sums these to about 2^-70 of the result with a bound on
// its error; where the bound leaves the rounding in doubt (a few values in a thousand near 1,
// fewer elsewhere), an accurate path takes ln(1 + r) to about 2^-100 in double-double.
namespace coldiv {
namespace {

using closed_form::DoubleDouble;
using closed_form::FastTwoSum;
using closed_form::TwoProduct;
using closed_form::TwoSum;

struct LogInterval {
  double reciprocal;    // c, a multiple of 2^-10
  double minus_log_hi;  // -ln c = minus_log_hi + minus_log_lo, hi a multiple of 2^-42
  double minus_log_lo;
};

#include "analysis/natural_log_table.inc"

// The two intervals beside 1, [1 - 2^-8, 1) and [1, 1 + 2^-7), where c = 1 and -ln c = 0.
constexpr std::size_t kIntervalBelowOne = 79;
constexpr std::size_t kIntervalAboveOne = 80;

// Positive and finite: the arguments the reduction takes.
inline bool IsOrdinary(double x) { return x > 0 && x < std::numeric_limits<double>::infinity(); }

// x (> 0, finite, plus an optional small low part) as k, its interval and r = z c - 1 in
// double-double: exact without the low part, to about 2^-105 of r with it.
struct Reduced {
  int k = 0;
  const LogInterval* interval = nullptr;
  DoubleDouble r;
};

inline Reduced Reduce(double x, double x_lo) {
  int scale = 0;
  if (x < std::numeric_limits<double>::min()) {  // subnormal: made normal, exactly
    x *= 0x1p64;
    x_lo *= 0x1p64;
    scale = -64;
  }
  constexpr std::uint64_t kStart = 0x3fe6000000000000;  // the bits of 0.6875
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t offset = bits - kStart;
  Reduced reduced;
  reduced.k = static_cast<int>(static_cast<std::int64_t>(offset) >> 52) + scale;
  reduced.interval = &kLogIntervals[(offset >> 45) & 127];
  const std::uint64_t z_bits = bits - (offset & (std::uint64_t{0xfff} << 52));
  const double z = std::bit_cast<double>(z_bits);
  // z c - 1 exactly: z's upper 27 bits times c's 11 fit a double, as do its lower 26 times
  // c, and the first product lies within 2^-7 of 1.
  const double z_hi = std::bit_cast<double>(z_bits & ~((std::uint64_t{1} << 26) - 1));
  const double c = reduced.interval->reciprocal;
  reduced.r = TwoSum(z_hi * c - 1, (z - z_hi) * c);
  if (x_lo != 0) {
    const DoubleDouble low = TwoProduct(std::ldexp(x_lo, -(reduced.k - scale)), c);
    reduced.r = reduced.r + low;
  }
  return reduced;
}

// ln(1 + r) to about 2^-100, in double-double: its series, r being at most 2^-7.
DoubleDouble Log1pSeries(DoubleDouble r) {
  const auto term = [](int n) {
    const DoubleDouble inverse{kInverses[n][0], kInverses[n][1]};
    return n % 2 == 1 ? inverse : -inverse;
  };
  DoubleDouble sum = term(kSeriesTerms);
  for (int n = kSeriesTerms - 1; n >= 1; --n) sum = sum * r + term(n);
  return sum * r;
}

double LogAccurately(const Reduced& reduced) {
  const double k = reduced.k;
  // k ln 2 - ln c: k times the high part of ln 2 is exact, and so is its sum with that of
  // -ln c (multiples of 2^-42 below 2^10).
  DoubleDouble sum{k * kLn2High + reduced.interval->minus_log_hi, 0};
  sum = sum + TwoProduct(k, kLn2Low);
  sum = sum + DoubleDouble{reduced.interval->minus_log_lo, 0};
  sum = sum + Log1pSeries(reduced.r);
  return sum.hi;
}

// Lanes of doubles (GCC and Clang lower them to the machine's vectors): each lane takes the
// scalar operations, in the same order. Two, SSE2's width: wider vectors lowered to it spill
// to the stack and took longer (4: 1.24x, 8: 1.17x the time).
constexpr std::size_t kBatchLanes = 2;
using DoubleLanes = double __attribute__((vector_size(8 * kBatchLanes)));
using BitsLanes = std::int64_t __attribute__((vector_size(8 * kBatchLanes)));

template <typename T>
constexpr std::size_t kLanesOf = sizeof(T) / sizeof(double);

template <typename T>
inline T Abs(T x) {
  if constexpr (std::is_same_v<T, double>) {
    return std::fabs(x);
  } else {
    return reinterpret_cast<T>(reinterpret_cast<BitsLanes>(x) &
                               std::numeric_limits<std::int64_t>::max());
  }
}

template <typename T>
inline double Lane(T lanes, std::size_t i) {
  if constexpr (std::is_same_v<T, double>) {
    return lanes;
  } else {
    return lanes[i];
  }
}

template <typename T, typename Field>
inline T LanesOf(const Reduced* reduced, Field field) {
  if constexpr (std::is_same_v<T, double>) {
    return field(reduced[0]);
  } else {
    T lanes;
    for (std::size_t i = 0; i < kLanesOf<T>; ++i) lanes[i] = field(reduced[i]);
    return lanes;
  }
}

// The quick path for the arguments of one lane set (a double, or a pair). Lanes whose
// rounding the bound leaves in doubt go the accurate way.
template <typename T>
void LogsOfReduced(const Reduced* reduced, double* out) {
  const T k = LanesOf<T>(reduced, [](const Reduced& a) { return double(a.k); });
  const T r = LanesOf<T>(reduced, [](const Reduced& a) { return a.r.hi; });
  const T rl = LanesOf<T>(reduced, [](const Reduced& a) { return a.r.lo; });
  const T t_hi = LanesOf<T>(reduced, [](const Reduced& a) { return a.interval->minus_log_hi; });
  const T t_lo = LanesOf<T>(reduced, [](const Reduced& a) { return a.interval->minus_log_lo; });
  // k ln 2 - ln c, high parts: exact (multiples of 2^-42 below 2^10).
  const T s_hi = k * kLn2High + t_hi;

  // ln(1 + r) = r - r^2 / 2 + r^3 (1/3 - r/4 + ... + r^8/11).
  const T r2 = r * r;
  const T r3 = r2 * r;
  const T r4 = r2 * r2;
  const T series =
      ((1.0 / 3 + r * (-1.0 / 4)) + r2 * (1.0 / 5 + r * (-1.0 / 6))) +
      r4 * (((1.0 / 7 + r * (-1.0 / 8)) + r2 * (1.0 / 9 + r * (-1.0 / 10))) + r4 * (1.0 / 11));
  const T cubic = r3 * series;
  // The low part of r: ln(1 + rh + rl) = ln(1 + rh) + rl (1 - rh + ...).
  const T low_part = rl - rl * r;

  // The terms that may reach beyond the result's last bit summed exactly, largest first (|k
  // ln 2 - ln c| is 0 or well above |r|: the table's bound); the others, below 2^-8 of the
  // result, in `low`.
  const auto big = FastTwoSum(s_hi, r);
  const auto top = FastTwoSum(big.hi, -0.5 * r2);
  const T low = (top.lo + big.lo) + (cubic + ((t_lo + k * kLn2Low) + low_part));

  // A bound on the error of top.hi + low, twice over: the cubic part's roundings (and those of
  // rl's r^2 term and of low's sum, each within 2^-50 of |cubic| <= |r^3| / 3), that of r^2,
  // the series left out beyond r^11; and, not doubled but far above what they need, k ln 2 and
  // -ln c beyond their parts and the roundings of the low terms, r and k, and of low + margin.
  const T margin = 2 * ((0x1p-49 * Abs(r3) + 0x1p-52 * r2) + (r4 * r4) * r4) +
                   0x1p-76 * ((Abs(k) + Abs(big.hi)) + Abs(r));
  // Both ends of the interval the exact value lies in round to the same double: that is the
  // correctly rounded result.
  const T upper = top.hi + (low + margin);
  const T lower = top.hi + (low - margin);
  for (std::size_t i = 0; i < kLanesOf<T>; ++i) {
    out[i] = Lane(upper, i) == Lane(lower, i) ? Lane(upper, i) : LogAccurately(reduced[i]);
  }
}

// NaN, infinities and non-positive arguments, as the logarithm has them; false for the
// others.
bool LogOfSpecial(double x, double& log) {
  if (IsOrdinary(x)) return false;
  log = x == 0  ? -std::numeric_limits<double>::infinity()
        : x > 0 ? x
                : std::numeric_limits<double>::quiet_NaN();
  return true;
}

}  // namespace

double NaturalLog(double x) {
  double log;
  if (LogOfSpecial(x, log)) return log;
  const Reduced reduced = Reduce(x, 0);
  LogsOfReduced<double>(&reduced, &log);
  return log;
}

void NaturalLogs(const double* x, double* logs, std::size_t count) {
  constexpr std::size_t kWidth = kLanesOf<DoubleLanes>;
  std::size_t i = 0;
  for (; i + kWidth <= count; i += kWidth) {
    Reduced reduced[kWidth];
    bool special = false;
    for (std::size_t lane = 0; lane < kWidth; ++lane) special = special || !IsOrdinary(x[i + lane]);
    if (special) {
      for (std::size_t lane = 0; lane < kWidth; ++lane) logs[i + lane] = NaturalLog(x[i + lane]);
      continue;
    }
    for (std::size_t lane = 0; lane < kWidth; ++lane) reduced[lane] = Reduce(x[i + lane], 0);
    LogsOfReduced<DoubleLanes>(reduced, logs + i);
  }
  for (; i < count; ++i) logs[i] = NaturalLog(x[i]);
}

double NaturalLog1p(double z) {
  if (z == 0) return z;  // -0 stays -0
  double log;
  // (1 + z is exact near -1, so its specials are those of z: -1, below -1, +inf, NaN.)
  if (LogOfSpecial(1 + z, log)) return log;
  // Where 1 + z falls in the two intervals beside 1 (c = 1, -ln c = 0), r is z itself, exact
  // however small; elsewhere 1 + z in double-double.
  Reduced reduced;
  if (z >= -0x1p-8 && z < 0x1p-7) {
    reduced.interval = &kLogIntervals[z < 0 ? kIntervalBelowOne : kIntervalAboveOne];
    reduced.r = {z, 0};
  } else {
    const DoubleDouble x = TwoSum(1.0, z);
    reduced = Reduce(x.hi, x.lo);
  }
  LogsOfReduced<double>(&reduced, &log);
  return log;
}

}  // namespace coldiv
