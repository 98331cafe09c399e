// The record of the program's deletions, as read back from the data folder:
// a name from it is handed to rm -rf, so every name read is a backup name,
// and what is read writes back to the same runs.

#include <cstdint>
#include <string>
#include <string_view>

#include "ops/backups.hpp"
#include "ops/removal_record.hpp"
#include "property.hpp"

using ravlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto runs = ravlin::read_record(text);
  if (!runs) return 0;
  for (const ravlin::RecordedRun& run : *runs) {
    for (const std::string& name : run.names) require(ravlin::is_backup_name(name), "every name read is a backup name");
  }
  require(ravlin::read_record(ravlin::record_text(*runs)) == runs, "a record reads back as it was written");
  return 0;
}
