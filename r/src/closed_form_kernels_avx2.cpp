// The closed-form engine's kernels built for the avx2 instruction set, as the program's
// build compiles them once per set; the engine picks the set at run time.
#if defined(__x86_64__)
#pragma GCC target("avx2")
#define COLDIV_SIMD_NAMESPACE avx2
#define COLDIV_SIMD_AVX2
#include "core/analysis/kernels/closed_form_kernels.cpp"
#endif
