#pragma once
// The gate's measuring step (gate_protocol.hpp): it reads, as root, what the
// sums of the space each backup frees need, and writes nothing but its
// output.

#include <optional>
#include <string>

namespace ravlin::gate {

// Writes the lines of the measuring step to `out`; why not, when a folder
// could not be read whole (its lines so far may have gone out).
std::optional<std::string> measure_snapshots(int out);

}  // namespace ravlin::gate
