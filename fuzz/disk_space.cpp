// What df printed, as read for the free space: an answer only when every
// figure in it is one that a file system can have.

#include <cstdint>
#include <string>
#include <string_view>

#include "ops/disk_space.hpp"
#include "ops/output_text.hpp"
#include "property.hpp"

using ravlin::fuzz::require;

namespace {

// The text must be the very one that was parsed, as source and mount point are searched for in it.
void check(const ravlin::FileSystemSpace& fs, std::string_view text) {
  // Needed beside the search below, which would find an empty source in any text.
  require(!fs.source.empty(), "a file system has a source");
  require(fs.target.starts_with('/'), "a mount point is an absolute path");
  require(!fs.source.ends_with(' ') && !fs.source.ends_with('\t'), "a source ends before its padding");
  require(text.find(fs.source) != std::string_view::npos, "the source is one that df printed");
  require(fs.available <= fs.size, "no more is available than the whole size");
  // The bound itself, 2^63 bytes, is still accepted; with the check above it limits the available
  // space too.
  require(fs.size <= (std::uint64_t{1} << 63), "no size beyond 8 EiB");
  require(text.find(fs.target) != std::string_view::npos, "the mount point is one that df printed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decoded first, and the decoded text is what check searches: a name with ill-formed bytes holds
  // U+FFFD and would not be found in the raw input.
  const std::string text = ravlin::output_text(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::optional<ravlin::DiskSpace> space = ravlin::parse_disk_space(text);
  if (!space) return 0;
  check(space->backups, text);
  if (space->boot) {
    check(*space->boot, text);
    require(space->boot->target != space->backups.target, "a file system listed twice counts once");
    require(space->boot->source != space->backups.source, "a file system mounted twice counts once");
    const std::optional<std::uint64_t> freed = ravlin::space_freed(*space, *space);
    // An empty optional fails here as well: equal readings must give a zero, not no answer.
    require(freed == 0u, "nothing is freed between two equal readings");
  }
  return 0;
}
