// UTF-8, the program's text, and UTF-16, the text of the Win32 calls.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <string_view>

namespace coldiv {

inline std::string Utf8FromWide(std::wstring_view wide) {
  const int size = static_cast<int>(wide.size());
  // With no output buffer the call only returns the size needed. The length is passed explicitly,
  // so the view needs no terminator and none is counted.
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  // A result of 0, from empty input or a failed conversion, gives an empty string.
  std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

inline std::wstring WideFromUtf8(std::string_view utf8) {
  const int size = static_cast<int>(utf8.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  // Sized in UTF-16 units, not characters: one outside the basic plane takes two.
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

}  // namespace coldiv
#endif
