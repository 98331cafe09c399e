#include "ops/removal_run.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ops/tool_run.hpp"

namespace ravlin {

namespace {

std::vector<std::string> with_each(std::vector<std::string> args, std::string_view prefix,
                                   const std::vector<std::string>& names) {
  for (const std::string& name : names) args.push_back(std::string(prefix) + name);
  return args;
}

// The pkexec arguments of `step` for `names`: the gate, then the step as
// the gate runs it (by the program's absolute path, as root).
std::vector<std::string> step_args(RemovalStep step, const std::vector<std::string>& names,
                                   const SystemFacts& facts) {
  const std::string gate = facts.gate.string();
  switch (step) {
    case RemovalStep::delete_ref:
      return with_each({gate, "ostree", "refs", "--repo", "/osroot/repo", "--delete"}, "", names);
    case RemovalStep::prune_repository:
      return {gate, "ostree", "prune", "--repo", "/osroot/repo", "--refs-only"};
    case RemovalStep::remove_snapshot:
      return with_each({gate, "rm", "-rf"}, "/osroot/snapshot/", names);
    case RemovalStep::update_boot_menu:
      break;
  }
  return {gate, "update-grub"};
}

// Why the refs' deletion did not succeed, as NotRemoved words it after
// "backup not deleted: ".
std::string deletion_failure(const ToolRun& run) {
  const std::string why = step_failure(run);
  if (why.starts_with("ended by signal ")) return "the deletion " + why;
  if (why.starts_with("exit status ")) return "the deletion was refused or failed (" + why + ")";
  return why;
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

// Why a listing did not succeed, in a step's words.
std::string listing_failure(const Listing& listing) {
  if (!listing.exit_status) return "pkexec could not be started or was ended by a signal";
  if (!listing.refusal.empty()) return listing.refusal;
  return "exit status " + std::to_string(*listing.exit_status);
}

// Whether `name` is listed by `listing` (a successful one), or holds a
// listed backup's folder (a ref NAME/...).
bool holds_or_is_listed(const std::string& name, const Listing& listing) {
  return std::any_of(listing.answer.begin() + 1, listing.answer.end(), [&](const std::string& ref) {
    return ref == name || ref.starts_with(name + "/");
  });
}

// The steps of one run of `run_id` in `facts.removals`, from the first that
// is left; see remove_backups. Each step is recorded as started before it
// runs and, once what it did is flushed to the disk, with its end; a later
// step runs only when it is left. `recheck` (a finish): the refs are listed
// again right before the snapshot folders are removed.
Removal run_recorded_steps(RemovalRecord::RunId run_id, const RemovalProgress& progress, const SystemFacts& facts,
                           bool recheck = false) {
  RemovalRecord& record = *facts.removals;
  std::vector<std::string> names = record.run(run_id).names;
  // Whether the refs were listed since the last step or wait: a finish
  // lists them right before it starts.
  bool listed_just_now = recheck;
  const auto wait_for_service = [&](RemovalStep step) {
    // Never beside the service's own job, which prunes, deletes snapshots
    // and updates the boot menu too; nothing of ours runs while we wait.
    bool told = false;
    while (service_at_work(facts)) {
      if (!told && progress) progress({step, false, false, true});
      told = true;
      listed_just_now = false;
      std::this_thread::sleep_for(kServicePollInterval);
    }
  };
  const auto start_step = [&](RemovalStep step) {
    if (step != RemovalStep::delete_ref) wait_for_service(step);
    listed_just_now = false;
    record.set(run_id, step, StepState::started);
    if (progress) progress({step, false, false});
    bool queued = false;
    const auto heard = [&](std::string_view standard_error) {
      if (queued || !gate_waits(standard_error)) return;
      queued = true;
      if (progress) progress({.step = step, .queued = true});
    };
    return run_tool("pkexec", step_args(step, names, facts), RunTie::outlives_us, heard);
  };
  // What a step did reaches the disk before the record says it is done, so
  // that a power cut can leave a step to run again, never one marked done
  // whose effect was lost; a flush that fails leaves the step "started".
  const auto flush = [] { return step_succeeded(run_tool("sync", {}, RunTie::outlives_us)); };

  Removed removed;
  // A finish acts on a record that any program can write, minutes after its
  // names were checked: a backup made anew under one of them since keeps
  // its folder (and the gate checks again, as root). Whether `step` is to
  // run for the names whose refs a fresh listing still does not hold; when
  // not, it is recorded as done for none, or as failed when the listing
  // failed.
  const auto names_still_gone = [&](RemovalStep step) {
    const Listing fresh = list_backups(facts.gate);
    if (fresh.answer.front() != "true") {
      record.set(run_id, step, StepState::failed);
      removed.unfinished.push_back(step);
      removed.failed.push_back({step, "the backups could not be listed (" + listing_failure(fresh) + ")"});
      return false;
    }
    const auto listed_again = std::stable_partition(names.begin(), names.end(), [&](const std::string& name) {
      return !holds_or_is_listed(name, fresh);
    });
    for (auto name = listed_again; name != names.end(); ++name) removed.set_aside.push_back({*name, "listed"});
    if (listed_again != names.end()) {
      names.erase(listed_again, names.end());
      record.narrow(run_id, names);
    }
    if (names.empty()) record.set(run_id, step, StepState::succeeded);
    return !names.empty();
  };
  if (record.run(run_id).left(RemovalStep::delete_ref)) {
    const ToolRun deletion = start_step(RemovalStep::delete_ref);
    std::vector<std::string> gone = names;
    if (!step_succeeded(deletion)) {
      const std::string failure = deletion_failure(deletion);
      const auto not_removed = [&] {
        if (progress) progress({RemovalStep::delete_ref, true, false});
        return NotRemoved{"backup not deleted: " + failure};
      };
      if (step_ran_nothing(deletion)) {
        record.drop(run_id);
        return not_removed();
      }
      // ostree ran and failed, or was ended: it may have deleted some of the
      // refs before it stopped. The system tells which.
      const Listing fresh = list_backups(facts.gate);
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
      record.narrow(run_id, gone);
      if (flush()) record.set(run_id, RemovalStep::delete_ref, StepState::succeeded);
      names = gone;
    } else if (flush()) {
      record.set(run_id, RemovalStep::delete_ref, StepState::succeeded);
    }
    for (const std::string& name : gone) facts.memory->forget(name);
    if (progress) progress({.step = RemovalStep::delete_ref, .ended = true, .succeeded = removed.kept.empty(), .gone = gone});
  }
  // With the refs gone the backups are gone; what is left of them only takes
  // space or lingers in the boot menu, so each later step runs even when the
  // one before it was refused or failed.
  for (RemovalStep step : kLaterSteps) {
    if (!record.run(run_id).left(step)) continue;
    if (step == RemovalStep::remove_snapshot && recheck) {
      wait_for_service(step);
      if (!listed_just_now && !names_still_gone(step)) continue;
    }
    const ToolRun run = start_step(step);
    const bool ok = step_succeeded(run);
    if (ok && flush()) record.set(run_id, step, StepState::succeeded);
    if (!ok) record.set(run_id, step, StepState::failed);
    if (progress) progress({step, true, ok});
    if (!ok) {
      removed.unfinished.push_back(step);
      removed.failed.push_back({step, step_failure(run)});
    }
  }
  removed.deleted = names;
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

namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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
  // Each name once, whether it is acted on; a name in several runs joins
  // their steps, so that no step left by one of them is taken for done.
  std::map<std::string, bool> acted_on;
  for (const RecordedRun& recorded : runs) {
    const std::optional<Leftover> left = left_of({recorded}, {});
    if (!left) continue;  // all its later steps ran
    bool acted = false;
    for (const std::string& name : recorded.names) {
      if (const auto known = acted_on.find(name); known != acted_on.end()) {
        acted = acted || known->second;
        continue;
      }
      acted_on[name] = false;
      // Listed then and now: its ref was never deleted, nothing was offered.
      if (refs.contains(name) && !offered.contains(name)) continue;
      if (std::optional<std::string> reason = set_aside_reason(name, refs, service, kept)) {
        plan.set_aside.push_back({name, std::move(*reason)});
        continue;
      }
      plan.run.names.push_back(name);
      acted_on[name] = true;
      acted = true;
    }
    if (!acted) continue;
    for (RemovalStep step : left->steps) plan.run.at(step) = StepState::pending;
  }
  return plan;
}

// The names set aside, each with the steps its first run recorded.
std::vector<NameSetAside> with_steps(const std::vector<Removed::SetAside>& set_aside,
                                     const std::vector<RecordedRun>& runs) {
  std::vector<NameSetAside> names;
  for (const Removed::SetAside& each : set_aside) {
    NameSetAside named{each.name, each.reason};
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const RecordedRun& recorded) {
      return holds(recorded.names, each.name);
    });
    if (run != runs.end()) named.steps = run->steps;
    names.push_back(std::move(named));
  }
  return names;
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
  const Listing fresh = list_backups(facts.gate);
  if (fresh.answer.front() != "true") return refused("the backups could not be listed (" + listing_failure(fresh) + ")");
  const std::set<std::string> refs(fresh.answer.begin() + 1, fresh.answer.end());
  FinishPlan plan = plan_finish(runs, std::set<std::string>(offered->names.begin(), offered->names.end()), refs,
                                standing.service, kept);
  // What is set aside is kept beside the record, for a person to read; it
  // stays in the record when it cannot be.
  std::vector<RecordedRun> kept_runs;
  if (!plan.set_aside.empty() && !record.file().empty()) {
    const std::filesystem::path aside = free_name_beside(record.file(), "set-aside");
    const std::string text = set_aside_text(with_steps(plan.set_aside, runs));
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
    Removal removal = told_where_recorded(run_recorded_steps(*run_id, progress, facts, true), written, record);
    if (auto* removed = std::get_if<Removed>(&removal)) {
      removed->set_aside.insert(removed->set_aside.begin(), plan.set_aside.begin(), plan.set_aside.end());
    }
    return removal;
  });
}

Dismissal dismiss_removal(const SystemFacts& facts) {
  const auto refused = [](std::string_view reason) {
    return NotRemoved{"cleanup not dismissed: " + std::string(reason)};
  };
  const DeletionLock lock(facts.deletion_lock);
  if (!lock.held()) return refused(lock_refusal(lock));
  const std::optional<Leftover> offered = unfinished_removal(facts);
  if (!offered) return refused("nothing is left to finish");
  // What was offered, not the record as it stands: a name whose ref is
  // listed was never deleted, and its folder is no one's to remove by hand.
  RecordedRun left{offered->names, {StepState::succeeded, StepState::succeeded, StepState::succeeded,
                                    StepState::succeeded}};
  for (RemovalStep step : offered->steps) left.at(step) = StepState::pending;
  int error = 0;
  std::vector<std::filesystem::path> aside = facts.removals->set_aside("dismissed", {left}, error);
  if (error != 0) return refused(std::generic_category().message(error));
  return aside;
}

}  // namespace ravlin
