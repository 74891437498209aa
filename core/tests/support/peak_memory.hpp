// The peak resident memory of this process, to show what one step adds to it: the reset starts the
// peak (VmHWM) over from what is resident now (false where the system does not allow it); the
// field is one of /proc/self/status, in bytes. Header-only, so benchmarks use it too.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace corvale::testing {

inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

inline std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace corvale::testing
