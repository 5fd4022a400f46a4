// The weightings of the rows that columns' pair results need, two to a pair as the closed
// form's kernels take a column's weighted and plain sides: the column route and the row route
// lay them out alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/closed_form/closed_form_columns.h"

namespace coldiv::closed_form {

/// One weighting of the rows: a column's shares (its positive values, scaled as the column's
/// sums are), its presence (1 where its value is positive), the presence of every row (which
/// all columns positive in every row share, so that its centre and distances are computed
/// once for all of them), or none (filling a pair).
struct Weighting {
  enum class Kind : std::uint8_t { kNone, kShares, kPresence, kEveryRow };
  Kind kind = Kind::kNone;
  std::size_t column = 0;  // kShares, kPresence
  double scaling = 1;      // the column's (kShares)
};

/// Weightings two to a pair, pair p's sides at 2p and 2p + 1: first, in column order, each
/// column with rows of zeros or below, its shares and its presence as one pair (own_pairs of
/// them); then the columns positive in every row, their shares two at a time, and the one
/// presence weighting they share. Each weighting's sums are computed alike whichever side or
/// pair it takes, so the pairing changes no bit.
struct WeightingPairs {
  std::vector<Weighting> sides;
  // Where column c's shares and presence are among the sides (c from the first column laid
  // out; 0 for a column left out).
  std::vector<std::size_t> shares_at;
  std::vector<std::size_t> presence_at;
  std::size_t own_pairs = 0;

  std::size_t pairs() const { return sides.size() / 2; }
};

/// The weightings of the columns c in [begin, end) for which wanted(c) holds, `rows` rows.
template <typename Wanted>
WeightingPairs PairWeightings(std::span<const ColumnSums> columns, std::size_t begin,
                              std::size_t end, std::size_t rows, const Wanted& wanted) {
  WeightingPairs out;
  out.shares_at.assign(end - begin, 0);
  out.presence_at.assign(end - begin, 0);
  std::vector<std::size_t> everywhere;
  for (std::size_t c = begin; c < end; ++c) {
    if (!wanted(c)) continue;
    const ColumnSums& column = columns[c];
    if (static_cast<std::size_t>(column.stats.PositiveCount) == rows) {
      everywhere.push_back(c);
      continue;
    }
    out.shares_at[c - begin] = out.sides.size();
    out.sides.push_back({Weighting::Kind::kShares, c, column.scaling});
    out.presence_at[c - begin] = out.sides.size();
    out.sides.push_back({Weighting::Kind::kPresence, c, 1});
  }
  out.own_pairs = out.pairs();
  if (everywhere.empty()) return out;
  const std::size_t every_row_at = out.sides.size() + everywhere.size();
  for (const std::size_t c : everywhere) {
    out.shares_at[c - begin] = out.sides.size();
    out.presence_at[c - begin] = every_row_at;
    out.sides.push_back({Weighting::Kind::kShares, c, columns[c].scaling});
  }
  out.sides.push_back({Weighting::Kind::kEveryRow, 0, 1});
  if (out.sides.size() % 2 != 0) out.sides.push_back(Weighting{});
  return out;
}

}  // namespace coldiv::closed_form
