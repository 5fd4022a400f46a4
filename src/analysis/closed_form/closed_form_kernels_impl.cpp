// The closed-form engine's kernels for one instruction set; built three times with different
// compiler flags into the namespaces named by COLDIV_SIMD_NAMESPACE.
//
// Results must be the same bits on every instruction set, so no sum is laid out by the
// vector width: every sum over the columns of a row runs in kClosedFormLanes logical lanes
// (element j in lane j mod 8), each lane in blocks of kClosedFormBlock elements, and the
// lanes meet in one fixed tree. A target holds the 8 lanes in 1, 2 or 4 registers; lanes
// are independent accumulators, so the registers change nothing but the speed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analysis/simd_kernels.h"

#ifndef COLDIV_SIMD_NAMESPACE
#error "COLDIV_SIMD_NAMESPACE must name the instruction set"
#endif

namespace coldiv::simd::COLDIV_SIMD_NAMESPACE {
namespace {

#if defined(COLDIV_SIMD_AVX512)
constexpr std::size_t kVectorBytes = 64;
#elif defined(COLDIV_SIMD_AVX2)
constexpr std::size_t kVectorBytes = 32;
#else
constexpr std::size_t kVectorBytes = 16;
#endif
constexpr std::size_t kLanes = kVectorBytes / sizeof(double);
constexpr std::size_t kRegisters = kClosedFormLanes / kLanes;
static_assert(kClosedFormLanes % kLanes == 0 && kClosedFormBlock % kClosedFormLanes == 0);

using vd = double __attribute__((vector_size(kVectorBytes)));

inline vd Load(const double* p) {
  vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(double* p, vd v) { std::memcpy(p, &v, sizeof v); }

// The 8 logical lanes of a sum, in registers.
struct Lanes {
  vd part[kRegisters];
};

inline Lanes Zero() {
  Lanes l;
  for (std::size_t q = 0; q < kRegisters; ++q) l.part[q] = vd{} + 0.0;
  return l;
}

// The lanes' fixed tree: ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
inline double Tree(const Lanes& lanes) {
  double l[kClosedFormLanes];
  for (std::size_t q = 0; q < kRegisters; ++q) Store(l + q * kLanes, lanes.part[q]);
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

}  // namespace

void CentroidSums(const double* u, std::size_t stride, const std::uint32_t* columns,
                  const double* weights, std::size_t count, double* weighted_sums,
                  double* plain_sums) {
  for (std::size_t i = 0; i < count; ++i) {
    double* weighted = weighted_sums + std::size_t{columns[i]} * stride;
    double* plain = plain_sums + std::size_t{columns[i]} * stride;
    const vd w = vd{} + weights[i];
    for (std::size_t j = 0; j < stride; j += kLanes) {
      const vd x = Load(u + j);
      Store(weighted + j, Load(weighted + j) + w * x);
      Store(plain + j, Load(plain + j) + x);
    }
  }
}

void CentroidDistances(const double* u_hi, const double* u_lo, std::size_t stride,
                       const std::uint32_t* columns, std::size_t count,
                       const double* weighted_centres, const double* plain_centres,
                       double* weighted_distances, double* plain_distances) {
  for (std::size_t i = 0; i < count; ++i) {
    const double* a = weighted_centres + std::size_t{columns[i]} * stride;
    const double* b = plain_centres + std::size_t{columns[i]} * stride;
    Lanes outer_a = Zero();
    Lanes outer_b = Zero();
    for (std::size_t block = 0; block < stride; block += kClosedFormBlock) {
      const std::size_t block_end = block + kClosedFormBlock < stride ? block + kClosedFormBlock
                                                                      : stride;
      Lanes inner_a = Zero();
      Lanes inner_b = Zero();
      for (std::size_t j = block; j < block_end; j += kClosedFormLanes) {
        for (std::size_t q = 0; q < kRegisters; ++q) {
          const std::size_t at = j + q * kLanes;
          const vd hi = Load(u_hi + at);
          const vd lo = Load(u_lo + at);
          // hi - centre is exact where they are close, which is where it matters; the low
          // part then carries the row's remaining bits.
          const vd ta = (hi - Load(a + at)) + lo;
          const vd tb = (hi - Load(b + at)) + lo;
          inner_a.part[q] = inner_a.part[q] + ta * ta;
          inner_b.part[q] = inner_b.part[q] + tb * tb;
        }
      }
      for (std::size_t q = 0; q < kRegisters; ++q) {
        outer_a.part[q] = outer_a.part[q] + inner_a.part[q];
        outer_b.part[q] = outer_b.part[q] + inner_b.part[q];
      }
    }
    weighted_distances[i] = Tree(outer_a);
    plain_distances[i] = Tree(outer_b);
  }
}

}  // namespace coldiv::simd::COLDIV_SIMD_NAMESPACE
