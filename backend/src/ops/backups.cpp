#include "ops/backups.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"

namespace ravlin {

namespace {

constexpr const char* system_repository = "/osroot/repo";
constexpr std::string_view snapshot_root = "/osroot/snapshot/";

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
  // dialog, and with 127 when it was not authorized (a wrong password, no
  // authentication agent, a policy that says no) or could not run the program;
  // ostree's own failures are other statuses.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return "the authentication was dismissed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it was not authorized";
  const std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "unknown";
  return "the deletion was refused or failed (exit status " + code + ")";
}

// Whether pkexec started and exited with code 0.
bool succeeded(const ToolRun& run) {
  const auto* finished = std::get_if<Finished>(&run);
  return finished != nullptr && finished->success();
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

// Whether the system's backup service says that it is running a job of its
// own. One that is absent, or does not answer, says nothing.
bool service_at_work(const SystemFacts& facts) {
  if (!facts.service) return false;
  const ServiceState state = facts.service({}, {});
  return state.reach == ServiceReach::answered && state.running.value_or(false);
}

// The steps of one run of `run_id` in `facts.removals`, from the first that
// is left; see remove_backups. Each step is recorded as started before it
// runs and with its end after, and a later step runs only when it is left.
Removal run_recorded_steps(RemovalRecord::RunId run_id, const RemovalProgress& progress, const SystemFacts& facts) {
  RemovalRecord& record = *facts.removals;
  const std::vector<std::string> names = record.run(run_id).names;
  const auto run_step = [&](RemovalStep step) {
    if (step == RemovalStep::prune_repository || step == RemovalStep::update_boot_menu) {
      // Never beside the service's own job, which prunes and updates the
      // boot menu too; nothing of ours runs while we wait.
      bool told = false;
      while (service_at_work(facts)) {
        if (!told && progress) progress({step, false, false, true});
        told = true;
        std::this_thread::sleep_for(kServicePollInterval);
      }
    }
    record.set(run_id, step, StepState::started);
    if (progress) progress({step, false, false});
    ToolRun run = run_tool("pkexec", step_args(step, names, facts), RunTie::outlives_us);
    const bool ok = succeeded(run);
    record.set(run_id, step, ok ? StepState::succeeded : StepState::failed);
    if (progress) progress({step, true, ok});
    return run;
  };

  if (record.run(run_id).left(RemovalStep::delete_ref)) {
    const ToolRun deletion = run_step(RemovalStep::delete_ref);
    if (std::string failure = deletion_failure(deletion); !failure.empty()) {
      return NotRemoved{"backup not deleted: " + failure};
    }
    for (const std::string& name : names) facts.memory->forget(name);
  }
  // With the refs gone the backups are gone; what is left of them only takes
  // space or lingers in the boot menu, so each later step runs even when the
  // one before it was refused or failed.
  Removed removed;
  bool boot_menu_updated = false;
  for (RemovalStep step : {RemovalStep::prune_repository, RemovalStep::remove_snapshot,
                           RemovalStep::update_boot_menu}) {
    if (!record.run(run_id).left(step)) continue;
    if (!succeeded(run_step(step))) removed.unfinished.push_back(step);
    boot_menu_updated |= step == RemovalStep::update_boot_menu;
  }
  // As the system's own tools do after the boot menu: what was written is on
  // the disk before anyone turns the power off.
  if (boot_menu_updated) run_tool("sync", {}, RunTie::outlives_us);
  removed.left = record.leftover();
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

// Records a run of `names` and runs its four steps.
Removal run_removal_steps(const std::vector<std::string>& names, const RemovalProgress& progress,
                          const SystemFacts& facts) {
  const std::optional<RemovalRecord::RunId> run_id = facts.removals->begin(names);
  if (!run_id) return NotRemoved{"backup not deleted: the record of the deletion could not be written"};
  return run_recorded_steps(*run_id, progress, facts);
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
    std::vector<std::string> names(answer.begin() + 1, answer.end());
    facts.removals->reconcile(names);
    facts.memory->listed(std::move(names));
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

// Why nothing may run now, whatever the names: the service at work or not
// answering in whole, or a rollback waiting; none when all may go on.
std::optional<std::string> system_refusal(const Standing& standing) {
  const ServiceState& service = standing.service;
  // A service that is there but did not answer in whole may be too busy to.
  const bool busy = service.whole() ? *service.running : service.reach != ServiceReach::absent;
  if (busy) return "the system's backup service is busy";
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
  const Standing standing = standing_of(facts);
  for (const std::string& name : unique) {
    if (std::optional<std::string> refusal = removal_refusal(name, standing, facts)) return refused(name, *refusal);
  }
  return measured([&] { return run_removal_steps(unique, progress, facts); });
}

Removal finish_removal(const RemovalProgress& progress, const SystemFacts& facts) {
  const auto refused = [](std::string_view reason) {
    return NotRemoved{"cleanup not finished: " + std::string(reason)};
  };
  // Names listed again left the record at that listing: none of what is
  // left is the listing's.
  if (!facts.removals->leftover()) return refused("nothing is left to finish");
  const Standing standing = standing_of(facts);
  remember(standing.service, *facts.memory);
  if (std::optional<std::string> refusal = system_refusal(standing)) return refused(*refusal);
  return measured([&]() -> Removal {
    const std::optional<RemovalRecord::RunId> run_id = facts.removals->merge_left();
    if (!run_id) return refused("the record of the deletion could not be written");
    return run_recorded_steps(*run_id, progress, facts);
  });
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
