#pragma once
// The process's peak resident memory so far (VmHWM), in KiB; -1 when
// /proc does not tell.

#include <fstream>
#include <string>

inline long high_water_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
