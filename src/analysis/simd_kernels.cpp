// Picks the kernels for this processor once, at the first call.
#include "analysis/simd_kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace coldiv::simd {

// Declares, in one namespace per instruction set, the functions whose addresses fill the tables
// below. A new kernel needs a declaration here, a field in KernelSet, an entry in
// COLDIV_KERNEL_SET and a forwarding function. A parameter list that differs from the unit's
// definition shows up only at link time.
#define COLDIV_DECLARE_KERNELS(ns)                                                            \
  namespace ns {                                                                              \
  std::size_t GramRowBlock();                                                                 \
  void GramRows(const GramTask& task, std::size_t r_first, std::size_t r_last,                \
                const std::uint32_t* columns, std::size_t column_count);                      \
  void DistanceRow(double* inner_products, double* row, const double* squared_lengths,        \
                   std::size_t r, std::size_t n);                                             \
  void PairBatchStrip(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,   \
                      std::size_t r_begin, std::size_t r_end, std::size_t n);                 \
  bool PairsBatches();                                                                        \
  void PairBatchesStrip(PairBatch& a, PairBatch& b, const double* dist_strip,                 \
                        std::size_t strip_stride, std::size_t r_begin, std::size_t r_end,     \
                        std::size_t n);                                                       \
  void CentroidSums(const CentroidRows& rows, const double* weighted_centres,                 \
                    const double* plain_centres, double* weighted_sums, double* plain_sums);  \
  void CentroidDistances(const CentroidRows& rows, const CentrePair& weighted_centres,        \
                         const CentrePair& plain_centres, double* weighted_distances,         \
                         double* plain_distances);                                            \
  void RowDistances(const CentroidRows& rows, const CentrePair& others, double* distances);   \
  void WeightedRowSums(const double* values, const double* weights, const double* indicators, \
                       std::size_t count, double* weighted_sum, double* plain_sum);           \
  }

COLDIV_DECLARE_KERNELS(baseline)
#if defined(__x86_64__)
COLDIV_DECLARE_KERNELS(avx2)
COLDIV_DECLARE_KERNELS(avx512)
#endif
#undef COLDIV_DECLARE_KERNELS

namespace {

// One table of function pointers per instruction set. Switching sets swaps the whole table, so a
// single load of the pointer yields kernels that belong together.
struct KernelSet {
  const char* name;
  std::size_t (*gram_row_block)();
  void (*gram_rows)(const GramTask&, std::size_t, std::size_t, const std::uint32_t*, std::size_t);
  void (*distance_row)(double*, double*, const double*, std::size_t, std::size_t);
  void (*pair_batch_strip)(PairBatch&, const double*, std::size_t, std::size_t, std::size_t,
                           std::size_t);
  bool (*pairs_batches)();
  void (*pair_batches_strip)(PairBatch&, PairBatch&, const double*, std::size_t, std::size_t,
                             std::size_t, std::size_t);
  // Taken from the baseline declaration, so a changed signature carries over; the macro gives the
  // other namespaces the same types.
  decltype(&baseline::CentroidSums) centroid_sums;
  decltype(&baseline::CentroidDistances) centroid_distances;
  decltype(&baseline::RowDistances) row_distances;
  decltype(&baseline::WeightedRowSums) weighted_row_sums;
};

// The entries are matched to the fields of KernelSet by position, so both must keep the same
// order. The namespace's own name becomes the name string, which is why KernelName returns a
// spelling that Supported accepts.
#define COLDIV_KERNEL_SET(ns)                                                                \
  KernelSet {                                                                                \
#ns, &ns::GramRowBlock, &ns::GramRows, &ns::DistanceRow, &ns::PairBatchStrip,            \
        &ns::PairsBatches, &ns::PairBatchesStrip, &ns::CentroidSums, &ns::CentroidDistances, \
        &ns::RowDistances, &ns::WeightedRowSums                                              \
  }

// The tables have static storage, so a pointer to one stays valid however long a caller holds it.
const KernelSet kBaseline = COLDIV_KERNEL_SET(baseline);
#if defined(__x86_64__)
const KernelSet kAvx2 = COLDIV_KERNEL_SET(avx2);
const KernelSet kAvx512 = COLDIV_KERNEL_SET(avx512);
#endif
#undef COLDIV_KERNEL_SET

// Returns null both for an unknown name and for a set that this processor or platform lacks;
// callers need not tell the two apart.
const KernelSet* Supported(const char* name) {
  if (std::strcmp(name, "baseline") == 0) return &kBaseline;
#if defined(__x86_64__)
  // Fills the processor data that the checks below read. This matters if a kernel is called before
  // static constructors have run, and repeating it does no harm.
  __builtin_cpu_init();
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) return &kAvx2;
  // Only the foundation subset, avx512f, is tested. A kernel that used another AVX-512 extension
  // would need its own test here.
  if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f")) return &kAvx512;
#endif
  return nullptr;
}

// The widest set this processor has, unless COLDIV_KERNEL names one it has (for measuring
// each kernel on one machine; the results are the same bits whichever runs).
const KernelSet* Best() {
  // A name that is unknown or unsupported is ignored without an error: asking for avx512 on a
  // processor with only AVX2 ends up with avx2.
  if (const char* wanted = std::getenv("COLDIV_KERNEL")) {
    if (const KernelSet* set = Supported(wanted)) return set;
  }
  // Ordered from widest to narrowest, because the first supported name wins. Outside x86-64
  // neither matches, which leaves the baseline.
  for (const char* name : {"avx512", "avx2"}) {
    if (const KernelSet* set = Supported(name)) return set;
  }
  return &kBaseline;
}

// The set in use, shared by all threads; null means that no call has chosen one yet.
std::atomic<const KernelSet*> current{nullptr};

// Two threads may both find null and both run Best. With an unchanged environment they arrive at
// the same table, so the second store changes nothing and no lock is needed.
const KernelSet& Current() {
  const KernelSet* set = current.load(std::memory_order_acquire);
  if (set == nullptr) {
    set = Best();
    current.store(set, std::memory_order_release);
  }
  return *set;
}

}  // namespace

const char* KernelName() { return Current().name; }

// The block height belongs to the current set, so a value obtained before ForceKernel may not suit
// the set in use after it.
std::size_t GramRowBlock() { return Current().gram_row_block(); }

// Like the other forwarding functions, this looks up the set anew on each call, so a forced set
// takes effect from the next call on.
void GramRows(const GramTask& task, std::size_t r_first, std::size_t r_last,
              const std::uint32_t* columns, std::size_t column_count) {
  Current().gram_rows(task, r_first, r_last, columns, column_count);
}

void DistanceRow(double* inner_products, double* row, const double* squared_lengths, std::size_t r,
                 std::size_t n) {
  Current().distance_row(inner_products, row, squared_lengths, r, n);
}

void PairBatchStrip(PairBatch& batch, const double* dist_strip, std::size_t strip_stride,
                    std::size_t r_begin, std::size_t r_end, std::size_t n) {
  Current().pair_batch_strip(batch, dist_strip, strip_stride, r_begin, r_end, n);
}

// The answer concerns speed only: PairBatchesStrip gives the same bits as two single calls
// whichever way it goes.
bool PairsBatches() { return Current().pairs_batches(); }

void PairBatchesStrip(PairBatch& a, PairBatch& b, const double* dist_strip,
                      std::size_t strip_stride, std::size_t r_begin, std::size_t r_end,
                      std::size_t n) {
  Current().pair_batches_strip(a, b, dist_strip, strip_stride, r_begin, r_end, n);
}

void CentroidSums(const CentroidRows& rows, const double* weighted_centres,
                  const double* plain_centres, double* weighted_sums, double* plain_sums) {
  Current().centroid_sums(rows, weighted_centres, plain_centres, weighted_sums, plain_sums);
}

void CentroidDistances(const CentroidRows& rows, const CentrePair& weighted_centres,
                       const CentrePair& plain_centres, double* weighted_distances,
                       double* plain_distances) {
  Current().centroid_distances(rows, weighted_centres, plain_centres, weighted_distances,
                               plain_distances);
}

void RowDistances(const CentroidRows& rows, const CentrePair& others, double* distances) {
  Current().row_distances(rows, others, distances);
}

void WeightedRowSums(const double* values, const double* weights, const double* indicators,
                     std::size_t count, double* weighted_sum, double* plain_sum) {
  Current().weighted_row_sums(values, weights, indicators, count, weighted_sum, plain_sum);
}

bool ForceKernel(const char* name) {
  if (name == nullptr) {
    // Chooses again at once instead of storing null, so COLDIV_KERNEL is read afresh here;
    // otherwise it is read only while no set has been chosen.
    current.store(Best(), std::memory_order_release);
    return true;
  }
  const KernelSet* set = Supported(name);
  // On failure the set in use stays as it was.
  if (set == nullptr) return false;
  current.store(set, std::memory_order_release);
  return true;
}

}  // namespace coldiv::simd
