// Picks the kernels for this processor once, at the first call.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "analysis/kernels/kernels.h"

namespace coldiv::simd {

#if defined(__x86_64__)
namespace avx2 {
#include "analysis/kernels/kernel_functions.inc"
}  // namespace avx2
namespace avx512 {
#include "analysis/kernels/kernel_functions.inc"
}  // namespace avx512
#endif

namespace {

// One instruction set: what it needs of the processor, and its table.
struct Implementation {
  // Matched whole and case-sensitively against COLDIV_KERNEL and the argument of ForceKernel().
  const char* name;
  const char* needs;  // as a message names it
  bool (*supported)();
  // Holds only the addresses of the kernels, so filling it in for a set the processor lacks runs
  // none of that set's code.
  KernelTable table;
};

// `set` is the namespace alias declared inside COLDIV_KERNEL_TABLE, so this expands correctly only
// there.
#define COLDIV_TABLE_ENTRY(function) &set::function,

// The lambda, called on the spot, gives the alias `set` a block of its own, so each table entry
// can bind it to a different namespace.
#define COLDIV_KERNEL_TABLE(ns)                                      \
  [] {                                                               \
    namespace set = ns;                                              \
    return KernelTable{COLDIV_KERNEL_FUNCTIONS(COLDIV_TABLE_ENTRY)}; \
  }()

// Widest first: the automatic choice is the first one the processor supports.
const Implementation kImplementations[] = {
#if defined(__x86_64__)
    {"avx512", "AVX-512F",
     [] {
       __builtin_cpu_init();
       return __builtin_cpu_supports("avx512f") != 0;
     },
     COLDIV_KERNEL_TABLE(avx512)},
    {"avx2", "AVX2",
     [] {
       __builtin_cpu_init();
       return __builtin_cpu_supports("avx2") != 0;
     },
     COLDIV_KERNEL_TABLE(avx2)},
#endif
    {"baseline", "nothing beyond the build's target", [] { return true; },
     COLDIV_KERNEL_TABLE(baseline)},
};

#undef COLDIV_KERNEL_TABLE
#undef COLDIV_TABLE_ENTRY

const Implementation* Find(const char* name) {
  for (const Implementation& implementation : kImplementations) {
    if (std::strcmp(implementation.name, name) == 0) return &implementation;
  }
  return nullptr;
}

// Gives nullptr both for an unknown name and for a known one the processor can't run;
// KernelRequestProblem() calls Find() itself to tell the two apart.
const Implementation* Supported(const char* name) {
  const Implementation* implementation = Find(name);
  return implementation != nullptr && implementation->supported() ? implementation : nullptr;
}

const Implementation* Best() {
  if (const char* wanted = std::getenv("COLDIV_KERNEL")) {
    // An unusable request falls through to the automatic choice without a message;
    // KernelRequestProblem() supplies the text.
    if (const Implementation* implementation = Supported(wanted)) return implementation;
  }
  // The order of the array decides here. Baseline's check is always true, so it must stay last or
  // it would hide the entries after it.
  for (const Implementation& implementation : kImplementations) {
    if (implementation.supported()) return &implementation;
  }
  return &kImplementations[std::size(kImplementations) - 1];
}

// Null until the first choice; afterwards it points into kImplementations, so nothing is ever
// freed.
std::atomic<const Implementation*> current{nullptr};

const Implementation& Current() {
  const Implementation* implementation = current.load(std::memory_order_acquire);
  if (implementation == nullptr) {
    // Threads that arrive together may each run Best(); that only repeats the search.
    implementation = Best();
    current.store(implementation, std::memory_order_release);
  }
  return *implementation;
}

}  // namespace

// The reference stays bound to the table chosen now, so a caller that keeps it won't notice a
// later ForceKernel().
const KernelTable& Kernels() { return Current().table; }

const char* KernelName() { return Current().name; }

std::vector<const char*> KnownKernels() {
  std::vector<const char*> names;
  for (const Implementation& implementation : kImplementations) {
    names.push_back(implementation.name);
  }
  return names;
}

std::vector<const char*> AvailableKernels() {
  std::vector<const char*> names;
  for (const Implementation& implementation : kImplementations) {
    // Inserting at the front reverses the array: with AVX2 but no AVX-512F the result is baseline,
    // avx2.
    if (implementation.supported()) names.insert(names.begin(), implementation.name);
  }
  return names;
}

// An empty result means no complaint. Building a message calls KernelName(), which makes the first
// choice if none was made yet.
std::string KernelRequestProblem() {
  const char* wanted = std::getenv("COLDIV_KERNEL");
  if (wanted == nullptr) return "";
  const Implementation* implementation = Find(wanted);
  if (implementation == nullptr) {
    std::string known;
    for (const char* name : KnownKernels())
      known += (known.empty() ? "" : ", ") + std::string(name);
    return "COLDIV_KERNEL=" + std::string(wanted) + " names no vector kernel (known: " + known +
           "); running " + KernelName();
  }
  if (!implementation->supported()) {
    return "COLDIV_KERNEL=" + std::string(wanted) + " needs " + implementation->needs +
           ", which this processor lacks; running " + KernelName();
  }
  return "";
}

// Null drops a forced choice and reads COLDIV_KERNEL again through Best(). A name that can't be
// used returns false and leaves the current kernels in place.
bool ForceKernel(const char* name) {
  if (name == nullptr) {
    current.store(Best(), std::memory_order_release);
    return true;
  }
  const Implementation* implementation = Supported(name);
  if (implementation == nullptr) return false;
  current.store(implementation, std::memory_order_release);
  return true;
}

}  // namespace coldiv::simd
