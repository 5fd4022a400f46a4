// Times reading a data file into the matrix: read_benchmark FILE [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "input/data_file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_benchmark FILE [THREADS]\n");
    return 2;
  }
  try {
    coldiv::ReadOptions options;
    if (argc > 2) options.threads = static_cast<unsigned>(std::atoi(argv[2]));
    const auto start = std::chrono::steady_clock::now();
    const std::size_t columns = coldiv::CountColumns(argv[1]);
    coldiv::DataFileReader file(argv[1]);
    coldiv::DataMatrix matrix = coldiv::ReadDataMatrix(file, columns, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("read %zu x %zu (%.0f MB) in %.2f s: %.0f MB/s\n", matrix.rows, matrix.columns,
                static_cast<double>(file.file_size()) / 1e6, seconds,
                static_cast<double>(file.file_size()) / 1e6 / seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
