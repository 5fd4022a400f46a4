// The data file's line and field rules, written once for every reader of it (the run's
// parser, the column count, --check): fields end at a comma, lines at a CR or a CR LF, and
// a UTF-8 byte-order mark before the first line belongs to no field. A lone line feed (LF)
// is a character of its field, which the leading-number rule removes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace coldiv {

inline constexpr char kFieldSeparator = ',';
inline constexpr char kLineEnd = '\r';
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

/// The length of the byte-order mark at the start of the file's text (0 or 3).
inline std::size_t ByteOrderMarkLength(std::string_view start) {
  return start.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
}

/// The first comma or CR in [p, end), or end; sets `passed_line_feed` when an LF comes
/// before it.
inline const char* FindFieldEnd(const char* p, const char* end, bool& passed_line_feed) {
  for (; p < end; ++p) {
    const char ch = *p;
    if (ch == kFieldSeparator || ch == kLineEnd) return p;
    if (ch == '\n') passed_line_feed = true;
  }
  return end;
}

/// Just past the line end whose CR is at `cr`: past the LF after it too, when that LF comes
/// before `end` (otherwise it may begin the next block, and belongs to this line end).
inline const char* PastLineEnd(const char* cr, const char* end) {
  const char* past = cr + 1;
  return past < end && *past == '\n' ? past + 1 : past;
}

/// The first line end (CR) in [p, end), or nullptr.
inline const char* FindLineEnd(const char* p, const char* end) {
  return p < end
             ? static_cast<const char*>(std::memchr(p, kLineEnd, static_cast<std::size_t>(end - p)))
             : nullptr;
}

/// Just past the last line end in [begin, end), or begin when there is none: the end of
/// the block's whole lines.
inline const char* PastLastLineEnd(const char* begin, const char* end) {
  const char* cut = end;
  while (cut > begin && cut[-1] != kLineEnd) --cut;
  return cut > begin ? PastLineEnd(cut - 1, end) : begin;
}

/// The line ends (CRs) in [begin, end).
inline std::size_t CountLineEnds(const char* begin, const char* end) {
  std::size_t count = 0;
  for (const char* p = FindLineEnd(begin, end); p != nullptr; p = FindLineEnd(p + 1, end)) {
    ++count;
  }
  return count;
}

}  // namespace coldiv
