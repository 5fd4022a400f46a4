// Names as valid UTF-8, so that every output format can hold them.
#pragma once

#include <string>
#include <string_view>

namespace coldiv {

/// `text` with every byte that is not part of a well-formed UTF-8 sequence, and every NUL,
/// replaced by U+FFFD; `changed` says whether anything was. A Windows-1252 header ("Gr\xF6\xDFe")
/// becomes "Gr\uFFFD\uFFFDe": JSON stays valid, and a NUL no longer cuts a name short where
/// the reader of a CSV file stops at it.
std::string ValidUtf8(std::string_view text, bool& changed);

}  // namespace coldiv
