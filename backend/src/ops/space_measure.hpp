#pragma once
// The gate's measuring step, run and read: what the sums of the space each
// backup frees (space_freed.hpp) are made of.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ops/space_freed.hpp"

namespace ravlin {

struct SpaceMeasure {
  // The backups' names, by the index the step gave each.
  std::vector<std::string> names;
  // The devices of /osroot/snapshot and, when there is one, /boot/snapshot.
  std::uint64_t disk = 0;
  std::optional<std::uint64_t> boot;
  SpaceFreed sums{{}, 0};
};

// The measuring step's output (gate_protocol.hpp), read; none when a line is
// not one of its, or an entry names an index that no folder line gave.
std::optional<SpaceMeasure> read_space_measure(std::string_view output);

// Runs the measuring step through pkexec and reads it: what it measured, or
// why not, in step_failure's words ("the step's output could not be read"
// when it said something else).
std::variant<SpaceMeasure, std::string> measure_space(const std::filesystem::path& gate);

}  // namespace ravlin
