#pragma once
// The backup operations behind the page's commands.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup_name.hpp"
#include "ops/backup_facts.hpp"
#include "ops/backup_service.hpp"
#include "ops/deletion_lock.hpp"
#include "ops/disk_space.hpp"
#include "ops/kept_authorization.hpp"
#include "ops/removal_record.hpp"
#include "ops/step_outcome.hpp"

namespace ravlin {

// True when a line of `lsb_release -a` ends with "Deepin 23".
bool sysytem_available();

// "true" or "false" (whether `ostree refs` through pkexec succeeded), then one
// backup name per line of its standard output.
std::vector<std::string> list_ravlin_restorations();

// A listing as list_ravlin_restorations answers it, and how its pkexec run
// ended: its exit status, 0 when it succeeded; 126 when the person dismissed
// the authentication dialog; 127 when it was not authorized (a wrong password,
// no authentication agent, a policy that says no) or could not run the gate;
// the gate's refusal (gate::kGateRefused); another when ostree failed. None
// when pkexec could not be started or ended by a signal.
struct Listing {
  std::vector<std::string> answer;
  std::optional<int> exit_status;
  // The refusal, in words (step_failure's), for 126, 127 and the gate's
  // refusal; empty otherwise.
  std::string refusal{};
};

// The gate that runs each privileged step as root: ravlin-step, at
// ../libexec/ravlin/ beside the folder of this program's executable, as the
// package installs it (/usr/bin/ravlin, /usr/libexec/ravlin/ravlin-step) and
// as the build tree lays it out. It is found by where this program is,
// never by PATH, which any program of the user can change.
std::filesystem::path installed_gate();

// `ostree refs --repo /osroot/repo` through pkexec and `gate`.
Listing list_backups(const std::filesystem::path& gate);

// What the program remembers of the system's backups for its run: the names
// of the last successful listing (those a deletion may ask for), the active
// version and first backups of the backup service's last whole answer (kept
// from deletion whatever a later question of the service gets), and the
// backups that the service has ever listed in whole answers (one that it
// stops listing was deleted by it). Any thread may use it.
class BackupMemory {
 public:
  // The listing's names replace those remembered.
  void listed(std::vector<std::string> names);
  bool is_listed(const std::string& name) const;
  std::vector<std::string> listing() const;
  std::size_t listing_size() const;
  // Whether a listing has succeeded in this run of the program.
  bool has_listing() const;
  // `name` leaves the listing: its ref is deleted.
  void forget(const std::string& name);

  // The backups the system stands on, as a whole answer of the service tells.
  struct Kept {
    std::optional<std::string> active;
    std::vector<std::string> first;
  };
  // A whole answer: what it stands on, and the versions it lists.
  void answered(Kept kept, const std::vector<std::string>& versions);
  Kept kept() const;
  // Whether a whole answer of the service has listed `name`.
  bool service_listed(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> listing_;
  std::vector<std::string> listing_order_;
  bool has_listing_ = false;
  Kept kept_;
  std::set<std::string> service_listed_;
};

// Where the backup operations learn what the system protects: the backup
// service, the record of a rollback scheduled for the next boot, and what
// this run of the program has learnt (shared by the copies of these facts).
struct SystemFacts {
  ServiceQuery service = query_backup_service;
  std::filesystem::path rollback_record = kRollbackRecordPath;
  std::shared_ptr<BackupMemory> memory = std::make_shared<BackupMemory>();
  // The record of this program's deletions (see RemovalRecord).
  std::shared_ptr<RemovalRecord> removals = std::make_shared<RemovalRecord>();
  // The gate that pkexec runs for each privileged step (installed_gate).
  std::filesystem::path gate = installed_gate();
  // The name of the lock that one deletion at a time holds on the whole
  // system (DeletionLock).
  std::string deletion_lock = std::string(kDeletionLockName);
  // Gives back what polkit keeps for this process between its pkexec runs
  // (see kept_authorization.hpp): once a deletion or a finish has ended.
  std::function<GiveBack()> give_back_authorization = give_back_kept_authorization;
  // Whether polkit keeps that for this process now: a measuring of the
  // space that must ask nothing runs only then.
  std::function<bool()> authorization_kept = ravlin::authorization_kept;
};

// The list command: list_backups, whose names, when it succeeded,
// `facts.memory` remembers as the listing. The record of earlier deletions
// is read then: one that cannot be read is set aside (unless a deletion
// holds the lock meanwhile; see RemovalRecord::runs).
Listing list_ravlin_restorations(const SystemFacts& facts);

// The system's first backups by the service's versions: the oldest of them
// by the naming scheme (see oldest_by_naming_scheme; several on a tie). A
// name outside the scheme is never the first backup, wherever the service
// lists it.
std::vector<std::string> first_backups(const ServiceState& service);

// A whole answer of the service (ServiceState::whole) is remembered in
// `memory`; any other is not.
void remember(const ServiceState& service, BackupMemory& memory);

// What the system says of the backups before a deletion: the service's
// answer (asked once) and the rollback record.
struct Standing {
  ServiceState service;
  bool rollback_pending = false;
};
Standing standing_of(const SystemFacts& facts);

// What the system's backup service tells the page of the listed backups.
struct BackupsDescription {
  // Whether the service answered ListVersion.
  bool service = false;
  // ActiveVersion, when it is one of the names.
  std::optional<std::string> active;
  // With the service: first_backups of its versions that are among the
  // names. Without it: the oldest of the names by the naming scheme.
  std::vector<std::string> oldest;
  // The details of those names that the service described.
  std::map<std::string, BackupDetails> details;

  friend bool operator==(const BackupsDescription&, const BackupsDescription&) = default;
};

// Hears describe_backups' answers as they come, on its thread.
struct DescriptionListener {
  // Once: the description without details, as soon as the service's
  // versions and properties are known or given up on.
  std::function<void(const BackupsDescription&)> marks;
  // The details of each name, as its description arrives.
  std::function<void(const std::string& name, const BackupDetails& details)> details;
};

// Asks `facts.service` (once, bounded) about `names`, the listing's names.
// A whole answer is remembered in `facts.memory`.
BackupsDescription describe_backups(const std::vector<std::string>& names, const SystemFacts& facts = {},
                                    const DescriptionListener& listener = {});

}  // namespace ravlin
