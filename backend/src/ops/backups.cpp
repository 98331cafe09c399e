#include "ops/backups.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"

namespace ravlin {

namespace {

constexpr const char* system_repository = "/osroot/repo";
constexpr std::string_view snapshot_root = "/osroot/snapshot/";

bool holds_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string pkexec_127_cause(std::string_view standard_error) {
  // polkit's own pkexec: its messages as it writes them.
  if (holds_text(standard_error, "Error executing command as another user: Not authorized")) {
    return "it was not authorized";
  }
  // With no agent of the session, pkexec tries one of its own on the
  // controlling terminal, which a program started from the desktop has not.
  if (holds_text(standard_error, "No authentication agent found") ||
      holds_text(standard_error, "Error creating textual authentication agent") ||
      holds_text(standard_error, "Error registering local authentication agent")) {
    return "no authentication agent was found";
  }
  if (holds_text(standard_error, "Error getting authority") ||
      holds_text(standard_error, "Error checking for authorization")) {
    return "polkit could not be reached";
  }
  if (holds_text(standard_error, "Cannot run program ") || holds_text(standard_error, "Error accessing ") ||
      (holds_text(standard_error, "Error executing ") &&
       !holds_text(standard_error, "Error executing command as another user"))) {
    return "the program could not be run";
  }
  return "pkexec failed (127)";
}

namespace {

// Why the ref's deletion did not succeed, as the page is told; empty when it
// succeeded.
std::string deletion_failure(const ToolRun& run) {
  if (const auto* not_started = std::get_if<NotStarted>(&run)) {
    return "pkexec could not be started (" + not_started->reason.message() + ")";
  }
  const Finished& finished = std::get<Finished>(run);
  if (finished.success()) return {};
  const int status = finished.wait_status;
  if (WIFSIGNALED(status)) return "the deletion ended by signal " + std::to_string(WTERMSIG(status));
  // pkexec exits with 126 when the person dismissed its authentication
  // dialog, and with 127 when it was not authorized, found no authentication
  // agent, could not reach polkit or could not run the program; ostree's
  // own failures are other statuses.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return "the authentication was dismissed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return pkexec_127_cause(finished.standard_error);
  const std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "unknown";
  return "the deletion was refused or failed (exit status " + code + ")";
}

// Whether pkexec started and exited with code 0.
bool succeeded(const ToolRun& run) {
  const auto* finished = std::get_if<Finished>(&run);
  return finished != nullptr && finished->success();
}

// Whether the run surely ran nothing: pkexec did not start, or refused
// (126: the person dismissed its dialog; 127: not authorized, or the program
// could not be run).
bool ran_nothing(const ToolRun& run) {
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return true;
  const int status = finished->wait_status;
  return WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
}

// Why a later step, or a finish's listing, did not succeed, in the words
// Removed::Failure gives.
std::string step_failure(const ToolRun& run) {
  if (const auto* not_started = std::get_if<NotStarted>(&run)) {
    return "pkexec could not be started (" + not_started->reason.message() + ")";
  }
  const Finished& finished = std::get<Finished>(run);
  const int status = finished.wait_status;
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return "the authentication was dismissed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return pkexec_127_cause(finished.standard_error);
  return "exit status " + (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("unknown"));
}

std::vector<std::string> with_each(std::vector<std::string> args, std::string_view prefix,
                                   const std::vector<std::string>& names) {
  for (const std::string& name : names) args.push_back(std::string(prefix) + name);
  return args;
}

// The pkexec arguments of `step` for `names`.
std::vector<std::string> step_args(RemovalStep step, const std::vector<std::string>& names,
                                   const SystemFacts& facts) {
  switch (step) {
    case RemovalStep::delete_ref:
      return with_each({"ostree", "refs", "--repo", system_repository, "--delete"}, "", names);
    case RemovalStep::prune_repository:
      return {"ostree", "prune", "--repo", system_repository, "--refs-only"};
    case RemovalStep::remove_snapshot:
      return with_each({"rm", "-rf"}, snapshot_root, names);
    case RemovalStep::update_boot_menu:
      break;
  }
  return {program_on_path_or_in("update-grub", facts.system_program_folders)};
}

// Whether the service holds everything up: it says it is at work, or it is
// there and did not answer in whole (it may be too busy to). One that is
// absent holds nothing up.
bool service_busy(const ServiceState& service) {
  return service.whole() ? *service.running : service.reach != ServiceReach::absent;
}

bool service_at_work(const SystemFacts& facts) { return facts.service && service_busy(facts.service({}, {})); }

// The names of `names` that `listing`'s answer (a successful one) does not hold.
std::vector<std::string> gone_from(const std::vector<std::string>& names, const Listing& listing) {
  const std::set<std::string> refs(listing.answer.begin() + 1, listing.answer.end());
  std::vector<std::string> gone;
  for (const std::string& name : names) {
    if (!refs.contains(name)) gone.push_back(name);
  }
  return gone;
}

// The steps of one run of `run_id` in `facts.removals`, from the first that
// is left; see remove_backups. Each step is recorded as started before it
// runs and, once what it did is flushed to the disk, with its end; a later
// step runs only when it is left.
Removal run_recorded_steps(RemovalRecord::RunId run_id, const RemovalProgress& progress, const SystemFacts& facts) {
  RemovalRecord& record = *facts.removals;
  std::vector<std::string> names = record.run(run_id).names;
  const auto start_step = [&](RemovalStep step) {
    if (step != RemovalStep::delete_ref) {
      // Never beside the service's own job, which prunes, deletes snapshots
      // and updates the boot menu too; nothing of ours runs while we wait.
      bool told = false;
      while (service_at_work(facts)) {
        if (!told && progress) progress({step, false, false, true});
        told = true;
        std::this_thread::sleep_for(kServicePollInterval);
      }
    }
    record.set(run_id, step, StepState::started);
    if (progress) progress({step, false, false});
    return run_tool("pkexec", step_args(step, names, facts), RunTie::outlives_us);
  };
  // What a step did reaches the disk before the record says it is done, so
  // that a power cut can leave a step to run again, never one marked done
  // whose effect was lost.
  const auto flush = [] { run_tool("sync", {}, RunTie::outlives_us); };

  Removed removed;
  if (record.run(run_id).left(RemovalStep::delete_ref)) {
    const ToolRun deletion = start_step(RemovalStep::delete_ref);
    std::vector<std::string> gone = names;
    if (!succeeded(deletion)) {
      const std::string failure = deletion_failure(deletion);
      const auto not_removed = [&] {
        if (progress) progress({RemovalStep::delete_ref, true, false});
        return NotRemoved{"backup not deleted: " + failure};
      };
      if (ran_nothing(deletion)) {
        record.drop(run_id);
        return not_removed();
      }
      // ostree ran and failed, or was ended: it may have deleted some of the
      // refs before it stopped. The system tells which.
      const Listing fresh = list_backups();
      if (fresh.answer.front() != "true") {
        // Not known: the run stays recorded, for the next listing to tell.
        record.set(run_id, RemovalStep::delete_ref, StepState::failed);
        return not_removed();
      }
      gone = gone_from(names, fresh);
      if (gone.empty()) {
        record.drop(run_id);
        return not_removed();
      }
      for (const std::string& name : names) {
        if (std::find(gone.begin(), gone.end(), name) == gone.end()) removed.kept.push_back(name);
      }
      removed.kept_reason = failure;
      flush();
      record.narrow(run_id, gone);
      record.set(run_id, RemovalStep::delete_ref, StepState::succeeded);
      names = gone;
    } else {
      flush();
      record.set(run_id, RemovalStep::delete_ref, StepState::succeeded);
    }
    for (const std::string& name : gone) facts.memory->forget(name);
    if (progress) progress({RemovalStep::delete_ref, true, removed.kept.empty(), false, gone});
  }
  removed.deleted = names;
  // With the refs gone the backups are gone; what is left of them only takes
  // space or lingers in the boot menu, so each later step runs even when the
  // one before it was refused or failed.
  for (RemovalStep step : kLaterSteps) {
    if (!record.run(run_id).left(step)) continue;
    const ToolRun run = start_step(step);
    const bool ok = succeeded(run);
    if (ok) flush();
    record.set(run_id, step, ok ? StepState::succeeded : StepState::failed);
    if (progress) progress({step, true, ok});
    if (!ok) {
      removed.unfinished.push_back(step);
      removed.failed.push_back({step, step_failure(run)});
    }
  }
  removed.left = unfinished_removal(facts);
  return removed;
}

// The free space just before and just after `run`.
Removal measured(const std::function<Removal()>& run) {
  const std::optional<DiskSpace> before = read_disk_space();
  Removal removal = run();
  if (auto* removed = std::get_if<Removed>(&removal)) {
    removed->space = read_disk_space();
    if (before && removed->space) removed->freed = space_freed(*before, *removed->space);
  }
  return removal;
}

// Why the record could not be written, as the page is told: the data
// folder's reason.
std::string unwritten(const RemovalRecord& record) {
  const RemovalRecord::Written written = record.last_write();
  const int error = written.error != 0 ? written.error : written.fallback_error;
  return "the record of the deletion could not be written: " + std::generic_category().message(error);
}

// Where the run's record went when the data folder did not take it.
Removal told_where_recorded(Removal removal, const RemovalRecord::Written& written, const RemovalRecord& record) {
  if (auto* removed = std::get_if<Removed>(&removal)) {
    if (written.written && *written.written != record.file()) {
      removed->record_fallback = written.written;
      removed->record_error = written.error;
    }
  }
  return removal;
}

// Records a run of `names`, beside what the record holds, and runs its four
// steps. The deletion lock is held.
Removal run_removal_steps(const std::vector<std::string>& names, const RemovalProgress& progress,
                          const SystemFacts& facts) {
  RemovalRecord& record = *facts.removals;
  const std::optional<RemovalRecord::RunId> run_id = record.start(record.runs(), RecordedRun{names, {}});
  if (!run_id) return NotRemoved{"backup not deleted: " + unwritten(record)};
  const RemovalRecord::Written written = record.last_write();
  return told_where_recorded(run_recorded_steps(*run_id, progress, facts), written, record);
}

}  // namespace

bool sysytem_available() {
  const ToolRun run = run_tool("lsb_release", {"-a"});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return false;
  // The exit status and standard error say nothing that the lines do not.
  constexpr std::string_view release = "Deepin 23";
  for (const std::string& line : output_lines(output_text(finished->standard_output))) {
    if (line.ends_with(release)) return true;
  }
  return false;
}

std::vector<std::string> list_ravlin_restorations() { return list_backups().answer; }

Listing list_backups() {
  const ToolRun run = run_tool("pkexec", {"ostree", "refs", "--repo", system_repository});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return {{"false"}, std::nullopt};
  Listing listing{{finished->success() ? "true" : "false"}, std::nullopt};
  if (WIFEXITED(finished->wait_status)) listing.exit_status = WEXITSTATUS(finished->wait_status);
  if (listing.exit_status == 126) listing.refusal = "the authentication was dismissed";
  if (listing.exit_status == 127) listing.refusal = pkexec_127_cause(finished->standard_error);
  for (std::string& line : output_lines(output_text(finished->standard_output))) {
    listing.answer.push_back(std::move(line));
  }
  return listing;
}

bool is_backup_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void BackupMemory::listed(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  has_listing_ = true;
  listing_ = std::set<std::string>(names.begin(), names.end());
  listing_order_ = std::move(names);
}

bool BackupMemory::is_listed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return listing_.contains(name);
}

std::vector<std::string> BackupMemory::listing() const {
  std::lock_guard lock(mutex_);
  return listing_order_;
}

std::size_t BackupMemory::listing_size() const {
  std::lock_guard lock(mutex_);
  return listing_order_.size();
}

bool BackupMemory::has_listing() const {
  std::lock_guard lock(mutex_);
  return has_listing_;
}

void BackupMemory::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (listing_.erase(name) > 0) std::erase(listing_order_, name);
}

void BackupMemory::answered(Kept kept, const std::vector<std::string>& versions) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
  service_listed_.insert(versions.begin(), versions.end());
}

BackupMemory::Kept BackupMemory::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool BackupMemory::service_listed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return service_listed_.contains(name);
}

Listing list_ravlin_restorations(const SystemFacts& facts) {
  Listing listing = list_backups();
  const std::vector<std::string>& answer = listing.answer;
  if (answer.front() == "true") {
    facts.memory->listed(std::vector<std::string>(answer.begin() + 1, answer.end()));
    // A record that cannot be read goes aside, unless a run that may be
    // writing it holds the lock.
    const DeletionLock lock(facts.deletion_lock);
    facts.removals->runs(lock.held());
  }
  return listing;
}

std::vector<std::string> first_backups(const ServiceState& service) {
  return oldest_by_naming_scheme(service.versions);
}

Standing standing_of(const SystemFacts& facts) {
  Standing standing;
  if (facts.service) standing.service = facts.service({}, {});
  standing.rollback_pending = rollback_pending_in(facts.rollback_record);
  return standing;
}

namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A whole answer of the service, remembered.
void remember(const ServiceState& service, BackupMemory& memory) {
  if (service.whole()) memory.answered({service.active, first_backups(service)}, service.versions);
}

// Why a run could not take the deletion lock.
std::string lock_refusal(const DeletionLock& lock) {
  if (lock.error() == 0) return "another deletion is running";
  return "the deletion lock could not be taken (" + std::generic_category().message(lock.error()) + ")";
}

// Why nothing may run now, whatever the names: the service at work or not
// answering in whole, or a rollback waiting; none when all may go on.
std::optional<std::string> system_refusal(const Standing& standing) {
  if (service_busy(standing.service)) return "the system's backup service is busy";
  if (standing.rollback_pending) return "a system rollback is pending";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> removal_refusal(const std::string& name, const Standing& standing,
                                           const SystemFacts& facts) {
  const auto refused = [](std::string_view reason) { return "backup not deleted: " + std::string(reason); };
  if (!is_backup_name(name)) return refused("the name is not accepted");
  if (!facts.memory->is_listed(name)) return refused("it is not in the list");

  const ServiceState& service = standing.service;
  const bool listed_before = facts.memory->service_listed(name);
  remember(service, *facts.memory);
  if (service.whole() && listed_before && !holds(service.versions, name)) {
    facts.memory->forget(name);
    return refused("it no longer exists");
  }
  const BackupMemory::Kept kept = facts.memory->kept();
  if (name == kept.active || name == service.active) return refused("it is the system's active version");
  std::vector<std::string> first;
  if (service.reach == ServiceReach::answered) first = first_backups(service);
  if (service.reach == ServiceReach::absent) first = oldest_by_naming_scheme(facts.memory->listing());
  if (holds(kept.first, name) || holds(first, name)) return refused("it is the system's first backup");
  if (std::optional<std::string> refusal = system_refusal(standing)) return refused(*refusal);
  return std::nullopt;
}

Removal remove_backup(const std::string& name, const RemovalProgress& progress, const SystemFacts& facts) {
  if (!is_backup_name(name)) return NotRemoved{"backup not deleted: the name is not accepted"};
  if (!facts.memory->is_listed(name)) return NotRemoved{"backup not deleted: it is not in the list"};
  const DeletionLock lock(facts.deletion_lock);
  if (!lock.held()) return NotRemoved{"backup not deleted: " + lock_refusal(lock)};
  if (std::optional<std::string> refusal = removal_refusal(name, standing_of(facts), facts)) {
    return NotRemoved{std::move(*refusal)};
  }
  return run_removal_steps({name}, progress, facts);
}

Removal remove_backups(const std::vector<std::string>& names, const RemovalProgress& progress,
                       const SystemFacts& facts) {
  // A name given twice counts once; more than the listing holds cannot all
  // be in it, however they repeat.
  if (names.size() > facts.memory->listing_size()) {
    return NotRemoved{"backup not deleted: more backups were named than are listed"};
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    if (seen.insert(name).second) unique.push_back(name);
  }
  if (unique.empty()) return NotRemoved{"backup not deleted: no backup was named"};
  const auto refused = [](const std::string& name, std::string_view refusal) {
    constexpr std::string_view prefix = "backup not deleted: ";
    if (refusal.starts_with(prefix)) refusal.remove_prefix(prefix.size());
    return NotRemoved{std::string(prefix) + name + ": " + std::string(refusal)};
  };
  // The checks that need nothing of the system first, so that a name that
  // cannot be deleted anyway asks no service.
  for (const std::string& name : unique) {
    if (!is_backup_name(name)) return refused(name, "the name is not accepted");
    if (!facts.memory->is_listed(name)) return refused(name, "it is not in the list");
  }
  const DeletionLock lock(facts.deletion_lock);
  if (!lock.held()) return NotRemoved{"backup not deleted: " + lock_refusal(lock)};
  const Standing standing = standing_of(facts);
  for (const std::string& name : unique) {
    if (std::optional<std::string> refusal = removal_refusal(name, standing, facts)) return refused(name, *refusal);
  }
  return measured([&] { return run_removal_steps(unique, progress, facts); });
}

std::optional<Leftover> unfinished_removal(const SystemFacts& facts) {
  if (!facts.memory->has_listing()) return std::nullopt;
  const std::vector<std::string> listing = facts.memory->listing();
  return left_of(facts.removals->runs(), std::set<std::string>(listing.begin(), listing.end()));
}

namespace {

// Why a finish may not act on `name`, whose ref is gone by the record; none
// when it may. `refs` is a fresh listing, `service` a fresh answer.
std::optional<std::string> set_aside_reason(const std::string& name, const std::set<std::string>& refs,
                                            const ServiceState& service, const BackupMemory::Kept& kept) {
  // The system's own names never hold a "/": a file that any program of the
  // user can write is never trusted with a path.
  if (!is_backup_name(name) || name.find('/') != std::string::npos) return "not a backup name";
  if (refs.contains(name)) return "listed";
  if (service.reach == ServiceReach::answered && holds(service.versions, name)) return "listed by the backup service";
  for (const std::string& ref : refs) {
    if (ref.starts_with(name + "/") || name.starts_with(ref + "/")) return "holds or is inside a listed backup";
  }
  if (name == service.active || name == kept.active) return "the system's active version";
  if (holds(first_backups(service), name) || holds(kept.first, name)) return "the system's first backup";
  return std::nullopt;
}

// What a finish does with the record's `runs`, given what was offered (the
// last listing's leftover) and the system now: one run of the names it
// acts on, each later step left when it is left for any of them, and the
// names it sets aside.
struct FinishPlan {
  RecordedRun run;
  std::vector<Removed::SetAside> set_aside;
};

FinishPlan plan_finish(const std::vector<RecordedRun>& runs, const std::set<std::string>& offered,
                       const std::set<std::string>& refs, const ServiceState& service,
                       const BackupMemory::Kept& kept) {
  FinishPlan plan;
  plan.run.at(RemovalStep::delete_ref) = StepState::succeeded;
  for (RemovalStep step : kLaterSteps) plan.run.at(step) = StepState::succeeded;
  std::set<std::string> seen;
  for (const RecordedRun& recorded : runs) {
    const std::optional<Leftover> left = left_of({recorded}, {});
    if (!left) continue;  // all its later steps ran
    bool acted = false;
    for (const std::string& name : recorded.names) {
      if (!seen.insert(name).second) continue;
      // Listed then and now: its ref was never deleted, nothing was offered.
      if (refs.contains(name) && !offered.contains(name)) continue;
      if (std::optional<std::string> reason = set_aside_reason(name, refs, service, kept)) {
        plan.set_aside.push_back({name, std::move(*reason)});
        continue;
      }
      plan.run.names.push_back(name);
      acted = true;
    }
    if (!acted) continue;
    for (RemovalStep step : left->steps) plan.run.at(step) = StepState::pending;
  }
  return plan;
}

// The text of the names set aside, for a person to read: each with its
// reason and the steps its run recorded, in the record's own words.
std::string set_aside_text(const std::vector<Removed::SetAside>& set_aside, const std::vector<RecordedRun>& runs) {
  nlohmann::json names = nlohmann::json::array();
  for (const Removed::SetAside& each : set_aside) {
    nlohmann::json entry = {{"name", each.name}, {"reason", each.reason}};
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const RecordedRun& recorded) {
      return holds(recorded.names, each.name);
    });
    if (run != runs.end()) {
      for (StepState state : run->steps) entry["steps"].push_back(state_name(state));
    }
    names.push_back(std::move(entry));
  }
  return nlohmann::json{{"set_aside", std::move(names)}}.dump(1, ' ', false,
                                                             nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace

Removal finish_removal(const RemovalProgress& progress, const SystemFacts& facts) {
  const auto refused = [](std::string_view reason) {
    return NotRemoved{"cleanup not finished: " + std::string(reason)};
  };
  const DeletionLock lock(facts.deletion_lock);
  if (!lock.held()) return refused(lock_refusal(lock));
  RemovalRecord& record = *facts.removals;
  const std::vector<RecordedRun> runs = record.runs();
  const std::optional<Leftover> offered = unfinished_removal(facts);
  if (!offered) return refused("nothing is left to finish");
  // What the service stood on at its last whole answer counts as much as
  // what it says now.
  const BackupMemory::Kept kept = facts.memory->kept();
  const Standing standing = standing_of(facts);
  remember(standing.service, *facts.memory);
  if (std::optional<std::string> refusal = system_refusal(standing)) return refused(*refusal);
  // The system's word, right before anything acts on the record's.
  const Listing fresh = list_backups();
  if (fresh.answer.front() != "true") {
    std::string why = fresh.refusal;
    if (!fresh.exit_status) why = "pkexec could not be started or was ended by a signal";
    else if (why.empty()) why = "exit status " + std::to_string(*fresh.exit_status);
    return refused("the backups could not be listed (" + why + ")");
  }
  const std::set<std::string> refs(fresh.answer.begin() + 1, fresh.answer.end());
  FinishPlan plan = plan_finish(runs, std::set<std::string>(offered->names.begin(), offered->names.end()), refs,
                                standing.service, kept);
  // What is set aside is kept beside the record, for a person to read; it
  // stays in the record when it cannot be.
  std::vector<RecordedRun> kept_runs;
  if (!plan.set_aside.empty() && !record.file().empty()) {
    const std::filesystem::path aside = free_name_beside(record.file(), "set-aside");
    const std::string text = set_aside_text(plan.set_aside, runs);
    if (write_file_whole(aside, text) != 0 &&
        (record.fallback().empty() || write_file_whole(free_name_beside(record.fallback(), "set-aside"), text) != 0)) {
      for (const RecordedRun& recorded : runs) {
        RecordedRun rest = recorded;
        std::erase_if(rest.names, [&](const std::string& name) {
          return std::none_of(plan.set_aside.begin(), plan.set_aside.end(),
                              [&](const Removed::SetAside& each) { return each.name == name; });
        });
        if (!rest.names.empty()) kept_runs.push_back(std::move(rest));
      }
    }
  }
  return measured([&]() -> Removal {
    if (plan.run.names.empty()) {
      // Nothing to run: the record keeps only what could not be set aside.
      Removed removed;
      if (!record.replace(std::move(kept_runs))) return refused(unwritten(record));
      removed.set_aside = std::move(plan.set_aside);
      removed.left = unfinished_removal(facts);
      return removed;
    }
    const std::optional<RemovalRecord::RunId> run_id = record.start(std::move(kept_runs), plan.run);
    if (!run_id) return refused(unwritten(record));
    const RemovalRecord::Written written = record.last_write();
    Removal removal = told_where_recorded(run_recorded_steps(*run_id, progress, facts), written, record);
    if (auto* removed = std::get_if<Removed>(&removal)) removed->set_aside = std::move(plan.set_aside);
    return removal;
  });
}

Dismissal dismiss_removal(const SystemFacts& facts) {
  const auto refused = [](std::string_view reason) {
    return NotRemoved{"cleanup not dismissed: " + std::string(reason)};
  };
  const DeletionLock lock(facts.deletion_lock);
  if (!lock.held()) return refused(lock_refusal(lock));
  if (!unfinished_removal(facts)) return refused("nothing is left to finish");
  int error = 0;
  std::vector<std::filesystem::path> aside = facts.removals->set_aside("dismissed", error);
  if (error != 0) return refused(std::generic_category().message(error));
  return aside;
}

BackupsDescription describe_backups(const std::vector<std::string>& names, const SystemFacts& facts,
                                    const DescriptionListener& listener) {
  const std::set<std::string> listed(names.begin(), names.end());
  const auto among_names = [&](const std::optional<std::string>& name) {
    return name && listed.contains(*name) ? name : std::nullopt;
  };
  BackupsDescription description;
  bool marked = false;
  const auto mark = [&](const ServiceState& state) {
    if (marked) return;
    marked = true;
    description.service = state.reach == ServiceReach::answered;
    if (description.service) {
      description.active = among_names(state.active);
      for (std::string& first : first_backups(state)) {
        if (listed.contains(first)) description.oldest.push_back(std::move(first));
      }
    } else {
      description.oldest = oldest_by_naming_scheme(names);
    }
    remember(state, *facts.memory);
    if (listener.marks) listener.marks(description);
  };
  ServiceListener heard;
  heard.facts = mark;
  heard.description = [&](const std::string& name, const std::string& text) {
    if (!listed.contains(name)) return;
    const auto [entry, added] = description.details.emplace(name, decode_backup_description(text));
    if (added && listener.details) listener.details(name, entry->second);
  };
  const ServiceState state = facts.service ? facts.service(names, heard) : ServiceState{};
  mark(state);
  return description;
}

}  // namespace ravlin
