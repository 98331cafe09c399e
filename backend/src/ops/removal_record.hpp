#pragma once
// The record of the program's deletions, kept in its data folder. A deletion
// cannot be undone once its first step has deleted the refs; whatever stops
// it after that (the program killed, the power cut, a password dialog
// dismissed) leaves the backups half deleted: their snapshot folders still
// hold the space, the boot menu still names them. So each run is written down
// before its first step and after each step, each time whole and flushed
// (a new file, fsync, rename), and the next listing tells what is left.
//
// The record is written by a run that holds the deletion lock (see
// deletion_lock.hpp) and by nothing else, so that no two windows write over
// each other's runs. It is input, not truth: any program of the user can
// write it, so what it names is checked against the system before anything
// acts on it (see finish_removal).
//
// Plain C++: no bus, no GLib.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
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

// The steps after the refs' deletion, in order.
inline constexpr std::array<RemovalStep, 3> kLaterSteps{RemovalStep::prune_repository, RemovalStep::remove_snapshot,
                                                        RemovalStep::update_boot_menu};

// What runs left undone: the backups whose refs are gone, and the later
// steps (prune, snapshot folders, boot menu) still to run for some of them,
// in order. Never empty when there is one.
struct Leftover {
  std::vector<std::string> names;
  std::vector<RemovalStep> steps;

  friend bool operator==(const Leftover&, const Leftover&) = default;
};

// What `runs` have left, given the refs that exist now (`refs`, a listing).
// The one rule: a name whose ref exists has nothing left (it was never
// deleted, or was made anew), whatever its run says of its first step; a
// name whose ref is gone has the later steps that any of its runs has not
// recorded as succeeded (a name in several runs joins their steps). Names in
// their first run's order, each once.
std::optional<Leftover> left_of(const std::vector<RecordedRun>& runs, const std::set<std::string>& refs);

// A step's state as the record's text words it: "pending", "started",
// "succeeded" or "failed".
std::string_view state_name(StepState state);

// The record's text: {"generation": G, "runs": [{"names": [NAME, ...],
// "steps": [S1, S2, S3, S4]}, ...]}, each S "pending", "started", "succeeded"
// or "failed". G counts the record's writes, so that of two copies (the
// data folder's and the runtime folder's) the newer is known.
std::string record_text(const std::vector<RecordedRun>& runs, std::uint64_t generation = 0);

// What a record's text holds: its runs, each of its names that are backup
// names (is_backup_name), a run with none of them left out; the names that
// are not, in runs of their own with the steps of theirs, which nothing acts
// on; and its generation (0 when it gives none).
struct RecordRead {
  std::vector<RecordedRun> runs;
  std::vector<RecordedRun> not_names;
  std::uint64_t generation = 0;

  friend bool operator==(const RecordRead&, const RecordRead&) = default;
};
// None when the text is not such a record.
std::optional<RecordRead> read_record(std::string_view text);

// The record files and the runs of the run under way, for the program's run.
// Any thread may use it; the runs that write it hold the deletion lock.
class RemovalRecord {
 public:
  // `file`: the record in the data folder; empty, the runs are kept in
  // memory only. `fallback`: where the record is written whole when `file`
  // cannot be (the data folder's disk is full, or read-only): the user's
  // runtime folder; empty, nowhere.
  explicit RemovalRecord(std::filesystem::path file = {}, std::filesystem::path fallback = {});

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& fallback() const { return fallback_; }

  // The runs as the record holds them now: of the data folder's file and
  // the fallback, the one of the newer generation (the data folder's on a
  // tie). A file that cannot be read holds none; with `set_aside` it is
  // renamed to FILE.unreadable-N beside it first, for a person to read, and
  // take_unreadable() tells where, once. Names that are not backup names
  // are never among the runs; with `set_aside` they are written, with their
  // runs' steps, to FILE.set-aside-N beside it and leave the record, and
  // take_set_aside() tells which, once.
  std::vector<RecordedRun> runs(bool set_aside = false);
  std::optional<std::filesystem::path> take_unreadable();
  std::vector<std::string> take_set_aside();

  // How the last write went: `error` is errno of the data folder's file (0
  // when it was written there), `fallback_error` that of the fallback;
  // `written` tells where it went, if anywhere.
  struct Written {
    std::optional<std::filesystem::path> written;
    int error = 0;
    int fallback_error = 0;
  };
  Written last_write() const;

  // What a run calls, holding the deletion lock:

  // The record becomes `kept` and `run` (written whole before the run's
  // first step), and this record follows `run` by the id it returns. None,
  // and the record as it was, when it could not be written anywhere.
  using RunId = std::uint64_t;
  std::optional<RunId> start(std::vector<RecordedRun> kept, RecordedRun run);

  // The record becomes `runs` alone; false, and the record as it was, when
  // it could not be written anywhere.
  bool replace(std::vector<RecordedRun> runs);

  // The run's state; an unknown id gives a run of no names.
  RecordedRun run(RunId id) const;

  // `step` of run `id` is now `state`. A run whose steps all succeeded leaves
  // the record. The file is rewritten whole; a failure to write is ignored
  // (the next write puts it right, and a record that stays behind only runs
  // a step again).
  void set(RunId id, RemovalStep step, StepState state);
  // Run `id` is now of `names` alone (the others' refs are still there).
  void narrow(RunId id, std::vector<std::string> names);
  // Run `id` leaves the record: nothing of it ran.
  void drop(RunId id);

  // Writes `runs` to FILE.SUFFIX-N beside the record (beside the fallback
  // when the data folder cannot take it), for a person to read, and then
  // empties the record; where it went (nowhere for a record kept in memory).
  // Empty, with `error` set to the data folder's errno, when it could not be
  // written or the record not emptied.
  std::vector<std::filesystem::path> set_aside(std::string_view suffix, const std::vector<RecordedRun>& runs,
                                               int& error);

 private:
  struct Entry {
    RunId id;
    RecordedRun run;
  };
  bool write();  // the lock held
  // The entries become `runs`, written; the id of the first of them, or none
  // (and the entries as they were) when they could not be written.
  std::optional<RunId> rewrite(std::vector<RecordedRun> runs);  // the lock held
  // A record file's text, read; none when it is not there, or cannot be read
  // (set aside then, with `set_aside`).
  std::optional<RecordRead> read_file(const std::filesystem::path& file, bool set_aside);
  // Writes the names of `read` that are not backup names beside `file`, and
  // `file` again without them.
  void set_aside_not_names(const std::filesystem::path& file, const RecordRead& read);

  std::filesystem::path file_;
  std::filesystem::path fallback_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // as last written by this program's run
  RunId next_id_ = 1;
  // The newest generation read or written.
  std::uint64_t generation_ = 0;
  Written last_write_;
  std::optional<std::filesystem::path> unreadable_;
  std::vector<std::string> set_aside_;
};

// A name that left the record unacted on, why, and the steps its run had
// recorded; set_aside_text words them for a person to read:
// {"set_aside": [{"name", "reason", "steps": [S1, ...]}, ...]}.
struct NameSetAside {
  std::string name;
  std::string reason;
  std::array<StepState, 4> steps{};
};
std::string set_aside_text(const std::vector<NameSetAside>& names);

// Writes `text` to `file` whole: to a new file beside it, flushed to the disk,
// then renamed over it, and the folder flushed. 0, or the errno of what
// failed (the old file, if any, is then as it was).
int write_file_whole(const std::filesystem::path& file, std::string_view text);

// `file`.SUFFIX-N, the first N from 1 that names nothing yet.
std::filesystem::path free_name_beside(const std::filesystem::path& file, std::string_view suffix);

}  // namespace ravlin
