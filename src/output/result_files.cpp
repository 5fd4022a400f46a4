#include "output/result_files.h"

#include "common/run_error.h"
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

void ResultLines::Add(std::string_view line) {
  block_.append(line);
  line_ends_.push_back(block_.size());
  if (block_.size() >= kBlockBytes ||
      std::chrono::steady_clock::now() - last_flush_ >= std::chrono::milliseconds(500)) {
    Flush();
  }
}

void ResultLines::Flush() {
  last_flush_ = std::chrono::steady_clock::now();
  if (block_.empty()) return;
  // The block is cleared however the appends end (its room kept for the next block), so a
  // line that raised is not offered again.
  struct Cleared {
    ResultLines& lines;
    ~Cleared() {
      lines.block_.clear();
      lines.line_ends_.clear();
    }
  } cleared{*this};
  try {
    file_.Append(block_);  // whole or not at all
  } catch (const RunError&) {
    std::size_t start = 0;
    for (const std::size_t end : line_ends_) {
      file_.Append(std::string_view(block_).substr(start, end - start));
      start = end;
    }
  }
}

}  // namespace coldiv
