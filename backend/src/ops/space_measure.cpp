/*
 * Runs the gate's measuring step through pkexec and turns the text it prints into backup names,
 * devices and a SpaceFreed. measure_space hands the run's standard output to read_space_measure,
 * which takes it line by line and cuts each line into fields. The parse is all or nothing: one
 * malformed line gives no result, so no figure comes from part of a walk.
 */
#include "ops/space_measure.hpp"

#include <charconv>

#include "gate/gate_protocol.hpp"
#include "ops/step_outcome.hpp"
#include "ops/tool_run.hpp"

namespace ravlin {

namespace {

// The next field of `line`, taken off it.
std::string_view field(std::string_view& line) {
  const std::size_t end = line.find(' ');
  const std::string_view taken = line.substr(0, end);
  // With no space left the whole line is taken and nothing remains, so a missing field reads as
  // empty, which number refuses.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return taken;
}

// The whole text must be digits that fit 64 bits: "12x" stops at the x and is refused.
bool number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<SpaceMeasure> read_space_measure(std::string_view output) {
  SpaceMeasure measure;
  std::vector<WalkedEntry> entries;
  bool disk_seen = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // A last line without its newline may have been cut short, so it is refused.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    const std::string_view kind = field(line);
    if (kind == "E") {
      std::uint64_t index = 0;
      WalkedEntry entry;
      const bool indexed = number(field(line), index);
      const std::string_view where = field(line);
      const std::string_view type = field(line);
      // The order of these tests is the order of the fields. The index must belong to an F line
      // already read, and blocks takes the rest of the line, so an extra field fails.
      if (!indexed || index >= measure.names.size() || (where != "o" && where != "b") ||
          (type != "d" && type != "f") || !number(field(line), entry.device) || !number(field(line), entry.inode) ||
          !number(field(line), entry.links) || !number(line, entry.blocks)) {
        return std::nullopt;
      }
      entry.backup = static_cast<std::uint32_t>(index);
      entry.folder = type == "d";
      entry.boot = where == "b";
      entries.push_back(entry);
    } else if (kind == "F") {
      std::uint64_t index = 0;
      // Indexes count up from 0: after two names only "F 2 NAME" passes. The name is the rest of
      // the line, spaces included.
      if (!number(field(line), index) || index != measure.names.size() || line.empty()) return std::nullopt;
      measure.names.emplace_back(line);
    } else if (kind == "R") {
      const std::string_view where = field(line);
      std::uint64_t device = 0;
      if (!number(line, device)) return std::nullopt;
      if (where == "o") {
        measure.disk = device;
        disk_seen = true;
      } else if (where == "b") {
        measure.boot = device;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  // Empty output ends here too; a missing "R b" line is accepted.
  if (!disk_seen) return std::nullopt;
  measure.sums = SpaceFreed(std::move(entries), measure.names.size());
  return measure;
}

std::variant<SpaceMeasure, std::string> measure_space(const std::filesystem::path& gate) {
  const ToolRun run = run_tool("pkexec", {gate.string(), std::string(kMeasureStep)});
  if (!step_succeeded(run)) return step_failure(run);
  std::optional<SpaceMeasure> measure = read_space_measure(std::get<Finished>(run).standard_output);
  if (!measure) return std::string("the step's output could not be read");
  return std::move(*measure);
}

}  // namespace ravlin
