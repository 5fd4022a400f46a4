// The system calls behind the result files, one source per system (result_files_posix.cpp,
// result_files_win32.cpp); result_files.cpp puts them in the order that keeps the guarantees.
#pragma once

#include <filesystem>
#include <initializer_list>

#include "output/result_files.h"

namespace coldiv::result_file_calls {

/// Raises unless each path is absent, or a file or link this process may delete now (see
/// PrepareResultFiles); deletes nothing.
void RequireDeletable(std::initializer_list<std::filesystem::path> paths,
                      const std::filesystem::path& data_path);

/// Deletes the file or link at `path`, if there is one.
void DeleteIfPresent(const std::filesystem::path& path);

/// Creates the file new at `path` (never following or reusing what stands there) and
/// returns it open for appending.
ResultFile CreateForAppending(const std::filesystem::path& path);

}  // namespace coldiv::result_file_calls
