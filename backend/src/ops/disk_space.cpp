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

std::string_view trimmed_right(std::string_view text) {
  const std::size_t end = text.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// A line of df's output: its source and mount point as one text (the source
// padded on the right, a blank, the mount point), and its two figures.
struct Row {
  std::string_view names;
  std::uint64_t available = 0;
  std::uint64_t size = 0;
};

std::optional<Row> parse_row(std::string_view line) {
  const std::optional<std::uint64_t> size = whole_number(take_last_field(line));
  const std::optional<std::uint64_t> available = whole_number(take_last_field(line));
  if (!size || !available || *available > *size) return std::nullopt;
  return Row{trimmed_right(line), *available, *size};
}

// Whether the mount point of `names` may start at `at`: a "/" after a blank,
// with something before the blanks for the source.
bool starts_mount_point(std::string_view names, std::size_t at) {
  return at < names.size() && names[at] == '/' && kBlanks.find(names[at - 1]) != std::string_view::npos &&
         !trimmed_right(names.substr(0, at)).empty();
}

// Where the mount point starts on both rows: the first place where it may on
// each. None when there is no such place.
std::optional<std::size_t> mount_point_column(const Row& first, const Row& second) {
  for (std::size_t at = 1; at < first.names.size(); ++at) {
    if (starts_mount_point(first.names, at) && starts_mount_point(second.names, at)) return at;
  }
  return std::nullopt;
}

FileSystemSpace file_system(const Row& row, std::size_t column) {
  return FileSystemSpace{std::string(trimmed_right(row.names.substr(0, column))),
                         std::string(row.names.substr(column)), row.available, row.size};
}

// One file system: the same source (a folder of it bound elsewhere, as at
// /boot) or the same mount point (one path below the other's).
bool same_file_system(const FileSystemSpace& one, const FileSystemSpace& other) {
  return one.source == other.source || one.target == other.target;
}

// The same source mounted at the same place: what two readings of df must
// both say of a file system to be compared.
bool same_mount(const FileSystemSpace& one, const FileSystemSpace& other) {
  return one.source == other.source && one.target == other.target;
}

std::uint64_t total_available(const DiskSpace& space) {
  return space.backups.available + (space.boot ? space.boot->available : 0);
}

}  // namespace

std::vector<std::string> disk_space_args() {
  return {"--block-size=1", "--output=source,target,avail,size", "/osroot", "/boot"};
}

std::optional<DiskSpace> parse_disk_space(std::string_view df_output) {
  const std::vector<std::string> lines = output_lines(df_output);
  if (lines.size() != 3) return std::nullopt;
  const std::optional<Row> backups = parse_row(lines[1]);
  const std::optional<Row> boot = parse_row(lines[2]);
  if (!backups || !boot) return std::nullopt;
  const std::optional<std::size_t> column = mount_point_column(*backups, *boot);
  if (!column) return std::nullopt;
  DiskSpace space{file_system(*backups, *column), file_system(*boot, *column)};
  // One file system counts once, however many places it is mounted at.
  if (same_file_system(*space.boot, space.backups)) space.boot.reset();
  return space;
}

std::optional<DiskSpace> read_disk_space() {
  const ToolRun run = run_tool("df", disk_space_args());
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr || !finished->success()) return std::nullopt;
  return parse_disk_space(output_text(finished->standard_output));
}

std::optional<std::uint64_t> space_freed(const DiskSpace& before, const DiskSpace& after) {
  const bool same_boot =
      before.boot && after.boot ? same_mount(*before.boot, *after.boot) : !before.boot && !after.boot;
  if (!same_mount(before.backups, after.backups) || !same_boot) return std::nullopt;
  const std::uint64_t was = total_available(before);
  const std::uint64_t is = total_available(after);
  return is > was ? is - was : 0;
}

}  // namespace ravlin
