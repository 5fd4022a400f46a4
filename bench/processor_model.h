// The processor's model as the system names it, for the benchmarks' first line: a speed figure
// holds for the processor it was measured on.
#pragma once

#include <fstream>
#include <string>

namespace coldiv::bench {

/// The "model name" of /proc/cpuinfo; "unknown" where there is none.
inline std::string ProcessorModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace coldiv::bench
