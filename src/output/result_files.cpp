#include "output/result_files.h"

#include "output/result_files_calls.h"

namespace coldiv {

using namespace result_file_calls;

ResultFile PrepareResultFiles(const std::filesystem::path& results_path,
                              const std::filesystem::path& companion_path,
                              const std::filesystem::path& data_path) {
  // Both are checked before either is deleted, so that a refused run deletes nothing.
  RequireDeletable({companion_path, results_path}, data_path);
  DeleteIfPresent(companion_path);
  DeleteIfPresent(results_path);
  return CreateForAppending(results_path);
}

ResultFile OpenCompanionFile(const std::filesystem::path& companion_path) {
  return CreateForAppending(companion_path);
}

void CloseResultFiles(ResultFile& results) { results.Close(); }

}  // namespace coldiv
