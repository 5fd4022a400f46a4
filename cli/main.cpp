// coldiv-cli: the run of the window's "Run" button, for scripts and big jobs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "analysis/simd_kernels.h"
#include "app/run_sequence.h"

namespace {

constexpr const char* kUsage =
    "Usage: coldiv-cli [--dir DIR] [--threads N] [--quiet]\n"
    "\n"
    "Reads the matrix in DIR/f3.txt and writes one line of twelve statistics per column to\n"
    "DIR/results2.txt; DIR/results.txt is re-created empty. Without --dir, DIR is the fixed\n"
    "folder (/tmp), exactly as the window's Run button does.\n"
    "\n"
    "Options:\n"
    "  --dir DIR    run in DIR instead of the fixed folder\n"
    "  --threads N  use N threads (default: all cores); results do not depend on N\n"
    "  --quiet      no progress display (it shows only on a terminal, after a second)\n"
    "  --help       show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit status: 0 on success; 1 when the run fails (one line on stderr names the error's\n"
    "kind and where it struck; lines of columns finished before it stay in results2.txt);\n"
    "2 for a usage error.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "coldiv-cli: %s\nTry 'coldiv-cli --help'.\n", message.c_str());
  return 2;
}

// Standard output text, with exit status 1 when it cannot be written (a closed pipe).
int PrintAndExit(const char* text) {
  const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

// A descriptor 0, 1 or 2 that the caller left closed would be handed to the next file this
// program opens (a result file), and error text written to it: point it at /dev/null.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);  // the lowest free one is fd itself
  }
}

// One status line on the terminal, rewritten in place; silent during the first second so
// that quick runs print nothing.
class ProgressDisplay {
 public:
  void Update(const coldiv::RunProgress& progress) {
    const auto now = Clock::now();
    if (progress.stage == coldiv::RunProgress::Stage::kAnalysing &&
        analysis_start_ == Clock::time_point{}) {
      analysis_start_ = now;  // the first strip's end: the estimate runs from here
      analysis_fraction_start_ = progress.fraction;
    }
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    char line[160];
    if (progress.stage == coldiv::RunProgress::Stage::kReading) {
      const double percent = 100.0 * progress.fraction;
      std::snprintf(line, sizeof line, "reading: %zu rows (%.0f%%)", progress.rows, percent);
    } else {
      const double elapsed = std::chrono::duration<double>(now - analysis_start_).count();
      const double done = progress.fraction - analysis_fraction_start_;
      const double left = done > 0 ? elapsed / done * (1 - progress.fraction) : 0.0;
      std::snprintf(line, sizeof line, "analysing %zu rows: strip %zu of %zu, about %.0f s left",
                    progress.rows, progress.done, progress.total, left);
    }
    std::fprintf(stderr, "\r\033[Kcoldiv-cli: %s", line);
    shown_ = true;
  }
  void Clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
  Clock::time_point analysis_start_{};
  double analysis_fraction_start_ = 0;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // A closed pipe on stdout or stderr makes a write fail (reported by the exit status)
  // instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path folder = coldiv::FixedFolder();
  coldiv::RunOptions options;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return PrintAndExit(kUsage);
    if (arg == "--version") {
      const std::string text = std::string("coldiv-cli " COLDIV_VERSION " (vector kernel: ") +
                               coldiv::simd::KernelName() + ")\n";
      return PrintAndExit(text.c_str());
    }
    if (arg == "--quiet" || arg == "-q") {
      quiet = true;
    } else if (arg == "--dir" || arg == "--threads") {
      if (i + 1 >= argc) return UsageError(std::string(arg) + " needs a value");
      std::string_view value = argv[++i];
      if (arg == "--dir") {
        if (value.empty()) return UsageError("--dir needs a folder (use --dir . for this one)");
        folder = std::string(value);
      } else {
        unsigned threads = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
        if (error != std::errc() || end != value.data() + value.size() || threads == 0 ||
            threads > 1024) {
          return UsageError("--threads needs a number from 1 to 1024");
        }
        options.threads = threads;
      }
    } else {
      return UsageError("unknown argument '" + std::string(arg) + "'");
    }
  }

#ifdef SIGXFSZ
  // A file-size limit must surface as a failed write (reported), not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  ProgressDisplay display;
  if (!quiet && ::isatty(STDERR_FILENO)) {
    options.progress = [&](const coldiv::RunProgress& progress) { display.Update(progress); };
  }
  try {
    coldiv::RunSequence(folder, options);
  } catch (const std::exception& error) {
    display.Clear();
    std::fprintf(stderr, "coldiv-cli: %s\n", error.what());
    return 1;
  }
  display.Clear();
  return 0;
}
