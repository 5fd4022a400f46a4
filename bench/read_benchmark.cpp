// Times both readers on a given file: read_benchmark FILE [THREADS] [ROUNDS]
//
// The fixed run's reader (the file as its data file) and the table reader (the file as a
// table, as coldiv-cli --input reads it) each read the file ROUNDS times (default 3) in this
// one process. The first round writes its matrix into memory the process has never touched;
// the later ones into pages the process has just handed back. Where fresh memory is slow to
// come (a virtual machine whose host backs it page by page as it is first written), the
// first round is bound by that, not by the reader: the later rounds show the reader's own
// speed, and both are printed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/data_file.h"
#include "input/table_file.h"
#include "processor_model.h"

namespace {

// User and system time of the whole process so far: the page faults' clearing counts.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Runs `read` `rounds` times; prints the first round and the best of the others.
void TimeRounds(const char* reader, std::size_t file_bytes, unsigned rounds,
                const std::function<coldiv::DataMatrix()>& read) {
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::size_t rows = 0;
  std::size_t columns = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    const double cpu_start = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const coldiv::DataMatrix matrix = read();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu_seconds.push_back(CpuSeconds() - cpu_start);
    rows = matrix.rows;
    columns = matrix.columns;
  }
  const double mb = static_cast<double>(file_bytes) / 1e6;
  std::printf("%-16s %zu x %zu (%.0f MB): fresh memory %.3f s (%.0f MB/s, %.2f s CPU)", reader,
              rows, columns, mb, seconds[0], mb / seconds[0], cpu_seconds[0]);
  if (rounds > 1) {
    const auto best = std::min_element(seconds.begin() + 1, seconds.end());
    std::printf("; memory handed back %.3f s (%.0f MB/s, %.2f s CPU)", *best, mb / *best,
                cpu_seconds[static_cast<std::size_t>(best - seconds.begin())]);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_benchmark FILE [THREADS] [ROUNDS]\n");
    return 2;
  }
  try {
    const char* path = argv[1];
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    const unsigned rounds = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 3;
    std::printf("processor: %s; the readers parse with SSE2 on every processor; threads: %s\n",
                coldiv::bench::ProcessorModel().c_str(), threads == 0 ? "all" : argv[2]);
    const auto file_bytes = static_cast<std::size_t>(std::filesystem::file_size(path));
    TimeRounds("fixed run reader", file_bytes, rounds, [&] {
      const std::size_t columns = coldiv::CountColumns(path);
      coldiv::DataFileReader file(path);
      coldiv::ReadOptions options;
      options.threads = threads;
      return coldiv::ReadDataMatrix(file, columns, options);
    });
    TimeRounds("table reader", file_bytes, rounds, [&] {
      const std::unique_ptr<std::FILE, FileCloser> input(std::fopen(path, "rb"));
      if (!input) throw std::runtime_error(std::string("cannot open ") + path);
      coldiv::TableOptions options;
      options.threads = threads;
      options.size_hint = file_bytes;
      return coldiv::ReadTable(input.get(), path, options).matrix;
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
