#pragma once
// The system's backup service, deepin-upgrade-manager, as a client sees it on
// the system bus: org.deepin.AtomicUpgrade1. It is the one source of facts
// about the backups that needs no root; whatever it answers is untrusted.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ravlin {

// How long connecting to the system bus, and each call of the service, may
// take before the query gives up on it.
inline constexpr std::chrono::milliseconds kServiceStepBound{5000};

// What the service answered.
struct ServiceState {
  // ListVersion: the backup names, newest first; the last is the system's
  // first backup.
  std::vector<std::string> versions;
  // The properties ActiveVersion (the backup the running system corresponds
  // to) and Running (a backup, rollback or deletion under way); unknown when
  // not answered or not of their type.
  std::optional<std::string> active;
  std::optional<bool> running;
  // QuerySubject's raw description of each name that was asked for and is
  // one of `versions`.
  std::map<std::string, std::string> descriptions;

  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// Asks the service, on a connection of its own to the system bus (the one
// that DBUS_SYSTEM_BUS_ADDRESS names, as for any GLib program), for its
// backups, then its properties, then the descriptions of those of
// `describe` that it listed. No value when it did not answer ListVersion.
// Each step is bounded by kServiceStepBound, and the query stops at the
// first step that fails: the properties or descriptions asked after it stay
// unknown. Descriptions are dropped whole when the service answers with a
// number of them other than the number asked. Runs on the calling thread and
// returns when done; any thread may call it. Throws only when memory runs out.
std::optional<ServiceState> query_backup_service(const std::vector<std::string>& describe = {});

// A way to ask the service, such as query_backup_service.
using ServiceQuery = std::function<std::optional<ServiceState>(const std::vector<std::string>& describe)>;

}  // namespace ravlin
