// coldiv-cli: the run of the window's "Run" button, for scripts and big jobs.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/run_sequence.h"
#include "common/run_error.h"

namespace {

constexpr const char* kUsage =
    "Usage: coldiv-cli [--dir DIR]\n"
    "\n"
    "Reads the matrix in DIR/f3.txt and writes one line of twelve statistics per column to\n"
    "DIR/results2.txt; DIR/results.txt is re-created empty. Without --dir, DIR is the fixed\n"
    "folder (/tmp), exactly as the window's Run button does.\n"
    "\n"
    "Options:\n"
    "  --dir DIR    run in DIR instead of the fixed folder\n"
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

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder = coldiv::FixedFolder();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("coldiv-cli %s\n", COLDIV_VERSION);
      return 0;
    }
    if (arg == "--dir") {
      if (i + 1 >= argc) return UsageError("--dir needs a folder");
      folder = argv[++i];
    } else if (arg.starts_with("--dir=")) {
      folder = std::string(arg.substr(6));
    } else {
      return UsageError("unknown argument '" + std::string(arg) + "'");
    }
  }

#ifdef SIGXFSZ
  // A file-size limit must surface as a failed write (reported), not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    coldiv::RunSequence(folder);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "coldiv-cli: %s\n", error.what());
    return 1;
  }
  return 0;
}
