// The statistics of a table's columns as CSV, TSV or JSON, one record per column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "output/statistics_record.h"

namespace coldiv {

enum class TableFormat { kCsv, kTsv, kJson };

/// The text before the first record: the header line of CSV and TSV ("column" and the
/// twelve names), the opening bracket of JSON. Lines end with LF.
std::string TableOutputStart(TableFormat format);

/// One column's record, named `name`; an undefined statistic is written as NA (null in
/// JSON), every other exactly as the results line writes it. `first` says whether it is the
/// first record (JSON separates records by commas). Names are quoted as each format needs.
std::string TableOutputRecord(TableFormat format, std::string_view name,
                              const StatisticsTexts& texts, bool first);

/// The text after the last record: nothing for CSV and TSV, the closing bracket of JSON.
std::string TableOutputEnd(TableFormat format);

/// Where the table output goes: standard output, or a file that is replaced only once the
/// output is complete, so that a failed run leaves an earlier file as it was and never a
/// half table that looks whole. What stands at the path is checked before anything is
/// written: a folder is refused, and so is a read-only file; a FIFO, a device or anything
/// else that is not a regular file is written to straight (it cannot be replaced: /dev/full
/// then gives "disk full"); a symbolic link is followed, so that its target is replaced and
/// the link stays; an existing file keeps its permissions; a file with other hard links is
/// rewritten in place once the output is complete, so that every name shows the table.
class TableOutputFile {
 public:
  /// Standard output when `path` is "-"; otherwise a new file beside `path` that Commit
  /// puts in its place. Raises the system's error when that file cannot be created.
  explicit TableOutputFile(const std::filesystem::path& path);
  ~TableOutputFile();
  TableOutputFile(const TableOutputFile&) = delete;
  TableOutputFile& operator=(const TableOutputFile&) = delete;

  /// Writes `text` whole; raises "disk full" or another system error.
  void Write(std::string_view text);
  /// Flushes the file to the disk and puts it in place of `path`.
  void Commit();

 private:
  std::intptr_t handle_ = 1;         // standard output, a descriptor or a Windows HANDLE
  std::filesystem::path path_;       // empty for standard output
  std::filesystem::path target_;     // the file replaced: path_, or where its links lead
  std::filesystem::path temporary_;  // the file being written until Commit
  bool in_place_ = false;            // Commit copies the output into target_ (hard links)
  bool direct_ = false;              // a FIFO or a device, written to straight
  bool unnamed_ = false;             // the file being written has no name until Commit
};

}  // namespace coldiv
