// Paths as UTF-8 text, the same on every system: Windows paths are wide, and their narrow
// form in the system's code page can neither hold every name nor be shown as UTF-8.
#pragma once

#include <filesystem>
#include <string>

namespace coldiv {

/// The path as UTF-8, for messages.
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

/// The path named by UTF-8 text (a command-line argument, a Python string).
inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace coldiv
