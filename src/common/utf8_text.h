// Names as valid UTF-8, so that every output format can hold them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace coldiv {

/// `text` with every byte that is not part of a well-formed UTF-8 sequence, and every NUL,
/// replaced by U+FFFD; nothing when `text` is valid as it is (the common case costs no copy).
/// A Windows-1252 header ("Gr\xF6\xDFe") becomes "Gr\uFFFD\uFFFDe": JSON stays valid, and a
/// NUL no longer cuts a name short where the reader of a CSV file stops at it.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view text);

}  // namespace coldiv
