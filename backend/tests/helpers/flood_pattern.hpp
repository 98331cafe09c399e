#pragma once
// The bytes that testprog's flood modes write, so that a test can check that
// every byte arrived, in order.

#include <cstddef>
#include <string>

namespace ravlin::testing {

inline constexpr std::size_t flood_chunk = 64 * 1024;
inline constexpr std::size_t big_flood = 64 * 1024 * 1024;    // flood-stderr-then-stdout, stderr
inline constexpr std::size_t small_flood = 1024 * 1024;        // flood-stderr-then-stdout, stdout
inline constexpr std::size_t interleaved_flood = 16 * 1024 * 1024;  // flood-both, each output

// Byte `index` of a flood; `seed` tells the two outputs apart. 251 is prime,
// so a lost or repeated chunk shifts the pattern.
inline char flood_byte(std::size_t index, unsigned seed) {
  return static_cast<char>((index * 31 + seed) % 251);
}

inline std::string flood(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = flood_byte(i, seed);
  return bytes;
}

inline constexpr unsigned stdout_seed = 1;
inline constexpr unsigned stderr_seed = 2;

}  // namespace ravlin::testing
