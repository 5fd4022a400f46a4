// The vector type of the instruction set a kernel unit is built for, and its loads, stores
// and broadcasts; included by the per-target units only (pairwise_kernels.cpp and
// closed_form_kernels.cpp), each built once per instruction set with COLDIV_SIMD_NAMESPACE and
// COLDIV_SIMD_AVX2 or COLDIV_SIMD_AVX512 defined (neither: SSE2).
//
// Vectors are at the target's native width (2 doubles for SSE2, 4 for AVX2, 8 for AVX-512):
// a wider type would be split by the compiler into halves that go through the stack. Each
// operation on a vector rounds each lane exactly as the scalar operation would (no fused
// multiply-add: the build has -ffp-contract=off).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#ifndef COLDIV_SIMD_NAMESPACE
#error "COLDIV_SIMD_NAMESPACE must name the instruction set"
#endif

#include "analysis/kernels/kernels.h"

// The functions this unit defines for its instruction set.
namespace coldiv::simd::COLDIV_SIMD_NAMESPACE {
#include "analysis/kernels/kernel_functions.inc"
}  // namespace coldiv::simd::COLDIV_SIMD_NAMESPACE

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

using vd = double __attribute__((vector_size(kVectorBytes)));
using vl = std::int64_t __attribute__((vector_size(kVectorBytes)));

// Vectors of kLanes doubles by default; V names another width where a loop needs it.
template <typename V = vd>
inline V Load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
inline void Store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}
// {d, d, ...}: one broadcast instruction (adding d to a zero vector would turn -0 into +0).
template <typename V, std::size_t... kIndex>
inline V SplatLanes(double d, std::index_sequence<kIndex...>) {
  return V{((void)kIndex, d)...};
}
template <typename V = vd>
inline V Splat(double d) {
  return SplatLanes<V>(d, std::make_index_sequence<sizeof(V) / sizeof(double)>());
}

// Whether `challenger` runs clearly faster than `incumbent` on this processor: each timed
// alternately, the fastest of five runs each, and the challenger taken only when it takes
// less than parts / of the incumbent's time. For the ways of doing one thing (the same bits
// either way) whose speed depends on the processor rather than the instruction set; a few
// tens of microseconds, so a caller measures once per process.
template <typename Incumbent, typename Challenger>
bool ClearlyFaster(const Challenger& challenger, const Incumbent& incumbent, int parts, int of) {
  using Clock = std::chrono::steady_clock;
  const auto time = [](const auto& way) {
    const Clock::time_point start = Clock::now();
    way();
    return Clock::now() - start;
  };
  Clock::duration incumbent_best = Clock::duration::max();
  Clock::duration challenger_best = Clock::duration::max();
  for (int run = 0; run < 5; ++run) {
    incumbent_best = std::min(incumbent_best, time(incumbent));
    challenger_best = std::min(challenger_best, time(challenger));
  }
  return challenger_best * of < incumbent_best * parts;
}

}  // namespace
}  // namespace coldiv::simd::COLDIV_SIMD_NAMESPACE
