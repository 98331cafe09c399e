// The record of the program's deletions, as read back from the data folder:
// a name from it is handed to rm -rf, so every name read among the runs is
// a backup name, and what is read writes back to the same runs.

#include <cstdint>
#include <string>
#include <string_view>

#include "backup_name.hpp"
#include "ops/removal_record.hpp"
#include "property.hpp"

using ravlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = ravlin::read_record(text);
  if (!read) return 0;
  for (const ravlin::RecordedRun& run : read->runs) {
    require(!run.names.empty(), "a run read names a backup");
    for (const std::string& name : run.names) require(ravlin::is_backup_name(name), "every name read is a backup name");
  }
  for (const ravlin::RecordedRun& run : read->not_names) {
    for (const std::string& name : run.names) require(!ravlin::is_backup_name(name), "a name set apart is no backup name");
  }
  const auto again = ravlin::read_record(ravlin::record_text(read->runs, read->generation));
  require(again && again->runs == read->runs && again->generation == read->generation && again->not_names.empty(),
          "a record reads back as it was written");
  return 0;
}
