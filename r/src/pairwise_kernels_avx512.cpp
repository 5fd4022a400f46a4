// The pairwise engine's kernels built for the avx512 instruction set, as the program's
// build compiles them once per set; the engine picks the set at run time.
#if defined(__x86_64__)
#pragma GCC target("avx512f")
#define COLDIV_SIMD_NAMESPACE avx512
#define COLDIV_SIMD_AVX512
#include "core/analysis/kernels/pairwise_kernels.cpp"
#endif
