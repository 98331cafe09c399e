#pragma once
// What the system tells of its backups beside their names, read from texts
// that come from outside the program: the backup service's descriptions, the
// record of a scheduled rollback, and the service's naming scheme. Plain
// decoding: no bus, no exceptions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin {

// Where the backup service records a rollback scheduled for the next boot.
inline constexpr char kRollbackRecordPath[] = "/etc/deepin-upgrade-manager/state.records";

// The longest text, in code points, that a description gives the page.
inline constexpr std::size_t kDetailTextLimit = 200;
// Times from here on (the year 10000) are not taken as times.
inline constexpr std::int64_t kTimeLimit = 253402300800;

// What a backup's description says of it; each part only when it says so
// in a way that can be read.
struct BackupDetails {
  std::optional<std::int64_t> time;  // Unix seconds, 0 < time < kTimeLimit
  std::optional<int> kind;           // 0: before a system update, 1: by the user, 2: at installation
  std::optional<std::string> version;
  std::optional<std::string> note;
  std::optional<std::string> text;  // the whole description, when it is not a JSON object

  friend bool operator==(const BackupDetails&, const BackupDetails&) = default;
};

// Reads a description such as {"SubmissionTime":"1653034897",
// "SystemVersion":"UOS-V23-2000-107","SubmissionType":0,"Note":"系统更新"}:
// time from SubmissionTime (a string of 1 to 12 ASCII digits, or a JSON
// integer), kind from SubmissionType (0, 1 or 2), version from SystemVersion
// and note from Note (strings). A description that is not a JSON object
// ("Release NAME") is kept whole as text. Every text is valid UTF-8 (ill-formed
// bytes become U+FFFD), trimmed of ASCII white space, cut to kDetailTextLimit
// code points with "…" as its last one when longer, and left out when empty.
// Anything else, wrong types included, is left out. Never throws but for
// memory.
BackupDetails decode_backup_description(std::string_view description);

// Whether a rollback record says that a rollback is pending: a JSON object
// whose CurrentState is an integer from 1 to 4 (ready, running, restoring,
// after the operation). Anything else, such as 100 (done), 101 (failed), "2"
// as a string or a text that is not JSON, is no pending rollback.
bool rollback_pending(std::string_view record_text);

// The same for the record in `record`; a missing or unreadable file is no
// pending rollback.
bool rollback_pending_in(const std::filesystem::path& record = kRollbackRecordPath);

// The first backup by the service's naming scheme ("v23.0.1.20240215": four
// fields joined by ".", the second and third decimal integers, ordered by
// those two numbers): the names with the smallest pair, in the order given,
// each once. Several when they share it: the service keeps one of them, and
// which one cannot be told, so each counts as the first. None when no name
// follows the scheme.
std::vector<std::string> oldest_by_naming_scheme(const std::vector<std::string>& names);

}  // namespace ravlin
