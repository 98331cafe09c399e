#include "ops/backups.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <set>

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
  // pkexec exits with 126 when the authentication is dismissed or fails.
  const std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "unknown";
  return "the deletion was refused or failed (exit status " + code + ")";
}

// Whether pkexec started and exited with code 0.
bool succeeded(const ToolRun& run) {
  const auto* finished = std::get_if<Finished>(&run);
  return finished != nullptr && finished->success();
}

// The four steps for `names`, each one pkexec run for all of them; see
// remove_backup. The names leave `memory`'s listing once their refs are
// deleted.
Removal run_removal_steps(const std::vector<std::string>& names, const RemovalProgress& progress,
                          BackupMemory& memory) {
  const auto run_step = [&](RemovalStep step, const std::vector<std::string>& args) {
    if (progress) progress({step, false, false});
    ToolRun run = run_tool("pkexec", args);
    if (progress) progress({step, true, succeeded(run)});
    return run;
  };
  const auto with_each = [&](std::vector<std::string> args, std::string_view prefix) {
    for (const std::string& name : names) args.push_back(std::string(prefix) + name);
    return args;
  };

  const ToolRun deletion =
      run_step(RemovalStep::delete_ref, with_each({"ostree", "refs", "--repo", system_repository, "--delete"}, ""));
  if (std::string failure = deletion_failure(deletion); !failure.empty()) {
    return NotRemoved{"backup not deleted: " + failure};
  }
  for (const std::string& name : names) memory.forget(name);
  // With the refs gone the backups are gone; what is left of them only takes
  // space or lingers in the boot menu, so each later step runs even when the
  // one before it was refused or failed.
  const std::pair<RemovalStep, std::vector<std::string>> later_steps[] = {
      {RemovalStep::prune_repository, {"ostree", "prune", "--repo", system_repository, "--refs-only"}},
      {RemovalStep::remove_snapshot, with_each({"rm", "-rf"}, snapshot_root)},
      {RemovalStep::update_boot_menu, {"update-grub"}},
  };
  Removed removed;
  for (const auto& [step, args] : later_steps) {
    if (!succeeded(run_step(step, args))) removed.unfinished.push_back(step);
  }
  return removed;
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

std::vector<std::string> list_ravlin_restorations() {
  const ToolRun run = run_tool("pkexec", {"ostree", "refs", "--repo", system_repository});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return {"false"};
  std::vector<std::string> answer{finished->success() ? "true" : "false"};
  for (std::string& line : output_lines(output_text(finished->standard_output))) {
    answer.push_back(std::move(line));
  }
  return answer;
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

void BackupMemory::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  listing_.erase(name);
  std::erase(listing_order_, name);
}

void BackupMemory::answered(Kept kept) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
}

BackupMemory::Kept BackupMemory::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

std::vector<std::string> list_ravlin_restorations(BackupMemory& memory) {
  std::vector<std::string> answer = list_ravlin_restorations();
  if (answer.front() == "true") memory.listed(std::vector<std::string>(answer.begin() + 1, answer.end()));
  return answer;
}

std::optional<std::string> first_backup(const ServiceState& service) {
  return oldest_by_naming_scheme(service.versions);
}

Standing standing_of(const SystemFacts& facts) {
  Standing standing;
  if (facts.service) standing.service = facts.service({}, {});
  standing.rollback_pending = rollback_pending_in(facts.rollback_record);
  return standing;
}

std::optional<std::string> removal_refusal(const std::string& name, const Standing& standing,
                                           const SystemFacts& facts) {
  const auto refused = [](const char* reason) { return std::string("backup not deleted: ") + reason; };
  if (!is_backup_name(name)) return refused("the name is not accepted");
  if (!facts.memory->is_listed(name)) return refused("it is not in the list");

  const ServiceState& service = standing.service;
  if (service.whole()) facts.memory->answered({service.active, first_backup(service)});
  const BackupMemory::Kept kept = facts.memory->kept();
  if (name == kept.active || name == service.active) return refused("it is the system's active version");
  std::optional<std::string> first;
  if (service.reach == ServiceReach::answered) first = first_backup(service);
  if (service.reach == ServiceReach::absent) first = oldest_by_naming_scheme(facts.memory->listing());
  if (name == kept.first || name == first) return refused("it is the system's first backup");
  // A service that is there but did not answer in whole may be too busy to.
  const bool busy = service.whole() ? *service.running : service.reach != ServiceReach::absent;
  if (busy) return refused("the system's backup service is busy");
  if (standing.rollback_pending) return refused("a system rollback is pending");
  return std::nullopt;
}

Removal remove_backup(const std::string& name, const RemovalProgress& progress, const SystemFacts& facts) {
  if (!is_backup_name(name)) return NotRemoved{"backup not deleted: the name is not accepted"};
  if (!facts.memory->is_listed(name)) return NotRemoved{"backup not deleted: it is not in the list"};
  if (std::optional<std::string> refusal = removal_refusal(name, standing_of(facts), facts)) {
    return NotRemoved{std::move(*refusal)};
  }
  return run_removal_steps({name}, progress, *facts.memory);
}

Removal remove_backups(const std::vector<std::string>& names, const RemovalProgress& progress,
                       const SystemFacts& facts) {
  std::vector<std::string> unique;
  for (const std::string& name : names) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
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
  const std::optional<DiskSpace> before = read_disk_space();
  Removal removal = run_removal_steps(unique, progress, *facts.memory);
  if (auto* removed = std::get_if<Removed>(&removal)) {
    removed->space = read_disk_space();
    if (before && removed->space) removed->freed = space_freed(*before, *removed->space);
  }
  return removal;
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
      description.oldest = among_names(first_backup(state));
    } else {
      description.oldest = oldest_by_naming_scheme(names);
    }
    if (state.whole()) facts.memory->answered({state.active, first_backup(state)});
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
