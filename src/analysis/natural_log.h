// The natural logarithm the entropies take, the same bits everywhere.
//
// A system's log is only as exact as its library: the Windows runtime rounds about one value
// in two thousand otherwise than glibc does, and glibc itself gives other bits for some
// values on a processor without fused multiply-add. An entropy summed from such logarithms
// then differs in its last digit from one machine to the next. These are correctly rounded
// (the double nearest the exact value) and made of IEEE additions, multiplications and
// divisions alone, in a fixed order, so every machine and compiler gives the same bits, and
// the bits glibc gives wherever glibc's log is itself correctly rounded.
#pragma once

#include <cstddef>

namespace coldiv {

/// ln x rounded to the nearest double, for x > 0; -inf for 0, NaN for a negative x or NaN,
/// +inf for +inf.
double NaturalLog(double x);

/// logs[i] = NaturalLog(x[i]) for i < count, the same bits, several at a time.
void NaturalLogs(const double* x, double* logs, std::size_t count);

/// ln(1 + z) rounded to the nearest double, for z > -1 (accurate for z near 0, where
/// NaturalLog(1 + z) is not); -inf for -1, NaN below it or for NaN.
double NaturalLog1p(double z);

}  // namespace coldiv
