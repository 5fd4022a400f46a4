#include "output/table_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "common/run_error.h"

namespace coldiv {
namespace {

char SeparatorOf(TableFormat format) { return format == TableFormat::kTsv ? '\t' : ','; }

// A name as a CSV or TSV field: quoted (quotes doubled) when it holds the separator, a quote
// or a line end, as pandas and R read it back.
std::string DelimitedName(std::string_view name, char separator) {
  if (name.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string_view::npos) {
    return std::string(name);
  }
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + "\"";
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      json += '\\';
      json += ch;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      json += escape;
    } else {
      json += ch;
    }
  }
  return json + "\"";
}

}  // namespace

std::string TableOutputStart(TableFormat format) {
  if (format == TableFormat::kJson) return "[";
  const char separator = SeparatorOf(format);
  std::string header = "column";
  for (const char* name : kStatisticNames) {
    header += separator;
    header += name;
  }
  return header + "\n";
}

std::string TableOutputRecord(TableFormat format, std::string_view name,
                              const StatisticsTexts& texts, bool first) {
  std::string record;
  if (format == TableFormat::kJson) {
    record = first ? "\n  {" : ",\n  {";
    record += "\"column\": " + JsonString(name);
    for (std::size_t f = 0; f < texts.fields.size(); ++f) {
      record += ", \"";
      record += kStatisticNames[f];
      record += "\": ";
      record += (texts.undefined & (1u << f)) ? "null" : texts.fields[f];
    }
    return record + "}";
  }
  const char separator = SeparatorOf(format);
  record = DelimitedName(name, separator);
  for (std::size_t f = 0; f < texts.fields.size(); ++f) {
    record += separator;
    record += (texts.undefined & (1u << f)) ? "NA" : texts.fields[f];
  }
  return record + "\n";
}

std::string TableOutputEnd(TableFormat format) {
  return format == TableFormat::kJson ? "\n]\n" : "";
}

TableOutputFile::TableOutputFile(const std::filesystem::path& path) {
  if (path == "-") return;
  path_ = path;
  // Beside the target, so that the rename stays on one file system; created with the mode
  // any new file gets (the umask applies), never following a link planted at the name.
  for (unsigned attempt = 0;; ++attempt) {
    std::filesystem::path candidate =
        path.parent_path() / ("." + path.filename().string() + ".coldiv-" +
                              std::to_string(::getpid()) + "-" + std::to_string(attempt));
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) {
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST || attempt == 100) {
      throw SystemError(errno, path.string(), "creating the output file");
    }
  }
}

TableOutputFile::~TableOutputFile() {
  if (temporary_.empty()) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

void TableOutputFile::Write(std::string_view text) {
  const std::string name = path_.empty() ? std::string("standard output") : path_.string();
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, name, "writing");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TableOutputFile::Commit() {
  if (temporary_.empty()) return;
  if (::fsync(fd_) != 0) throw SystemError(errno, path_.string(), "writing");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw SystemError(error, path_.string(), "writing");
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw SystemError(error, path_.string(), "replacing");
  }
  temporary_.clear();
}

}  // namespace coldiv
