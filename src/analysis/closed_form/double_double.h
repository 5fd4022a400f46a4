// Numbers of about 106 bits held as the unevaluated sum of two doubles, and the error-free
// transformations they rest on (Dekker 1971; Ogita, Rump and Oishi 2005).
//
// Every operation here is plain double arithmetic in a fixed order, without fused
// multiply-add (the build has -ffp-contract=off), so the results are the same bits on every
// processor and with every vector kernel.
#pragma once

#include <cmath>

namespace coldiv::closed_form {

/// hi + lo with |lo| <= ulp(hi) / 2: hi is the value rounded to a double. The error-free
/// transformations below also run on vectors of doubles (T a GCC vector type), lane by lane
/// the same operations, so that a vector kernel gives the scalar code's bits.
template <typename T>
struct BasicDoubleDouble {
  T hi = T();
  T lo = T();

  T value() const { return hi + lo; }
};

using DoubleDouble = BasicDoubleDouble<double>;

/// s + e = a + b exactly, s = fl(a + b) (Knuth's TwoSum: no condition on a and b).
template <typename T>
inline BasicDoubleDouble<T> TwoSum(T a, T b) {
  const T s = a + b;
  const T bb = s - a;
  const T e = (a - (s - bb)) + (b - bb);
  return {s, e};
}

/// The same when |a| >= |b| or a = 0.
template <typename T>
inline BasicDoubleDouble<T> FastTwoSum(T a, T b) {
  const T s = a + b;
  return {s, b - (s - a)};
}

/// hi + lo = a, each half with at most 26 significant bits (Veltkamp's split). |a| must stay
/// below about 2^995, which every caller's scaled values do.
template <typename T>
inline BasicDoubleDouble<T> Split(T a) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const T c = kSplitter * a;
  const T hi = c - (c - a);
  return {hi, a - hi};
}

/// p + e = a * b exactly, p = fl(a * b), unless a product underflows (Dekker's TwoProduct).
template <typename T>
inline BasicDoubleDouble<T> TwoProduct(T a, T b) {
  const T p = a * b;
  const BasicDoubleDouble<T> as = Split(a);
  const BasicDoubleDouble<T> bs = Split(b);
  const T e = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, e};
}

inline DoubleDouble Normalized(double hi, double lo) { return FastTwoSum(hi, lo); }

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble s = TwoSum(a.hi, b.hi);
  const DoubleDouble t = TwoSum(a.lo, b.lo);
  DoubleDouble r = FastTwoSum(s.hi, s.lo + t.hi);
  return FastTwoSum(r.hi, r.lo + t.lo);
}

inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }

inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble p = TwoProduct(a.hi, b.hi);
  return FastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline DoubleDouble operator/(DoubleDouble a, DoubleDouble b) {
  const double q1 = a.hi / b.hi;
  const DoubleDouble r = a - b * DoubleDouble{q1, 0};
  const double q2 = r.hi / b.hi;
  const DoubleDouble r2 = r - b * DoubleDouble{q2, 0};
  const double q3 = r2.hi / b.hi;
  const DoubleDouble q = FastTwoSum(q1, q2);
  return FastTwoSum(q.hi, q.lo + q3);
}

inline DoubleDouble Dd(double a) { return {a, 0}; }

/// The square root of a non-negative a, to about 106 bits (one Newton step from the double
/// root).
inline DoubleDouble Sqrt(DoubleDouble a) {
  if (a.hi <= 0) return {0, 0};
  const double s = std::sqrt(a.hi);
  const DoubleDouble square = TwoProduct(s, s);
  const double correction = (((a.hi - square.hi) - square.lo) + a.lo) / (2 * s);
  return FastTwoSum(s, correction);
}

/// Adds x to the running sum hi + lo as AccurateSum::Add does, for sums kept side by side.
inline void AddAccurately(double& hi, double& lo, double x) {
  const DoubleDouble s = TwoSum(hi, x);
  hi = s.hi;
  lo = lo + s.lo;
}

/// A running sum of doubles in double-double: the result is as accurate as if the sum had
/// been formed in twice the precision and then rounded (Ogita, Rump and Oishi's Sum2).
class AccurateSum {
 public:
  void Add(double x) { AddAccurately(hi_, lo_, x); }
  void Add(DoubleDouble x) {
    Add(x.hi);
    lo_ = lo_ + x.lo;
  }
  DoubleDouble Total() const { return Normalized(hi_, lo_); }

 private:
  double hi_ = 0;
  double lo_ = 0;
};

/// ln 2 to 106 bits.
inline constexpr DoubleDouble kLn2{0.6931471805599453094, 2.319046813846299558e-17};

}  // namespace coldiv::closed_form
