// The backup name check: an accepted name's snapshot folder lies directly
// below the snapshot root, spelt one way only, and no accepted name could be
// read as an option.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup_name.hpp"
#include "property.hpp"

using ravlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (!ravlin::is_backup_name(name)) return 0;

  require(!name.starts_with('-'), "no accepted name starts with \"-\"");
  const std::string root = "/osroot/snapshot/";
  const std::string folder = root + name;
  const std::string normal = std::filesystem::path(folder).lexically_normal().string();
  require(normal.starts_with(root) && normal.size() > root.size(),
          "the snapshot folder lies strictly below the snapshot root");
  require(normal == folder, "the snapshot folder is spelt one way only");
  require(std::filesystem::path(folder).parent_path() == "/osroot/snapshot",
          "the snapshot folder lies directly below the snapshot root");
  return 0;
}
