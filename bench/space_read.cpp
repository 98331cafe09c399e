// Reads a file of the gate's measuring step as the program does, and prints
// how long that took, the peak memory of the process (VmHWM) and what one
// backup's and a selection's sums are.
//   build/bench/ravlin_space_read FILE

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "high_water.hpp"
#include "ops/space_measure.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string output = text.str();
  const long before = high_water_kib();
  const auto start = std::chrono::steady_clock::now();
  const std::optional<ravlin::SpaceMeasure> measure = ravlin::read_space_measure(output);
  const auto read = std::chrono::steady_clock::now();
  if (!measure) {
    std::cerr << "not the measuring step's output\n";
    return 1;
  }
  std::vector<std::uint32_t> all;
  for (std::uint32_t backup = 0; backup < measure->names.size(); ++backup) all.push_back(backup);
  const ravlin::FreedBytes freed = measure->sums.freed(all);
  const auto summed = std::chrono::steady_clock::now();
  const auto ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
  std::cout << "read:  " << ms(read - start) << " ms for " << output.size() / 1024 << " KiB, " << measure->sums.groups()
            << " groups\n"
            << "peak:  " << (high_water_kib() - before) / 1024.0 << " MiB above the output's own, "
            << high_water_kib() / 1024.0 << " MiB in all\n"
            << "sum of all: " << ms(summed - read) * 1000 << " us:";
  for (const auto& [device, bytes] : freed) std::cout << " device " << device << ": " << bytes << " bytes";
  std::cout << "\n";
}
