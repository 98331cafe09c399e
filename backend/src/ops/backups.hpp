#pragma once
// The backup operations behind the page's commands.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ops/backup_facts.hpp"
#include "ops/backup_service.hpp"
#include "ops/disk_space.hpp"

namespace ravlin {

// True when a line of `lsb_release -a` ends with "Deepin 23".
bool sysytem_available();

// "true" or "false" (whether `ostree refs` through pkexec succeeded), then one
// backup name per line of its standard output.
std::vector<std::string> list_ravlin_restorations();

// Whether `name` may be removed: not empty, not starting with "-" (ostree and
// rm would read it as an option), and no piece between two "/" (or before the
// first, or after the last) that is empty, "." or "..", so that the snapshot
// directory is a directory below the snapshot root, spelt one way only.
bool is_backup_name(std::string_view name);

// The four steps of a removal, in the order they run.
enum class RemovalStep { delete_ref = 1, prune_repository, remove_snapshot, update_boot_menu };

// One step starting (`ended` false) or ending; `succeeded` tells, at the end,
// whether its pkexec run started and exited with code 0.
struct StepProgress {
  RemovalStep step;
  bool ended = false;
  bool succeeded = false;
};

// Called on the removing thread as each step starts and ends.
using RemovalProgress = std::function<void(const StepProgress&)>;

// The ref is deleted (`ostree refs --delete` through pkexec ended with exit
// code 0; ostree also says so when there was no such ref), and the repository
// prune, the snapshot directory removal and the boot menu update have run.
// `unfinished` holds those of the three later steps that did not succeed, in
// order: what is left of the backup takes space or lingers in the boot menu.
struct Removed {
  std::vector<RemovalStep> unfinished;
  // For remove_backups: the free space just after the last step, and how much
  // more of it there is than just before the first; none when df did not tell.
  std::optional<DiskSpace> space;
  std::optional<std::uint64_t> freed;
};

// Nothing was deleted: the name was not accepted, or the ref's deletion did
// not succeed, so nothing else ran. `reason` is a short text for the page,
// such as "backup not deleted: the deletion was refused or failed (exit
// status 126)".
struct NotRemoved {
  std::string reason;
};

using Removal = std::variant<Removed, NotRemoved>;

// Where the backup operations learn what the system protects: the backup
// service, and the record of a rollback scheduled for the next boot.
struct SystemFacts {
  ServiceQuery service = query_backup_service;
  std::filesystem::path rollback_record = kRollbackRecordPath;
};

// Deletes the backup `name` in four steps, each a pkexec run: the ref from
// /osroot/repo, a prune of that repository, "/osroot/snapshot/" + name, and
// the boot menu by update-grub. The later steps run only once the first one
// has succeeded. `progress` hears of each step that runs, as it starts and as
// it ends; a name that is not accepted runs none. Throws only when memory runs
// out, or what `progress` throws.
//
// Before any step it asks `facts`, and deletes nothing, with these reasons in
// this order, when
// - the service's ActiveVersion is `name`: "backup not deleted: it is the
//   system's active version";
// - `name` is the last of the service's ListVersion: "backup not deleted: it
//   is the system's first backup";
// - the service's Running is true: "backup not deleted: the system's backup
//   service is busy";
// - the rollback record says a rollback is pending: "backup not deleted: a
//   system rollback is pending".
// A service that does not answer protects nothing; the record still counts.
Removal remove_backup(const std::string& name, const RemovalProgress& progress = {}, const SystemFacts& facts = {});

// Deletes the backups `names` in one run of the same four steps, each a
// pkexec run for all of them at once: their refs, a prune, their snapshot
// folders ("rm -rf /osroot/snapshot/A /osroot/snapshot/B ..."), and the boot
// menu. For one name the steps are remove_backup's. A name given twice counts
// once. Every name is checked as remove_backup checks it before anything
// runs; the first one refused refuses the whole run, with "backup not
// deleted: NAME: REASON" (REASON as remove_backup words it, without its
// "backup not deleted: "). No names: "backup not deleted: no backup was
// named". The free space (read_disk_space) is read just before the first step
// and just after the last; Removed tells it and what the run freed.
Removal remove_backups(const std::vector<std::string>& names, const RemovalProgress& progress = {},
                       const SystemFacts& facts = {});

// What the system's backup service tells the page of the listed backups.
struct BackupsDescription {
  // Whether the service answered ListVersion.
  bool service = false;
  // ActiveVersion, when it is one of the names.
  std::optional<std::string> active;
  // With the service: the last of its ListVersion, when it is one of the
  // names. Without it: the oldest of the names by the naming scheme.
  std::optional<std::string> oldest;
  // The details of those names that the service described.
  std::map<std::string, BackupDetails> details;

  friend bool operator==(const BackupsDescription&, const BackupsDescription&) = default;
};

// Asks `facts.service` (once, bounded) about `names`, the listing's names.
BackupsDescription describe_backups(const std::vector<std::string>& names, const SystemFacts& facts = {});

}  // namespace ravlin
