#pragma once
// The record of the program's deletions, kept in its data folder. A deletion
// cannot be undone once its first step has deleted the refs; whatever stops
// it after that (the program killed, the power cut, a password dialog
// dismissed) leaves the backups half deleted: their snapshot folders still
// hold the space, the boot menu still names them. So each run is written down
// before its first step and after each step, each time whole and flushed
// (a new file, fsync, rename), and the next listing tells what is left.
//
// Plain C++: no bus, no GLib.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin {

// The four steps of a removal, in the order they run.
enum class RemovalStep { delete_ref = 1, prune_repository, remove_snapshot, update_boot_menu };

// Where a run's step is at. A step "started" and never "ended" may have run
// in part or whole: it counts as left, and runs again.
enum class StepState { pending, started, succeeded, failed };

// One run of the four steps for `names`.
struct RecordedRun {
  std::vector<std::string> names;
  std::array<StepState, 4> steps{};  // by RemovalStep, delete_ref first

  StepState& at(RemovalStep step) { return steps[static_cast<std::size_t>(step) - 1]; }
  StepState at(RemovalStep step) const { return steps[static_cast<std::size_t>(step) - 1]; }
  // Whether `step` is still to run: not recorded as succeeded.
  bool left(RemovalStep step) const { return at(step) != StepState::succeeded; }

  friend bool operator==(const RecordedRun&, const RecordedRun&) = default;
};

// What earlier runs left undone: the backups whose refs are gone, and the
// later steps (prune, snapshot folders, boot menu) still to run for some of
// them, in order. Never empty when there is one.
struct Leftover {
  std::vector<std::string> names;
  std::vector<RemovalStep> steps;

  friend bool operator==(const Leftover&, const Leftover&) = default;
};

// The record's text: {"runs": [{"names": [NAME, ...], "steps": [S1, S2, S3,
// S4]}, ...]}, each S "pending", "started", "succeeded" or "failed".
std::string record_text(const std::vector<RecordedRun>& runs);

// The runs of a record's text; none when the text is not such a record, or
// when a name in it is not a backup name (is_backup_name), since a name from
// it is handed to rm -rf.
std::optional<std::vector<RecordedRun>> read_record(std::string_view text);

// The record file and the runs it holds, for the program's run. Any thread
// may use it; the deletions that write it run one at a time.
class RemovalRecord {
 public:
  // `file` empty: the runs are kept in memory only.
  explicit RemovalRecord(std::filesystem::path file = {});

  const std::filesystem::path& file() const { return file_; }

  // After a successful listing of `listed`: reads the file afresh, and sets
  // aside (renames to FILE.unreadable-N) one that cannot be read. A run's
  // names that are listed leave it, since their refs are there (never
  // deleted, or made again); what remains of a run whose first step did not
  // fail is half deleted. Runs with nothing left leave the record.
  void reconcile(const std::vector<std::string>& listed);

  // What is left to finish, as known since the last reconcile or run; none
  // before any listing.
  std::optional<Leftover> leftover() const;

  // A new run of `names`, every step pending, written before its first step.
  // None (and nothing recorded) when the file could not be written.
  using RunId = std::uint64_t;
  std::optional<RunId> begin(std::vector<std::string> names);

  // Every run with something left becomes one run of all their names, each
  // step left when it is left for any of them; none when nothing is left, or
  // when the file could not be written.
  std::optional<RunId> merge_left();

  // The run's state; an unknown id gives a run of no names.
  RecordedRun run(RunId id) const;

  // `step` of run `id` is now `state`. A run whose first step failed, or whose
  // steps all succeeded, leaves the record. The file is rewritten whole; a
  // failure to write is ignored (the next write puts it right, and a record
  // that stays behind only runs a step again).
  void set(RunId id, RemovalStep step, StepState state);

 private:
  struct Entry {
    RunId id;
    RecordedRun run;
  };
  bool write() const;  // the lock held
  void load();         // the lock held

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  RunId next_id_ = 1;
  bool reconciled_ = false;
};

// Writes `text` to `file` whole: to a new file beside it, flushed to the disk,
// then renamed over it, and the folder flushed. False when any of that failed
// (the old file, if any, is then as it was).
bool write_file_whole(const std::filesystem::path& file, std::string_view text);

}  // namespace ravlin
