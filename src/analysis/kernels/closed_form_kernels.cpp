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
#include <type_traits>

#include "analysis/closed_form/double_double.h"
#include "analysis/closed_form/unit_rows.h"
#include "analysis/kernels/vector_target.h"

#if defined(COLDIV_SIMD_AVX2) || defined(COLDIV_SIMD_AVX512)
#include <immintrin.h>
#endif

namespace coldiv::simd::COLDIV_SIMD_NAMESPACE {
namespace {

constexpr std::size_t kRegisters = kClosedFormLanes / kLanes;
static_assert(kClosedFormLanes % kLanes == 0 && kClosedFormBlock % kClosedFormLanes == 0);

// The 8 logical lanes of a sum, in registers.
struct Lanes {
  vd part[kRegisters];
};

inline Lanes Zero() {
  Lanes l;
  for (std::size_t q = 0; q < kRegisters; ++q) l.part[q] = Splat(0.0);
  return l;
}

// The 8 logical lanes kept in memory, in their logical order whatever the width.
inline Lanes LoadLanes(const double* l) {
  Lanes lanes;
  for (std::size_t q = 0; q < kRegisters; ++q) lanes.part[q] = Load(l + q * kLanes);
  return lanes;
}

inline void StoreLanes(double* l, const Lanes& lanes) {
  for (std::size_t q = 0; q < kRegisters; ++q) Store(l + q * kLanes, lanes.part[q]);
}

// Where the running lanes of row r against other row i start (AddRowDistanceLanes).
inline std::size_t RunningAt(const CentroidRows& rows, std::size_t r, std::size_t i) {
  return (r * rows.count + i) * kClosedFormLanes;
}

// The lanes' fixed tree (MeetLanes).
inline double Tree(const Lanes& lanes) {
  double l[kClosedFormLanes];
  StoreLanes(l, lanes);
  return MeetLanes(l);
}

// Rows handled together against one centre: each centre vector loaded once serves them
// all. The inner sums of a tile take 2 x kTileRows x kRegisters registers, which is 8
// whatever the width (4 rows in AVX-512, 2 in AVX2, 1 in SSE2).
constexpr std::size_t kTileRows = kLanes / 2;

// Columns whose distances a tile takes together, sharing each row vector's loads: two where
// the registers hold both columns' inner sums, with kPairTileRows rows (4 in AVX-512's 32
// registers, 1 in AVX2's 16), and one in SSE2, whose 16 registers hold a row's 8 lanes in 4.
// With AVX2 a row against two columns took 0.67-0.83x the CPU of two rows against one.
constexpr std::size_t kTileColumns = kLanes >= 4 ? 2 : 1;
constexpr std::size_t kPairTileRows = kLanes >= 8 ? 4 : 1;

// kTwo: the distances to both centres (weighted and plain); otherwise to wc alone. Rows r0
// to r0 + kRows against the kColumns columns from position i, the blocks of elements from
// `from` (a block's start) to `to` (a block's start, or the stride) added to the outer lanes;
// each distance is computed alike whatever the tile's shape and however its blocks are taken.
// The tile's rows: wherever they stand.
template <std::size_t kRows>
struct TileRows {
  const double* hi[kRows];
  const double* lo[kRows];
};

// A tile's difference plus the row's low part. In AVX-512's tiles of column pairs it is a
// multiply-add by 1, which rounds difference + lo once exactly as the addition does, but on
// the multiply-add units: the tiles do three additions to each multiplication, which left
// the adders the bottleneck (on an AMD Zen 4 the distances then ran at 33-42 GF/s against
// 27-32 on one core). With AVX2 it ran at 19-21 against 25-29, and AVX-512's tiles of one
// column spilled their sums to the stack with it (GCC 12, KernelHotLoopsStayInRegisters), so
// those add as before.
template <std::size_t kColumns>
inline vd AddLowPart(vd difference, vd lo) {
#if defined(COLDIV_SIMD_AVX512)
  if constexpr (kColumns > 1) {
    return reinterpret_cast<vd>(_mm512_fmadd_pd(reinterpret_cast<__m512d>(lo), _mm512_set1_pd(1.0),
                                                reinterpret_cast<__m512d>(difference)));
  }
#endif
  return difference + lo;
}

template <bool kLowCentres, bool kTwo, std::size_t kRows, std::size_t kColumns = 1>
inline void DistanceTileBlocks(const TileRows<kRows>& tile, const std::uint32_t* columns,
                               std::size_t stride, const CentrePair& wc, const CentrePair& pc,
                               std::size_t from, std::size_t to, Lanes (&outer_a)[kColumns][kRows],
                               Lanes (&outer_b)[kColumns][kRows]) {
  const double* a[kColumns];
  const double* b[kColumns];
  const double* a_lo[kColumns];
  const double* b_lo[kColumns];
  for (std::size_t k = 0; k < kColumns; ++k) {
    const std::size_t at_column = std::size_t{columns[k]} * stride;
    a[k] = wc.hi + at_column;
    b[k] = kTwo ? pc.hi + at_column : a[k];
    a_lo[k] = kLowCentres ? wc.lo + at_column : a[k];
    b_lo[k] = kLowCentres && kTwo ? pc.lo + at_column : b[k];
  }
  for (std::size_t block = from; block < to; block += kClosedFormBlock) {
    const std::size_t block_end = block + kClosedFormBlock < to ? block + kClosedFormBlock : to;
    Lanes inner_a[kColumns][kRows];
    Lanes inner_b[kColumns][kRows];
    for (std::size_t k = 0; k < kColumns; ++k) {
      for (std::size_t t = 0; t < kRows; ++t) inner_a[k][t] = inner_b[k][t] = Zero();
    }
    for (std::size_t j = block; j < block_end; j += kClosedFormLanes) {
      for (std::size_t q = 0; q < kRegisters; ++q) {
        const std::size_t at = j + q * kLanes;
        vd ca[kColumns];
        vd cb[kColumns];
        for (std::size_t k = 0; k < kColumns; ++k) {
          ca[k] = Load(a[k] + at);
          cb[k] = kTwo ? Load(b[k] + at) : ca[k];
        }
        for (std::size_t t = 0; t < kRows; ++t) {
          const vd hi = Load(tile.hi[t] + at);
          const vd lo = Load(tile.lo[t] + at);
          for (std::size_t k = 0; k < kColumns; ++k) {
            // hi - centre is exact where they are close, which is where it matters; the low
            // parts then carry the remaining bits.
            vd ta = AddLowPart<kColumns>(hi - ca[k], lo);
            if constexpr (kLowCentres) ta = ta - Load(a_lo[k] + at);
            inner_a[k][t].part[q] = inner_a[k][t].part[q] + ta * ta;
            if constexpr (kTwo) {
              vd tb = AddLowPart<kColumns>(hi - cb[k], lo);
              if constexpr (kLowCentres) tb = tb - Load(b_lo[k] + at);
              inner_b[k][t].part[q] = inner_b[k][t].part[q] + tb * tb;
            }
          }
        }
      }
    }
    for (std::size_t k = 0; k < kColumns; ++k) {
      for (std::size_t t = 0; t < kRows; ++t) {
        for (std::size_t q = 0; q < kRegisters; ++q) {
          outer_a[k][t].part[q] = outer_a[k][t].part[q] + inner_a[k][t].part[q];
          if constexpr (kTwo) {
            outer_b[k][t].part[q] = outer_b[k][t].part[q] + inner_b[k][t].part[q];
          }
        }
      }
    }
  }
}

// The rows r0 to r0 + kRows of `rows` against its columns from position i.
template <bool kLowCentres, bool kTwo, std::size_t kRows, std::size_t kColumns = 1>
inline void DistanceTileBlocks(const CentroidRows& rows, std::size_t r0, std::size_t i,
                               const CentrePair& wc, const CentrePair& pc, std::size_t from,
                               std::size_t to, Lanes (&outer_a)[kColumns][kRows],
                               Lanes (&outer_b)[kColumns][kRows]) {
  TileRows<kRows> tile;
  for (std::size_t t = 0; t < kRows; ++t) {
    tile.hi[t] = rows.u_hi + (r0 + t) * rows.stride;
    tile.lo[t] = rows.u_lo + (r0 + t) * rows.stride;
  }
  DistanceTileBlocks<kLowCentres, kTwo, kRows, kColumns>(tile, rows.columns + i, rows.stride, wc,
                                                         pc, from, to, outer_a, outer_b);
}

// The whole tile against both centres: every block, and the distances written.
template <bool kLowCentres, std::size_t kRows, std::size_t kColumns = 1>
void DistanceTile(const CentroidRows& rows, std::size_t r0, std::size_t i, const CentrePair& wc,
                  const CentrePair& pc, double* weighted_distances, double* plain_distances) {
  Lanes outer_a[kColumns][kRows];
  Lanes outer_b[kColumns][kRows];
  for (std::size_t k = 0; k < kColumns; ++k) {
    for (std::size_t t = 0; t < kRows; ++t) outer_a[k][t] = outer_b[k][t] = Zero();
  }
  DistanceTileBlocks<kLowCentres, true, kRows, kColumns>(rows, r0, i, wc, pc, 0, rows.stride,
                                                         outer_a, outer_b);
  for (std::size_t k = 0; k < kColumns; ++k) {
    for (std::size_t t = 0; t < kRows; ++t) {
      weighted_distances[(r0 + t) * rows.count + i + k] = Tree(outer_a[k][t]);
      plain_distances[(r0 + t) * rows.count + i + k] = Tree(outer_b[k][t]);
    }
  }
}

// Both centres' distances of every row against every column (CentroidDistances).
template <bool kLowCentres>
void Distances(const CentroidRows& rows, const CentrePair& wc, const CentrePair& pc,
               double* weighted_distances, double* plain_distances) {
  constexpr std::size_t kTile = kTileRows;
  const std::size_t whole_tiles = rows.rows / kTile * kTile;
  // Row r's tile (whole, or one row past the whole tiles) against column i.
  const auto tile = [&](std::size_t r, std::size_t i) {
    if (r < whole_tiles) {
      DistanceTile<kLowCentres, kTile>(rows, r, i, wc, pc, weighted_distances, plain_distances);
    } else {
      DistanceTile<kLowCentres, 1>(rows, r, i, wc, pc, weighted_distances, plain_distances);
    }
  };
  const auto next = [&](std::size_t r) { return r < whole_tiles ? r + kTile : r + 1; };
  // The larger side goes round the outer loop, so that the smaller one stays in the cache
  // (each distance is computed alike in either order).
  if (rows.count >= rows.rows) {
    std::size_t i = 0;
    if constexpr (!kLowCentres && kTileColumns > 1) {
      // Columns in pairs against the whole pair tiles: each row vector loaded serves both.
      constexpr std::size_t kPairTile = kPairTileRows;
      const std::size_t whole_pair_tiles = rows.rows / kPairTile * kPairTile;
      for (; i + kTileColumns <= rows.count; i += kTileColumns) {
        std::size_t r = 0;
        for (; r < whole_pair_tiles; r += kPairTile) {
          DistanceTile<kLowCentres, kPairTile, kTileColumns>(rows, r, i, wc, pc, weighted_distances,
                                                             plain_distances);
        }
        for (; r < rows.rows; ++r) {
          for (std::size_t k = 0; k < kTileColumns; ++k) {
            DistanceTile<kLowCentres, 1>(rows, r, i + k, wc, pc, weighted_distances,
                                         plain_distances);
          }
        }
      }
    }
    for (; i < rows.count; ++i) {
      for (std::size_t r = 0; r < rows.rows; r = next(r)) tile(r, i);
    }
  } else {
    for (std::size_t r = 0; r < rows.rows; r = next(r)) {
      for (std::size_t i = 0; i < rows.count; ++i) tile(r, i);
    }
  }
}

// kVectors vectors of sums, j to j + kVectors * kLanes, of the kColumns columns from
// position i, over every row in order: the sums are separate chains, so several run side by
// side, and the columns share each row vector's load. An absent row adds 0 * x, which leaves
// every sum (never -0) as it was: the same bits as leaving the row out.
template <bool kDeviations, std::size_t kVectors, std::size_t kColumns>
void SumVectors(const CentroidRows& rows, std::size_t i, std::size_t j,
                const double* weighted_centres, const double* plain_centres, double* weighted_sums,
                double* plain_sums) {
  const std::size_t stride = rows.stride;
  double* weighted[kColumns];
  double* plain[kColumns];
  std::size_t at[kColumns];
  vd sum_w[kColumns][kVectors];
  vd sum_p[kColumns][kVectors];
  for (std::size_t k = 0; k < kColumns; ++k) {
    at[k] = std::size_t{rows.columns[i + k]} * stride;
    weighted[k] = weighted_sums + at[k] + j;
    plain[k] = plain_sums + at[k] + j;
    for (std::size_t v = 0; v < kVectors; ++v) {
      sum_w[k][v] = Load(weighted[k] + v * kLanes);
      sum_p[k][v] = Load(plain[k] + v * kLanes);
    }
  }
  for (std::size_t r = 0; r < rows.rows; ++r) {
    const double* hi = rows.u_hi + r * stride + j;
    vd w[kColumns];
    vd indicator[kColumns];
    for (std::size_t k = 0; k < kColumns; ++k) {
      w[k] = Splat(rows.weights[r * rows.count + i + k]);
      indicator[k] = Splat(rows.indicators[r * rows.count + i + k]);
    }
    for (std::size_t v = 0; v < kVectors; ++v) {
      const vd x = Load(hi + v * kLanes);
      for (std::size_t k = 0; k < kColumns; ++k) {
        if constexpr (!kDeviations) {
          sum_w[k][v] = sum_w[k][v] + w[k] * x;
          sum_p[k][v] = sum_p[k][v] + indicator[k] * x;
        } else {
          const vd lo = Load(rows.u_lo + r * stride + j + v * kLanes);
          const vd ca = Load(weighted_centres + at[k] + j + v * kLanes);
          const vd cb = Load(plain_centres + at[k] + j + v * kLanes);
          sum_w[k][v] = sum_w[k][v] + w[k] * ((x - ca) + lo);
          sum_p[k][v] = sum_p[k][v] + indicator[k] * ((x - cb) + lo);
        }
      }
    }
  }
  for (std::size_t k = 0; k < kColumns; ++k) {
    for (std::size_t v = 0; v < kVectors; ++v) {
      Store(weighted[k] + v * kLanes, sum_w[k][v]);
      Store(plain[k] + v * kLanes, sum_p[k][v]);
    }
  }
}

// The sums of one column, or (kColumns 2) of a pair, over the whole stride.
template <bool kDeviations, std::size_t kVectors, std::size_t kColumns>
void SumColumns(const CentroidRows& rows, std::size_t i, const double* weighted_centres,
                const double* plain_centres, double* weighted_sums, double* plain_sums) {
  std::size_t j = 0;
  for (; j + kVectors * kLanes <= rows.stride; j += kVectors * kLanes) {
    SumVectors<kDeviations, kVectors, kColumns>(rows, i, j, weighted_centres, plain_centres,
                                                weighted_sums, plain_sums);
  }
  for (; j < rows.stride; j += kLanes) {
    SumVectors<kDeviations, 1, kColumns>(rows, i, j, weighted_centres, plain_centres, weighted_sums,
                                         plain_sums);
  }
}

// The most non-zero entries a row is summed by, rather than whole: a quarter of the row, and
// at most kMostSparseEntries.
constexpr std::size_t kMostSparseEntries = 256;
inline std::size_t MostSparseEntries(std::size_t stride) {
  return stride / 4 < kMostSparseEntries ? stride / 4 : kMostSparseEntries;
}

// The positions and values of the non-zero entries of a unit row (hi, and lo where given: an
// entry is non-zero in either), at most `most` of them, among the `candidates` positions
// (ascending) where given, else among all `stride`; their count, or most + 1 when the row
// holds more.
inline std::size_t SparseEntries(const double* hi, const double* lo, std::size_t stride,
                                 const std::uint32_t* candidates, std::size_t candidate_count,
                                 std::size_t most, std::uint32_t* entries, double* hi_out,
                                 double* lo_out) {
  std::size_t count = 0;
  const std::size_t looks = candidates != nullptr ? candidate_count : stride;
  for (std::size_t e = 0; e < looks; ++e) {
    const std::size_t j = candidates != nullptr ? candidates[e] : e;
    if (hi[j] == 0 && (lo == nullptr || lo[j] == 0)) continue;
    if (count == most) return most + 1;
    hi_out[count] = hi[j];
    if (lo != nullptr) lo_out[count] = lo[j];
    entries[count++] = static_cast<std::uint32_t>(j);
  }
  return count;
}

// An array of n values, uninitialised, for a kernel's working space. (Not std::vector: a
// member of a standard template the compiler leaves out of line is a weak definition, which
// the linker may keep for every caller, and this unit's copy runs its instruction set.)
template <typename T>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : data_(new T[n]) {}
  ~Scratch() { delete[] data_; }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_;
};

// The non-zero entries of a block's unit rows, each row's side by side (positions, hi and,
// for distances, lo), at most MostSparseEntries a row; a row with more is taken whole.
class BlockEntries {
 public:
  BlockEntries(std::size_t rows, std::size_t stride, bool with_low_part)
      : most_(MostSparseEntries(stride)),
        room_(RoundUpToLanes(most_)),
        with_low_part_(with_low_part),
        columns_(rows * room_),
        hi_(rows * room_),
        lo_(with_low_part ? rows * room_ : 0),
        counts_(rows) {}

  // Row r's entries (hi, and lo with the low part, non-zero) among the `candidates`
  // positions, ascending, or among all `stride` positions where there are none.
  void Find(std::size_t r, const double* hi, const double* lo, std::size_t stride,
            const std::uint32_t* candidates, std::size_t candidate_count) {
    std::uint32_t* columns = columns_.data() + r * room_;
    double* hi_out = hi_.data() + r * room_;
    double* lo_out = with_low_part_ ? lo_.data() + r * room_ : nullptr;
    const std::size_t count = SparseEntries(hi, with_low_part_ ? lo : nullptr, stride, candidates,
                                            candidate_count, most_, columns, hi_out, lo_out);
    counts_[r] = count;
    // Zeros at position 0 up to a whole group of lanes (EntryDistances).
    for (std::size_t e = count; count <= most_ && e < RoundUpToLanes(count); ++e) {
      columns[e] = 0;
      hi_out[e] = 0;
      if (with_low_part_) lo_out[e] = 0;
    }
  }

  // Row r's entries among the ListedRows' candidates, where given.
  void Find(const ListedRows& rows, std::size_t r, bool with_low_part) {
    const std::uint32_t* candidates =
        rows.entry_columns != nullptr ? rows.entry_columns[r] : nullptr;
    const std::size_t candidate_count = rows.entry_counts != nullptr ? rows.entry_counts[r] : 0;
    Find(r, rows.u_hi + r * rows.stride, with_low_part ? rows.u_lo + r * rows.stride : nullptr,
         rows.stride, candidates, candidate_count);
  }

  bool Few(std::size_t r) const { return counts_[r] <= most_; }
  std::size_t Count(std::size_t r) const { return counts_[r]; }
  const std::uint32_t* Columns(std::size_t r) const { return columns_.data() + r * room_; }
  const double* Hi(std::size_t r) const { return hi_.data() + r * room_; }
  const double* Lo(std::size_t r) const { return lo_.data() + r * room_; }

 private:
  static std::size_t RoundUpToLanes(std::size_t count) {
    return (count + kClosedFormLanes - 1) / kClosedFormLanes * kClosedFormLanes;
  }

  std::size_t most_;
  std::size_t room_;  // a row's entries, padded
  bool with_low_part_;
  Scratch<std::uint32_t> columns_;
  Scratch<double> hi_;
  Scratch<double> lo_;
  Scratch<std::size_t> counts_;
};

// The values at the kLanes positions `at` of `base`: by the instruction set's gather
// (kHardwareGather), or by a load each. Both load the same values; which is faster depends on
// the processor (UseHardwareGather).
template <bool kHardwareGather>
inline vd GatherLanes(const double* base, const std::uint32_t* at) {
#if defined(COLDIV_SIMD_AVX512)
  if constexpr (kHardwareGather) {
    const __m256i positions = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    // (The masked forms, from zeros: the plain ones read an undefined vector, which GCC 12
    // takes for an uninitialised one.)
    return reinterpret_cast<vd>(
        _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, positions, base, sizeof(double)));
  }
#elif defined(COLDIV_SIMD_AVX2)
  if constexpr (kHardwareGather) {
    const __m128i positions = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return reinterpret_cast<vd>(
        _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, positions,
                                 _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), sizeof(double)));
  }
#endif
  vd values;
  for (std::size_t l = 0; l < kLanes; ++l) values[l] = base[at[l]];
  return values;
}

// Whether the instruction set's gather beats a load a lane on this processor, for the
// sparse distances (EntryDistances): on an AMD Zen 4 the loads took 0.94x the wall time of a
// count table's run with AVX2 and with AVX-512, where other processors gather faster. Both
// ways are timed on two centres' entries alike (1024 of 4096 positions), alternately, the
// fastest of five runs each; the gather is taken only when clearly faster (by a tenth).
// About 30 us, once per process, at the first sparse distances.
bool MeasureHardwareGather() {
#if defined(COLDIV_SIMD_AVX512) || defined(COLDIV_SIMD_AVX2)
  constexpr std::size_t kPositions = 4096;
  constexpr std::size_t kEntries = 1024;
  // On the stack (40 KB), not in vectors: see MeasureDistanceWidth in the pairwise kernels.
  double centres[2 * kPositions];
  std::uint32_t at[kEntries];
  for (std::size_t k = 0; k < 2 * kPositions; ++k) {
    centres[k] = 1.0 / static_cast<double>(k % 61 + 1);
  }
  for (std::size_t e = 0; e < kEntries; ++e) {
    at[e] = static_cast<std::uint32_t>((e * 2654435761u) % kPositions);
  }
  volatile double sink = 0;
  const auto sum_gathered = [&](auto hardware) {
    vd sum = Splat(0.0);
    for (std::size_t e = 0; e < kEntries; e += kLanes) {
      const vd a = GatherLanes<hardware()>(centres, at + e);
      const vd b = GatherLanes<hardware()>(centres + kPositions, at + e);
      sum = sum + (a - b) * (a - b);
    }
    sink = sink + sum[0];
  };
  return ClearlyFaster([&] { sum_gathered(std::true_type{}); },
                       [&] { sum_gathered(std::false_type{}); }, 9, 10);
#else
  return false;
#endif
}

// ForceHardwareGather's choice, or -1. (A builtin's atomic access, not std::atomic: a
// template member left out of line here would be compiled for this instruction set.)
int forced_gather = -1;

bool UseHardwareGather() {
  const int forced = __atomic_load_n(&forced_gather, __ATOMIC_RELAXED);
  if (forced >= 0) return forced == 1;
  static const bool hardware = MeasureHardwareGather();
  return hardware;
}

// 1 in the first lanes, 0 after: Load(kFirstLanes + 8 - k) keeps k of 8 logical lanes.
alignas(64) constexpr double kFirstLanes[2 * kClosedFormLanes] = {1, 1, 1, 1, 1, 1, 1, 1,
                                                                  0, 0, 0, 0, 0, 0, 0, 0};

// A row's distances to both centres by its entries alone (CentroidDistances): the part of
// |c|^2 outside them, q less their c_j^2, and the entries' own squared differences, each
// sum in the logical lanes (entry e in lane e mod 8) met in the fixed tree. False, with
// nothing written, where q exceeds a distance: the row lies near that centre, so the two
// parts of |c|^2 would cancel, and it is taken whole. Otherwise every part of the error is a
// few roundings of q or of the distance itself, as in the whole row's sum.
template <bool kHardwareGather>
inline bool EntryDistances(const BlockEntries& entries, std::size_t r, const double* a,
                           const double* b, double square_a, double square_b, double& distance_a,
                           double& distance_b) {
  const std::uint32_t* columns = entries.Columns(r);
  const double* hi = entries.Hi(r);
  const double* lo = entries.Lo(r);
  const std::size_t count = entries.Count(r);
  Lanes inside_a = Zero();  // sum_E c_j^2
  Lanes inside_b = Zero();
  Lanes own_a = Zero();  // sum_E t_j^2
  Lanes own_b = Zero();
  // The entries are padded with zeros at position 0 to whole groups of lanes; the centres'
  // values there count for nothing (times 0), so each lane adds +0, which leaves its sum.
  for (std::size_t e = 0; e < count; e += kClosedFormLanes) {
    const std::size_t left = count - e < kClosedFormLanes ? count - e : kClosedFormLanes;
    for (std::size_t q = 0; q < kRegisters; ++q) {
      const std::size_t at = e + q * kLanes;
      const vd keep = Load(kFirstLanes + kClosedFormLanes - left + q * kLanes);
      const vd ca = GatherLanes<kHardwareGather>(a, columns + at) * keep;
      const vd cb = GatherLanes<kHardwareGather>(b, columns + at) * keep;
      const vd h = Load(hi + at);
      const vd l = Load(lo + at);
      const vd ta = (h - ca) + l;
      const vd tb = (h - cb) + l;
      inside_a.part[q] = inside_a.part[q] + ca * ca;
      inside_b.part[q] = inside_b.part[q] + cb * cb;
      own_a.part[q] = own_a.part[q] + ta * ta;
      own_b.part[q] = own_b.part[q] + tb * tb;
    }
  }
  const double da = (square_a - Tree(inside_a)) + Tree(own_a);
  const double db = (square_b - Tree(inside_b)) + Tree(own_b);
  if (!(square_a <= da && square_b <= db)) return false;
  distance_a = da;
  distance_b = db;
  return true;
}

// EntryDistances by the way of gathering this processor does faster: the same values either way.
inline bool EntryDistancesEitherWay(bool hardware_gather, const BlockEntries& entries,
                                    std::size_t r, const double* a, const double* b,
                                    double square_a, double square_b, double& distance_a,
                                    double& distance_b) {
  return hardware_gather
             ? EntryDistances<true>(entries, r, a, b, square_a, square_b, distance_a, distance_b)
             : EntryDistances<false>(entries, r, a, b, square_a, square_b, distance_a, distance_b);
}

// One row of sparse data (a count table's sample, present in few columns and with few
// non-zero entries) by its non-zero entries alone, when they are at most a quarter of the
// row: the row adds w * 0 = +0 or -0 at every other entry, which leaves each sum as it was
// (a sum that starts at +0 is never -0), so the bits are those of the whole row. False, with
// nothing done, for a denser row.
bool SparseRowSums(const CentroidRows& rows, double* weighted_sums, double* plain_sums) {
  std::uint32_t entries[kMostSparseEntries];
  double values[kMostSparseEntries];
  const std::size_t most = MostSparseEntries(rows.stride);
  const std::size_t count =
      SparseEntries(rows.u_hi, nullptr, rows.stride, nullptr, 0, most, entries, values, nullptr);
  if (count > most) return false;
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::size_t at = std::size_t{rows.columns[i]} * rows.stride;
    const double w = rows.weights[i];
    const double indicator = rows.indicators[i];
    double* weighted = weighted_sums + at;
    double* plain = plain_sums + at;
    for (std::size_t e = 0; e < count; ++e) {
      const std::size_t j = entries[e];
      weighted[j] = weighted[j] + w * values[e];
      plain[j] = plain[j] + indicator * values[e];
    }
  }
  return true;
}

// CentroidDistances of a block that holds a row of few entries: those rows by their entries
// (or whole, near a centre), the others whole, one at a time. False, with nothing done, for a
// block of rows of many entries, which go in tiles.
bool FewEntryDistances(const CentroidRows& rows, const CentrePair& wc, const CentrePair& pc,
                       double* weighted_distances, double* plain_distances) {
  // Most blocks here are of dense rows: a look at each row's first entries tells, before any
  // room is taken for the block's entries.
  const std::size_t most = MostSparseEntries(rows.stride);
  std::uint32_t columns[kMostSparseEntries];
  double hi[kMostSparseEntries];
  double lo[kMostSparseEntries];
  bool any_few = false;
  for (std::size_t r = 0; !any_few && r < rows.rows; ++r) {
    any_few = SparseEntries(rows.u_hi + r * rows.stride, rows.u_lo + r * rows.stride, rows.stride,
                            nullptr, 0, most, columns, hi, lo) <= most;
  }
  if (!any_few) return false;
  BlockEntries entries(rows.rows, rows.stride, true);
  for (std::size_t r = 0; r < rows.rows; ++r) {
    entries.Find(r, rows.u_hi + r * rows.stride, rows.u_lo + r * rows.stride, rows.stride, nullptr,
                 0);
  }
  const bool hardware_gather = UseHardwareGather();
  for (std::size_t r = 0; r < rows.rows; ++r) {
    for (std::size_t i = 0; i < rows.count; ++i) {
      const std::size_t column = rows.columns[i];
      const std::size_t cell = r * rows.count + i;
      if (entries.Few(r) &&
          EntryDistancesEitherWay(hardware_gather, entries, r, wc.hi + column * rows.stride,
                                  pc.hi + column * rows.stride, wc.squares[column],
                                  pc.squares[column], weighted_distances[cell],
                                  plain_distances[cell])) {
        continue;
      }
      DistanceTile<false, 1>(rows, r, i, wc, pc, weighted_distances, plain_distances);
    }
  }
  return true;
}

}  // namespace

void CentroidSums(const CentroidRows& rows, const double* weighted_centres,
                  const double* plain_centres, double* weighted_sums, double* plain_sums) {
  constexpr std::size_t kVectors = 4;
  if (weighted_centres != nullptr) {
    for (std::size_t i = 0; i < rows.count; ++i) {
      SumColumns<true, kVectors, 1>(rows, i, weighted_centres, plain_centres, weighted_sums,
                                    plain_sums);
    }
    return;
  }
  if (rows.rows == 1 && SparseRowSums(rows, weighted_sums, plain_sums)) return;
  std::size_t i = 0;
  // Columns in pairs where the registers hold them: 16 sums, 4 row vectors and 4 weights in
  // AVX-512's 32; 8 sums, 2 row vectors and 4 weights in AVX2's 16.
  constexpr std::size_t kPairVectors = kLanes >= 8 ? 4 : 2;
  for (; kTileColumns > 1 && i + kTileColumns <= rows.count; i += kTileColumns) {
    SumColumns<false, kPairVectors, kTileColumns>(rows, i, nullptr, nullptr, weighted_sums,
                                                  plain_sums);
  }
  for (; i < rows.count; ++i) {
    SumColumns<false, kVectors, 1>(rows, i, nullptr, nullptr, weighted_sums, plain_sums);
  }
}

void CentroidDistances(const CentroidRows& rows, const CentrePair& weighted_centres,
                       const CentrePair& plain_centres, double* weighted_distances,
                       double* plain_distances) {
  if (weighted_centres.lo == nullptr) {
    if (weighted_centres.squares != nullptr &&
        FewEntryDistances(rows, weighted_centres, plain_centres, weighted_distances,
                          plain_distances)) {
      return;
    }
    Distances<false>(rows, weighted_centres, plain_centres, weighted_distances, plain_distances);
  } else {
    Distances<true>(rows, weighted_centres, plain_centres, weighted_distances, plain_distances);
  }
}

void ListedCentroidSums(const ListedRows& rows, const double* weighted_centres,
                        const double* plain_centres, double* weighted_sums, double* plain_sums) {
  const std::size_t stride = rows.stride;
  if (weighted_centres != nullptr) {
    // Deviations from first centres: dense whatever the row.
    for (std::size_t i = 0; i < rows.count; ++i) {
      const std::size_t at = std::size_t{rows.columns[i]} * stride;
      for (std::size_t p = rows.offsets[i]; p < rows.offsets[i + 1]; ++p) {
        const std::size_t r = rows.rows[p];
        const double* hi = rows.u_hi + r * stride;
        const double* lo = rows.u_lo + r * stride;
        const vd w = Splat(rows.weights[p]);
        const vd indicator = Splat(rows.indicators[p]);
        for (std::size_t j = 0; j < stride; j += kLanes) {
          const vd x = Load(hi + j);
          const vd l = Load(lo + j);
          const vd ca = Load(weighted_centres + at + j);
          const vd cb = Load(plain_centres + at + j);
          Store(weighted_sums + at + j, Load(weighted_sums + at + j) + w * ((x - ca) + l));
          Store(plain_sums + at + j, Load(plain_sums + at + j) + indicator * ((x - cb) + l));
        }
      }
    }
    return;
  }
  // Each row's non-zero entries, where they are at most a quarter of it, as SparseRowSums
  // takes them, others summed whole. (With their values side by side: every column of the
  // row then reads them from one place rather than from across the row.)
  BlockEntries entries(rows.block_rows, stride, false);
  for (std::size_t r = 0; r < rows.block_rows; ++r) entries.Find(rows, r, false);
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::size_t at = std::size_t{rows.columns[i]} * stride;
    double* weighted = weighted_sums + at;
    double* plain = plain_sums + at;
    for (std::size_t p = rows.offsets[i]; p < rows.offsets[i + 1]; ++p) {
      const std::size_t r = rows.rows[p];
      const double* hi = rows.u_hi + r * stride;
      const double w = rows.weights[p];
      const double indicator = rows.indicators[p];
      if (entries.Few(r)) {
        const std::uint32_t* row_entries = entries.Columns(r);
        const double* row_values = entries.Hi(r);
        for (std::size_t e = 0; e < entries.Count(r); ++e) {
          const std::size_t j = row_entries[e];
          weighted[j] = weighted[j] + w * row_values[e];
          plain[j] = plain[j] + indicator * row_values[e];
        }
        continue;
      }
      const vd wv = Splat(w);
      const vd iv = Splat(indicator);
      for (std::size_t j = 0; j < stride; j += kLanes) {
        const vd x = Load(hi + j);
        Store(weighted + j, Load(weighted + j) + wv * x);
        Store(plain + j, Load(plain + j) + iv * x);
      }
    }
  }
}

namespace {

// ListedCentroidDistances of column i's listed rows at the positions `at` (count of them),
// whole, in tiles of rows.
template <bool kLowCentres>
void ListedDistances(const ListedRows& rows, std::size_t i, const std::uint32_t* at,
                     std::size_t count, const CentrePair& wc, const CentrePair& pc,
                     double* weighted_distances, double* plain_distances) {
  const std::size_t stride = rows.stride;
  const auto tile = [&]<std::size_t kRows>(std::size_t k) {
    TileRows<kRows> tile_rows;
    for (std::size_t t = 0; t < kRows; ++t) {
      tile_rows.hi[t] = rows.u_hi + std::size_t{rows.rows[at[k + t]]} * stride;
      tile_rows.lo[t] = rows.u_lo + std::size_t{rows.rows[at[k + t]]} * stride;
    }
    Lanes outer_a[1][kRows];
    Lanes outer_b[1][kRows];
    for (std::size_t t = 0; t < kRows; ++t) outer_a[0][t] = outer_b[0][t] = Zero();
    DistanceTileBlocks<kLowCentres, true, kRows>(tile_rows, rows.columns + i, stride, wc, pc, 0,
                                                 stride, outer_a, outer_b);
    for (std::size_t t = 0; t < kRows; ++t) {
      weighted_distances[at[k + t]] = Tree(outer_a[0][t]);
      plain_distances[at[k + t]] = Tree(outer_b[0][t]);
    }
  };
  std::size_t k = 0;
  for (; k + kTileRows <= count; k += kTileRows) tile.template operator()<kTileRows>(k);
  for (; k < count; ++k) tile.template operator()<1>(k);
}

}  // namespace

void ForceHardwareGather(int choice) { __atomic_store_n(&forced_gather, choice, __ATOMIC_RELAXED); }

void ListedCentroidDistances(const ListedRows& rows, const CentrePair& weighted_centres,
                             const CentrePair& plain_centres, double* weighted_distances,
                             double* plain_distances) {
  // The positions each column takes whole (a column lists each row at most once).
  Scratch<std::uint32_t> whole(rows.block_rows);
  const bool by_entries = weighted_centres.lo == nullptr && weighted_centres.squares != nullptr;
  BlockEntries entries(by_entries ? rows.block_rows : 0, rows.stride, true);
  for (std::size_t r = 0; by_entries && r < rows.block_rows; ++r) entries.Find(rows, r, true);
  const bool hardware_gather = by_entries && UseHardwareGather();
  for (std::size_t i = 0; i < rows.count; ++i) {
    std::size_t whole_count = 0;
    const std::size_t column = rows.columns[i];
    for (std::size_t p = rows.offsets[i]; p < rows.offsets[i + 1]; ++p) {
      const std::size_t r = rows.rows[p];
      if (by_entries && entries.Few(r) &&
          EntryDistancesEitherWay(
              hardware_gather, entries, r, weighted_centres.hi + column * rows.stride,
              plain_centres.hi + column * rows.stride, weighted_centres.squares[column],
              plain_centres.squares[column], weighted_distances[p], plain_distances[p])) {
        continue;
      }
      whole[whole_count++] = static_cast<std::uint32_t>(p);
    }
    if (weighted_centres.lo == nullptr) {
      ListedDistances<false>(rows, i, whole.data(), whole_count, weighted_centres, plain_centres,
                             weighted_distances, plain_distances);
    } else {
      ListedDistances<true>(rows, i, whole.data(), whole_count, weighted_centres, plain_centres,
                            weighted_distances, plain_distances);
    }
  }
}

namespace {

// The running lanes of rows r0 to r0 + kRows against the other rows [i0, i1) into `outer`.
// Out of line: inlined, it left GCC 12 keeping two of the tile's vectors on the stack in the
// hot loop.
template <std::size_t kRows, std::size_t kOthers>
[[gnu::noinline]] void LoadRunningLanes(const CentroidRows& rows, std::size_t r0, std::size_t i0,
                                        std::size_t i1, const double* lanes,
                                        Lanes (&outer)[kOthers][1][kRows]) {
  for (std::size_t i = i0; i < i1; ++i) {
    for (std::size_t t = 0; t < kRows; ++t) {
      outer[i - i0][0][t] = LoadLanes(lanes + RunningAt(rows, r0 + t, i));
    }
  }
}

// RowDistances of the rows r0 to r0 + kRows: the tile a chunk of its elements at a time,
// every other row passing over the chunk while it is in the first-level cache (8 rows of 128
// hi and lo values, 16 KB); whole, a tile's rows of a wide table (tens of kilobytes each)
// came again from the second level for every other row. Chunks end at whole blocks, so each
// distance runs as DistanceTile runs it, its outer lanes kept in memory between the chunks.
// kRunning: the outer lanes start from `distances`' running lanes (8 for each distance) and
// go back there, for rows taken a slice of columns at a time.
template <std::size_t kRows, bool kRunning>
void RowDistanceTiles(const CentroidRows& rows, const CentrePair& others, std::size_t r0,
                      double* distances) {
  constexpr std::size_t kChunk = 2 * kClosedFormBlock;
  constexpr std::size_t kOthers = 16;  // other rows at a time: their lanes take 8 KB
  for (std::size_t i0 = 0; i0 < rows.count; i0 += kOthers) {
    const std::size_t i1 = i0 + kOthers < rows.count ? i0 + kOthers : rows.count;
    Lanes outer[kOthers][1][kRows];
    if constexpr (kRunning) {
      LoadRunningLanes(rows, r0, i0, i1, distances, outer);
    } else {
      for (std::size_t i = i0; i < i1; ++i) {
        for (std::size_t t = 0; t < kRows; ++t) outer[i - i0][0][t] = Zero();
      }
    }
    for (std::size_t chunk = 0; chunk < rows.stride; chunk += kChunk) {
      const std::size_t chunk_end = chunk + kChunk < rows.stride ? chunk + kChunk : rows.stride;
      for (std::size_t i = i0; i < i1; ++i) {
        DistanceTileBlocks<true, false, kRows>(rows, r0, i, others, others, chunk, chunk_end,
                                               outer[i - i0], outer[i - i0]);
      }
    }
    for (std::size_t i = i0; i < i1; ++i) {
      for (std::size_t t = 0; t < kRows; ++t) {
        if constexpr (kRunning) {
          StoreLanes(distances + RunningAt(rows, r0 + t, i), outer[i - i0][0][t]);
        } else {
          distances[(r0 + t) * rows.count + i] = Tree(outer[i - i0][0][t]);
        }
      }
    }
  }
}

template <bool kRunning>
void RowDistanceRows(const CentroidRows& rows, const CentrePair& others, double* distances) {
  constexpr std::size_t kTile = 2 * kTileRows;  // one centre alone: twice the rows
  const std::size_t whole_tiles = rows.rows / kTile * kTile;
  for (std::size_t r = 0; r < whole_tiles; r += kTile) {
    RowDistanceTiles<kTile, kRunning>(rows, others, r, distances);
  }
  for (std::size_t r = whole_tiles; r < rows.rows; ++r) {
    RowDistanceTiles<1, kRunning>(rows, others, r, distances);
  }
}

}  // namespace

void RowDistances(const CentroidRows& rows, const CentrePair& others, double* distances) {
  RowDistanceRows<false>(rows, others, distances);
}

void AddRowDistanceLanes(const CentroidRows& rows, const CentrePair& others, double* lanes) {
  RowDistanceRows<true>(rows, others, lanes);
}

namespace {

// The blocks of one row's weighted sums from element `from` (a block's start) to `count`,
// added to the row's outer lanes as WeightedRowSums adds them.
inline void RowBlocks(const double* values, const double* weights, const double* indicators,
                      std::size_t from, std::size_t count, Lanes& outer_w, Lanes& outer_p) {
  for (std::size_t block = from; block < count; block += kClosedFormBlock) {
    const std::size_t block_end =
        block + kClosedFormBlock < count ? block + kClosedFormBlock : count;
    Lanes inner_w = Zero();
    Lanes inner_p = Zero();
    for (std::size_t j = block; j < block_end; j += kClosedFormLanes) {
      for (std::size_t q = 0; q < kRegisters; ++q) {
        const std::size_t at = j + q * kLanes;
        const vd d = Load(values + at);
        inner_w.part[q] = inner_w.part[q] + Load(weights + at) * d;
        inner_p.part[q] = inner_p.part[q] + Load(indicators + at) * d;
      }
    }
    for (std::size_t q = 0; q < kRegisters; ++q) {
      outer_w.part[q] = outer_w.part[q] + inner_w.part[q];
      outer_p.part[q] = outer_p.part[q] + inner_p.part[q];
    }
  }
}

}  // namespace

void WeightedRowSums(const double* values, const double* weights, const double* indicators,
                     std::size_t count, double* weighted_sum, double* plain_sum) {
  Lanes outer_w = Zero();
  Lanes outer_p = Zero();
  RowBlocks(values, weights, indicators, 0, count, outer_w, outer_p);
  *weighted_sum = Tree(outer_w);
  *plain_sum = Tree(outer_p);
}

void WeightedRowSumsOfColumns(const WeightedRowsOfColumns& rows, double* weighted_sums,
                              double* plain_sums) {
  constexpr std::size_t kRows = WeightedRowsOfColumns::kRows;
  constexpr std::size_t kMaxColumns = WeightedRowsOfColumns::kMaxColumns;
  constexpr std::size_t kTogether = kLanes >= 8 ? 8 : 4;
  static_assert(kRows % kTogether == 0);
  // The rows a chunk at a time, every column passing over it while it is in the first-level
  // cache (8 rows of 256 doubles, 16 KB, and the columns' slices). Chunks end at whole
  // blocks, so every sum runs as WeightedRowSums runs it, its outer lanes kept in memory
  // between the chunks.
  constexpr std::size_t kChunk = 4 * kClosedFormBlock;
  const std::size_t columns = rows.columns < kMaxColumns ? rows.columns : kMaxColumns;
  const std::size_t whole = rows.count - rows.count % kClosedFormBlock;
  Lanes outer_w[kMaxColumns][kRows];
  Lanes outer_p[kMaxColumns][kRows];
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t t = 0; t < kRows; ++t) outer_w[c][t] = outer_p[c][t] = Zero();
  }
  for (std::size_t chunk = 0; chunk < whole; chunk += kChunk) {
    const std::size_t chunk_end = chunk + kChunk < whole ? chunk + kChunk : whole;
    for (std::size_t c = 0; c < columns; ++c) {
      const double* weights = rows.weights[c];
      const double* indicators = rows.indicators[c];
      for (std::size_t first = 0; first < kRows; first += kTogether) {
        Lanes sum_w[kTogether];
        Lanes sum_p[kTogether];
        for (std::size_t t = 0; t < kTogether; ++t) {
          sum_w[t] = outer_w[c][first + t];
          sum_p[t] = outer_p[c][first + t];
        }
        for (std::size_t block = chunk; block < chunk_end; block += kClosedFormBlock) {
          Lanes inner_w[kTogether];
          Lanes inner_p[kTogether];
          for (std::size_t t = 0; t < kTogether; ++t) {
            inner_w[t] = Zero();
            inner_p[t] = Zero();
          }
          for (std::size_t j = block; j < block + kClosedFormBlock; j += kClosedFormLanes) {
            for (std::size_t q = 0; q < kRegisters; ++q) {
              const std::size_t at = j + q * kLanes;
              const vd w = Load(weights + at);
              const vd indicator = Load(indicators + at);
              for (std::size_t t = 0; t < kTogether; ++t) {
                const vd d = Load(rows.values[first + t] + at);
                inner_w[t].part[q] = inner_w[t].part[q] + w * d;
                inner_p[t].part[q] = inner_p[t].part[q] + indicator * d;
              }
            }
          }
          for (std::size_t t = 0; t < kTogether; ++t) {
            for (std::size_t q = 0; q < kRegisters; ++q) {
              sum_w[t].part[q] = sum_w[t].part[q] + inner_w[t].part[q];
              sum_p[t].part[q] = sum_p[t].part[q] + inner_p[t].part[q];
            }
          }
        }
        for (std::size_t t = 0; t < kTogether; ++t) {
          outer_w[c][first + t] = sum_w[t];
          outer_p[c][first + t] = sum_p[t];
        }
      }
    }
  }
  // The last, partial block.
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t t = 0; t < kRows; ++t) {
      RowBlocks(rows.values[t], rows.weights[c], rows.indicators[c], whole, rows.count,
                outer_w[c][t], outer_p[c][t]);
      weighted_sums[c * kRows + t] = Tree(outer_w[c][t]);
      plain_sums[c * kRows + t] = Tree(outer_p[c][t]);
    }
  }
}

namespace {

// The column stage's error-free transformations, on vectors: double_double.h's, lane by lane.
using VectorPair = closed_form::BasicDoubleDouble<vd>;
using closed_form::TwoProduct;
using closed_form::TwoSum;

// The lanes of a LaneSums in registers.
struct LaneAccumulator {
  Lanes hi;
  Lanes lo;

  explicit LaneAccumulator(const LaneSums& sums) {
    for (std::size_t q = 0; q < kRegisters; ++q) {
      hi.part[q] = Load(sums.hi + q * kLanes);
      lo.part[q] = Load(sums.lo + q * kLanes);
    }
  }
  void Add(std::size_t q, vd x) {
    const VectorPair s = TwoSum(hi.part[q], x);
    hi.part[q] = s.hi;
    lo.part[q] = lo.part[q] + s.lo;
  }
  void Add(std::size_t q, VectorPair x) {
    Add(q, x.hi);
    lo.part[q] = lo.part[q] + x.lo;
  }
  void StoreTo(LaneSums& sums) const {
    for (std::size_t q = 0; q < kRegisters; ++q) {
      Store(sums.hi + q * kLanes, hi.part[q]);
      Store(sums.lo + q * kLanes, lo.part[q]);
    }
  }
};

// Calls body(group, at, count) for the values in whole groups of kClosedFormLanes from
// values[at], then once for the rest (count < kClosedFormLanes) copied into zeros, so that
// every row keeps its lane and a body loads whole groups only.
template <typename Body>
inline void ForEachLaneGroup(const double* values, std::size_t n, const Body& body) {
  std::size_t at = 0;
  for (; at + kClosedFormLanes <= n; at += kClosedFormLanes) {
    body(values + at, at, kClosedFormLanes);
  }
  if (at < n) {
    double padded[kClosedFormLanes] = {};
    std::memcpy(padded, values + at, (n - at) * sizeof(double));
    body(padded, at, n - at);
  }
}

}  // namespace

void UnitEntries(const double* values, std::size_t count, double scaling, double length_hi,
                 double length_lo, bool with_low_part, double* hi, double* lo) {
  const vd factor = Splat(scaling);
  const vd length = Splat(length_hi);
  const vd length_low = Splat(length_lo);
  std::size_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    const vd v = Load(values + j) * factor;
    const vd h = v / length;
    Store(hi + j, h);
    if (with_low_part) {
      const VectorPair back = TwoProduct(h, length);
      Store(lo + j, (((v - back.hi) - back.lo) - h * length_low) / length);
    }
  }
  for (; j < count; ++j) {
    closed_form::UnitEntry(values[j], scaling, {length_hi, length_lo}, with_low_part, hi[j], lo[j]);
  }
}

void AddSquares(const double* values, const double* scaling, std::size_t count, double* hi,
                double* lo) {
  std::size_t r = 0;
  for (; r + kLanes <= count; r += kLanes) {
    const vd v = Load(values + r) * Load(scaling + r);
    const VectorPair square = TwoProduct(v, v);
    const VectorPair s = TwoSum(Load(hi + r), square.hi);
    Store(hi + r, s.hi);
    Store(lo + r, Load(lo + r) + (s.lo + square.lo));
  }
  for (; r < count; ++r) {
    const double v = values[r] * scaling[r];
    const closed_form::DoubleDouble square = TwoProduct(v, v);
    const closed_form::DoubleDouble s = TwoSum(hi[r], square.hi);
    hi[r] = s.hi;
    lo[r] = lo[r] + (s.lo + square.lo);
  }
}

void AddWeightedValues(const double* weights, const double* values, std::size_t rows,
                       std::size_t count, double* hi, double* lo) {
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    vd sum_hi = Load(hi + k);
    vd sum_lo = Load(lo + k);
    for (std::size_t r = 0; r < rows; ++r) {
      const vd x = Load(weights + r * count + k) * Load(values + r * count + k);
      const VectorPair s = TwoSum(sum_hi, x);
      sum_hi = s.hi;
      sum_lo = sum_lo + s.lo;
    }
    Store(hi + k, sum_hi);
    Store(lo + k, sum_lo);
  }
  for (; k < count; ++k) {
    for (std::size_t r = 0; r < rows; ++r) {
      closed_form::AddAccurately(hi[k], lo[k], weights[r * count + k] * values[r * count + k]);
    }
  }
}

void ScaledColumnTotals(const double* values, std::size_t n, double scaling, double* scaled,
                        LaneSums& total, LaneSums& positive) {
  LaneAccumulator all(total);
  LaneAccumulator positives(positive);
  const vd factor = Splat(scaling);
  const vd zero = Splat(0.0);
  ForEachLaneGroup(values, n, [&](const double* group, std::size_t at, std::size_t count) {
    double rest[kClosedFormLanes];  // the last group's, of which `count` are kept
    double* out = count == kClosedFormLanes ? scaled + at : rest;
    for (std::size_t q = 0; q < kRegisters; ++q) {
      const vd x = Load(group + q * kLanes) * factor;
      Store(out + q * kLanes, x);
      all.Add(q, x);
      // Zero where x <= 0 (a sum plus +0 is the sum: it is never -0).
      positives.Add(q, x > zero ? x : zero);
    }
    if (out == rest) std::memcpy(scaled + at, rest, count * sizeof(double));
  });
  all.StoreTo(total);
  positives.StoreTo(positive);
}

void GiniSimpsonPairSums(const double* scaled, std::size_t n, double total_hi, double total_lo,
                         LaneSums& sums) {
  LaneAccumulator pairs(sums);
  const vd zero = Splat(0.0);
  const vd t_hi = Splat(total_hi);
  const vd t_lo = Splat(total_lo);
  ForEachLaneGroup(scaled, n, [&](const double* group, std::size_t, std::size_t) {
    for (std::size_t q = 0; q < kRegisters; ++q) {
      const vd value = Load(group + q * kLanes);
      // A value that is not positive adds nothing: as x = 0, every term below is +0.
      const vd x = value > zero ? value : zero;
      const VectorPair others = TwoSum(t_hi, -x);
      pairs.Add(q, TwoProduct(x, others.hi));
      pairs.Add(q, x * (others.lo + t_lo));
    }
  });
  pairs.StoreTo(sums);
}

void GiniRankSums(const double* sorted, std::size_t count_all, double first_weight, double median,
                  LaneSums& sums) {
  LaneAccumulator ranks(sums);
  const vd minus_median = Splat(-median);
  ForEachLaneGroup(sorted, count_all, [&](const double* group, std::size_t at, std::size_t count) {
    // Each lane's weight, 0 past the values (whose terms are then 0 too).
    double weights[kClosedFormLanes];
    for (std::size_t l = 0; l < kClosedFormLanes; ++l) {
      weights[l] = l < count ? first_weight + 2.0 * static_cast<double>(at + l) : 0.0;
    }
    for (std::size_t q = 0; q < kRegisters; ++q) {
      const vd weight = Load(weights + q * kLanes);
      const VectorPair difference = TwoSum(Load(group + q * kLanes), minus_median);
      ranks.Add(q, TwoProduct(weight, difference.hi));
      ranks.Add(q, weight * difference.lo);
    }
  });
  ranks.StoreTo(sums);
}

}  // namespace coldiv::simd::COLDIV_SIMD_NAMESPACE
