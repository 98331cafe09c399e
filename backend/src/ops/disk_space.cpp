#include "ops/disk_space.hpp"

#include <charconv>

#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"

namespace ravlin {

namespace {

constexpr std::string_view kBlanks = " \t";

// The last blank-separated field of `line`, taken off it.
std::string_view take_last_field(std::string_view& line) {
  const std::size_t end = line.find_last_not_of(kBlanks);
  if (end == std::string_view::npos) return {};
  const std::size_t blank = line.find_last_of(kBlanks, end);
  const std::size_t start = blank == std::string_view::npos ? 0 : blank + 1;
  const std::string_view field = line.substr(start, end + 1 - start);
  line = line.substr(0, start);
  return field;
}

// No file system holds more bytes than this (8 EiB), so that two of them
// add up without overflow.
constexpr std::uint64_t kLargestSize = std::uint64_t{1} << 63;

// Plain decimal digits only: no sign, no unit, nothing after them.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kLargestSize) return std::nullopt;
  return value;
}

std::optional<FileSystemSpace> parse_row(std::string_view line) {
  const std::optional<std::uint64_t> size = whole_number(take_last_field(line));
  const std::optional<std::uint64_t> available = whole_number(take_last_field(line));
  const std::size_t end = line.find_last_not_of(kBlanks);
  if (!size || !available || *available > *size || end == std::string_view::npos) return std::nullopt;
  // df starts the mount point at the line's start and pads it on the right.
  return FileSystemSpace{std::string(line.substr(0, end + 1)), *available, *size};
}

std::uint64_t total_available(const DiskSpace& space) {
  return space.backups.available + (space.boot ? space.boot->available : 0);
}

}  // namespace

std::vector<std::string> disk_space_args() {
  return {"--block-size=1", "--output=target,avail,size", "/osroot", "/boot"};
}

std::optional<DiskSpace> parse_disk_space(std::string_view df_output) {
  const std::vector<std::string> lines = output_lines(df_output);
  if (lines.size() != 3) return std::nullopt;
  std::optional<FileSystemSpace> backups = parse_row(lines[1]);
  std::optional<FileSystemSpace> boot = parse_row(lines[2]);
  if (!backups || !boot) return std::nullopt;
  DiskSpace space{std::move(*backups), std::nullopt};
  // One file system listed twice counts once.
  if (boot->target != space.backups.target) space.boot = std::move(*boot);
  return space;
}

std::optional<DiskSpace> read_disk_space() {
  const ToolRun run = run_tool("df", disk_space_args());
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr || !finished->success()) return std::nullopt;
  return parse_disk_space(output_text(finished->standard_output));
}

std::optional<std::uint64_t> space_freed(const DiskSpace& before, const DiskSpace& after) {
  const auto target = [](const std::optional<FileSystemSpace>& boot) {
    return boot ? std::optional<std::string>(boot->target) : std::nullopt;
  };
  if (before.backups.target != after.backups.target || target(before.boot) != target(after.boot)) {
    return std::nullopt;
  }
  const std::uint64_t was = total_available(before);
  const std::uint64_t is = total_available(after);
  return is > was ? is - was : 0;
}

}  // namespace ravlin
