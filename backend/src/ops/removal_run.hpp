#pragma once
// A run that deletes: the deletion of backups in four privileged steps, the
// finish of what earlier deletions left undone, and the dismissal of that
// record. Each run holds the deletion lock (deletion_lock.hpp) and writes
// its record (removal_record.hpp) around each step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ops/backups.hpp"

namespace ravlin {

// One step starting (`ended` false) or ending; `succeeded` tells, at the end,
// whether its pkexec run started and exited with code 0. `waiting`: the step
// has yet to start, as the system's backup service is at work; nothing of
// ours runs meanwhile. `queued`: it has started and waits its turn.
struct StepProgress {
  RemovalStep step;
  bool ended = false;
  bool succeeded = false;
  bool waiting = false;
  // The step has started, and the gate waits for an earlier step (another
  // program's, or one that outlived its program) to end first.
  bool queued = false;
  // At the first step's end: the names whose refs are gone now (all of them
  // when it succeeded; some when it failed part-way, as a fresh listing
  // tells).
  std::vector<std::string> gone{};
};

// How often a run waiting for the system's backup service asks it again.
inline constexpr std::chrono::seconds kServicePollInterval{2};

// Called on the removing thread as each step starts and ends.
using RemovalProgress = std::function<void(const StepProgress&)>;

// The ref is deleted (`ostree refs --delete` through pkexec ended with exit
// code 0; ostree also says so when there was no such ref), and the repository
// prune, the snapshot directory removal and the boot menu update have run.
// `unfinished` holds those of the three later steps that did not succeed, in
// order: what is left of the backup takes space or lingers in the boot menu.
struct Removed {
  std::vector<RemovalStep> unfinished;
  // The backups whose refs this run deleted (a finish: those it finished).
  std::vector<std::string> deleted;
  // A first step that failed part-way: the backups whose refs are still
  // there, and why the step failed (as NotRemoved words it after "backup not
  // deleted: ").
  std::vector<std::string> kept;
  std::string kept_reason;
  // Each later step of this run that did not succeed, and why: "the
  // authentication was dismissed", "it was not authorized", "exit status N",
  // "ended by signal N" or "pkexec could not be started (WHY)".
  struct Failure {
    RemovalStep step;
    std::string reason;
  };
  std::vector<Failure> failed;
  // A finish: the recorded names it did not act on, and why (finish_removal).
  struct SetAside {
    std::string name;
    std::string reason;
  };
  std::vector<SetAside> set_aside;
  // The run's record, when it went to the fallback (the runtime folder) as
  // the data folder's could not be written, and that errno.
  std::optional<std::filesystem::path> record_fallback;
  int record_error = 0;
  // What this run and earlier ones left undone, as the record holds it now.
  std::optional<Leftover> left;
  // For remove_backups: the free space just after the last step, and how much
  // more of it there is than just before the first; none when df did not tell.
  std::optional<DiskSpace> space;
  std::optional<std::uint64_t> freed;
};

// Nothing was deleted: the name was not accepted, or the ref's deletion did
// not succeed, so nothing else ran. `reason` is a short text for the page:
// a refusal of removal_refusal, or why the ref's deletion did not succeed,
// "backup not deleted: " and
// - "the authentication was dismissed": pkexec exited with 126, the person
//   closed its authentication dialog;
// - pkexec_127_cause's words: pkexec exited with 127, as it does for a wrong
//   password, without an authentication agent, when the policy says no, when
//   it cannot reach polkit and when it cannot run the program;
// - "the step was refused: WHY": the gate refused it (gate_protocol.hpp),
//   in its own words;
// - "the deletion was refused or failed (exit status N)": any other status,
//   ostree's own failure;
// - "the deletion ended by signal N";
// - "pkexec could not be started (WHY)".
struct NotRemoved {
  std::string reason;
};

using Removal = std::variant<Removed, NotRemoved>;

// Why `name` may not be deleted, given `standing`, as the page is told; none
// when it may. The checks, in this order:
// - "backup not deleted: the name is not accepted": not is_backup_name;
// - "backup not deleted: it is not in the list": not a name of the last
//   successful listing of this run (a name that holds other refs below it,
//   such as "a" for "a/b", is not one either);
// - "backup not deleted: it no longer exists": a whole answer of the service
//   listed it before, and `standing`'s whole answer does not: the service
//   deleted it meanwhile (the name then leaves the remembered listing);
// - "backup not deleted: it is the system's active version": the service's
//   ActiveVersion, now or at its last whole answer;
// - "backup not deleted: it is the system's first backup": one of
//   first_backups of the service's versions, now or at its last whole
//   answer; when the service is absent, of the oldest of the listing by the
//   naming scheme;
// - "backup not deleted: the system's backup service is busy": its Running
//   is true, or it is there but did not answer in whole (in time, with its
//   versions and both properties, a non-empty active version among them);
// - "backup not deleted: a system rollback is pending": the rollback record.
// A whole answer of the service is remembered in `facts.memory` first.
std::optional<std::string> removal_refusal(const std::string& name, const Standing& standing,
                                           const SystemFacts& facts);

// Deletes the backup `name` in four steps, each a pkexec run of the gate
// (`facts.gate`), which runs the step as root: the ref from /osroot/repo, a
// prune of that repository, "/osroot/snapshot/" + name, and the boot menu by
// update-grub. The
// later steps run only once the first one has succeeded, and the name then
// leaves the remembered listing. Nothing runs when removal_refusal, asked
// with standing_of(facts), refuses; the refusal is the reason; a first step
// that does not succeed gives its reason as NotRemoved tells. `progress`
// hears of each step that runs, as it starts and as it ends. Throws only
// when memory runs out, or what `progress` throws.
Removal remove_backup(const std::string& name, const RemovalProgress& progress = {}, const SystemFacts& facts = {});

// Deletes the backups `names` in one run of the same four steps, each a
// pkexec run for all of them at once: their refs, a prune, their snapshot
// folders ("rm -rf /osroot/snapshot/A /osroot/snapshot/B ..."), and the boot
// menu. For one name the steps are remove_backup's. A name given twice counts
// once; more names than the listing holds are refused at once ("backup not
// deleted: more backups were named than are listed"). Every name is checked
// as remove_backup checks it before anything runs (the service is asked
// once, for all of them): the first one refused refuses the whole run, with
// "backup not deleted: NAME: REASON", REASON as remove_backup words it after
// its "backup not deleted: ". No names: "backup not deleted: no backup was
// named". The free space (read_disk_space) is read just before the first
// step and just after the last; Removed tells it and what the run freed.
//
// Before anything is asked of the system, the run takes the deletion lock
// (`facts.deletion_lock`): "backup not deleted: another deletion is running"
// when another run of any Ravlin process holds it, and holds it to its end.
// The run is in `facts.removals` from before its first step ("backup not
// deleted: the record of the deletion could not be written: WHY" when
// neither the data folder nor the fallback takes it, WHY the data folder's
// strerror) until all its steps have succeeded.
//
// Once the first step has succeeded the run goes on to its end, whatever
// comes: the names leave the remembered listing, and each later step runs
// even when the one before it failed. A first step that fails after ostree
// ran (any status but pkexec's 126 and 127 and the gate's refusal, or a
// signal) may have deleted
// some refs: a fresh listing tells which, and those go on through the later
// steps as if the first had succeeded for them alone (Removed tells which
// stay, and why); when that listing fails the run stays in the record as it
// is, for the next listing to tell. Each step's program outlives this one
// (RunTie::outlives_us); once it has succeeded, `sync` flushes the file
// systems, and only then does the record say that it succeeded (a `sync`
// that fails leaves it "started"). A step that the gate holds back behind an
// earlier one (another program's) is told as `queued`, once. Before the
// second, third and fourth step the run waits while the system's backup
// service is at work or does not answer in whole (`progress` hears a
// `waiting` step once; the service is asked every kServicePollInterval);
// one that is absent holds nothing up.
Removal remove_backups(const std::vector<std::string>& names, const RemovalProgress& progress = {},
                       const SystemFacts& facts = {});

// What earlier deletions left undone, as the record says now of the names
// that the last listing no longer holds (left_of); none before a listing.
std::optional<Leftover> unfinished_removal(const SystemFacts& facts);

// Runs the later steps that earlier deletions left undone, once for all
// their backups: the prune, the removal of their snapshot folders, the boot
// menu, as remove_backups runs them (the same arguments, lock, waits, sync
// and record), each only when it is left for any of them. The record is any
// program's to write, so right before the first step the system is asked
// afresh: the refs are listed again (through the gate) and the backup
// service asked; and the refs are listed once more right before the
// snapshot folders go, when a step or a wait came between (a name listed
// again is set aside as "listed"). A recorded name is acted on only when it
// passes the name check, is not listed now, is not among the service's
// versions, neither holds nor lies inside a listed backup's folder, and is
// neither the service's active version nor its first backup; any other name
// leaves the record, written aside to FILE.set-aside-N with its reason, and
// Removed::set_aside tells which and why: "not a backup name", "listed",
// "listed by the backup service", "holds or is inside a listed backup",
// "the system's active version", "the system's first backup". (A name that
// the last listing held and the fresh one holds too was never offered: it
// leaves the record without a word.)
//
// Refused, with nothing run, as "cleanup not finished: REASON": "another
// deletion is running", "nothing is left to finish", "the system's backup
// service is busy", "a system rollback is pending", "the backups could not
// be listed (WHY)" (WHY as a step's failure), "the record of the deletion
// could not be written: WHY".
Removal finish_removal(const RemovalProgress& progress = {}, const SystemFacts& facts = {});

// Sets the record of earlier deletions aside for good: what it offers (the
// backups the last listing no longer holds, and the steps left for them,
// pending) is written to FILE.dismissed-N, for a person to finish by hand,
// and the record is emptied; where that file is. Refused as "cleanup
// not dismissed: REASON": "another deletion is running", "nothing is left
// to finish", or the strerror of a rename that failed.
using Dismissal = std::variant<std::vector<std::filesystem::path>, NotRemoved>;
Dismissal dismiss_removal(const SystemFacts& facts);

}  // namespace ravlin
