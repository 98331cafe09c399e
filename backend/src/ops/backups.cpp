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

// What the system says of a backup before it is deleted.
struct Standing {
  std::optional<ServiceState> service;
  bool rollback_pending;
};

// Why the system keeps a backup, in the order they are checked.
struct Protection {
  const char* reason;
  bool (*applies)(const std::string& name, const Standing& standing);
};

constexpr Protection protections[] = {
    {"it is the system's active version",
     [](const std::string& name, const Standing& standing) {
       return standing.service && standing.service->active == name;
     }},
    {"it is the system's first backup",
     [](const std::string& name, const Standing& standing) {
       return standing.service && !standing.service->versions.empty() && standing.service->versions.back() == name;
     }},
    {"the system's backup service is busy",
     [](const std::string&, const Standing& standing) {
       return standing.service && standing.service->running == true;
     }},
    {"a system rollback is pending",
     [](const std::string&, const Standing& standing) { return standing.rollback_pending; }},
};

// Why `name` may not be deleted now, as remove_backup words it after "backup
// not deleted: "; none when it may.
std::optional<std::string> removal_refusal(const std::string& name, const SystemFacts& facts) {
  if (!is_backup_name(name)) return "the name is not accepted";
  const Standing standing{facts.service ? facts.service({}) : std::nullopt, rollback_pending_in(facts.rollback_record)};
  for (const Protection& protection : protections) {
    if (protection.applies(name, standing)) return protection.reason;
  }
  return std::nullopt;
}

// The four steps for `names`, each one pkexec run for all of them; see
// remove_backup.
Removal run_removal_steps(const std::vector<std::string>& names, const RemovalProgress& progress) {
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

Removal remove_backup(const std::string& name, const RemovalProgress& progress, const SystemFacts& facts) {
  if (std::optional<std::string> refusal = removal_refusal(name, facts)) {
    return NotRemoved{"backup not deleted: " + *refusal};
  }
  return run_removal_steps({name}, progress);
}

Removal remove_backups(const std::vector<std::string>& names, const RemovalProgress& progress,
                       const SystemFacts& facts) {
  std::vector<std::string> unique;
  for (const std::string& name : names) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  }
  if (unique.empty()) return NotRemoved{"backup not deleted: no backup was named"};
  for (const std::string& name : unique) {
    if (std::optional<std::string> refusal = removal_refusal(name, facts)) {
      return NotRemoved{"backup not deleted: " + name + ": " + *refusal};
    }
  }
  const std::optional<DiskSpace> before = read_disk_space();
  Removal removal = run_removal_steps(unique, progress);
  if (auto* removed = std::get_if<Removed>(&removal)) {
    removed->space = read_disk_space();
    if (before && removed->space) removed->freed = space_freed(*before, *removed->space);
  }
  return removal;
}

BackupsDescription describe_backups(const std::vector<std::string>& names, const SystemFacts& facts) {
  BackupsDescription description;
  const std::optional<ServiceState> state = facts.service ? facts.service(names) : std::nullopt;
  if (!state) {
    description.oldest = oldest_by_naming_scheme(names);
    return description;
  }
  description.service = true;
  const std::set<std::string> listed(names.begin(), names.end());
  if (state->active && listed.contains(*state->active)) description.active = state->active;
  if (!state->versions.empty() && listed.contains(state->versions.back())) {
    description.oldest = state->versions.back();
  }
  for (const auto& [name, text] : state->descriptions) {
    if (listed.contains(name)) description.details.emplace(name, decode_backup_description(text));
  }
  return description;
}

}  // namespace ravlin
