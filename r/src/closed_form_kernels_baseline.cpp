// The closed-form engine's kernels built for the baseline instruction set (SSE2 on x86-64),
// as the program's build compiles them once per set; the engine picks the set at run time.
#define COLDIV_SIMD_NAMESPACE baseline
#include "core/analysis/kernels/closed_form_kernels.cpp"
