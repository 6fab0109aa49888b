#pragma once
// What this process holds at one moment, as the kernel counts it: for the benchmarks that show
// what waiting work costs.

#include <filesystem>
#include <fstream>
#include <string>

namespace orlavie::bench {

struct Level {
  long threads = 0;
  long descriptors = 0;
  double rss_mib = 0;
};

inline Level level() {
  Level out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) out.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) out.rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++out.descriptors;
  }
  return out;
}

}  // namespace orlavie::bench
