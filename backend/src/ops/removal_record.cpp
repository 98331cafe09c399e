/*
 * Keeps the runs of deletions and the states of their four steps as JSON on disk, so that a later
 * start of the program can tell what was left undone. A change goes to entries_ first, and write()
 * then replaces the whole file, or falls back to a second place when the first cannot be written.
 * With a file to read, runs() answers from disk and not from entries_; its caller hands back to
 * start() the runs worth keeping. A generation number tells which of two files is newer. mutex_
 * guards the shared members: write() and rewrite() expect it held, while read_file() and
 * set_aside_not_names() take it themselves.
 */
#include "ops/removal_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backup_name.hpp"

namespace ravlin {

namespace {

// Used for writing and for reading, so the two agree. Changing a word here makes records already
// on disk unreadable, since read_record refuses an unknown state.
constexpr std::array<std::pair<StepState, std::string_view>, 4> state_names{{
    {StepState::pending, "pending"},
    {StepState::started, "started"},
    {StepState::succeeded, "succeeded"},
    {StepState::failed, "failed"},
}};

std::optional<StepState> state_named(std::string_view name) {
  for (const auto& [state, known] : state_names) {
    if (known == name) return state;
  }
  return std::nullopt;
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// One write may take only part of the text: if 4 of 10 bytes go, the loop continues with the other
// 6. An interrupted call is repeated; on any other failure errno still tells why.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Flushes the folder that holds `file`, so that a rename or removal in it
// outlives a power cut.
bool sync_folder_of(const std::filesystem::path& file) {
  // A bare file name has no parent path, so the current folder is flushed.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const FileDescriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

}  // namespace

std::string_view state_name(StepState state) {
  for (const auto& [known, name] : state_names) {
    if (known == state) return name;
  }
  // Reached only by a value that is not in the table.
  return "pending";
}

namespace {

nlohmann::json steps_json(const std::array<StepState, 4>& steps) {
  nlohmann::json list = nlohmann::json::array();
  for (StepState state : steps) list.push_back(state_name(state));
  return list;
}

// A name that is not valid UTF-8 is written with U+FFFD in its place, which
// the name check refuses when it is read again.
std::string dumped(const nlohmann::json& value) {
  return value.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Steps are written by position, not by name, so their order in the array is part of the format: a
// run might read ["succeeded", "failed", "pending", "pending"].
std::string record_text(const std::vector<RecordedRun>& runs, std::uint64_t generation) {
  nlohmann::json list = nlohmann::json::array();
  for (const RecordedRun& run : runs) list.push_back({{"names", run.names}, {"steps", steps_json(run.steps)}});
  return dumped({{"generation", generation}, {"runs", std::move(list)}});
}

// This has no "runs" member, so read_record would refuse it as a record.
std::string set_aside_text(const std::vector<NameSetAside>& names) {
  nlohmann::json list = nlohmann::json::array();
  for (const NameSetAside& each : names) {
    list.push_back({{"name", each.name}, {"reason", each.reason}, {"steps", steps_json(each.steps)}});
  }
  return dumped({{"set_aside", std::move(list)}});
}

// All or nothing: one malformed entry, unknown state or step count other than four refuses the
// whole text, so no run is silently lost from a record that is then rewritten. The parser is told
// not to throw; bad JSON gives a discarded value, which is not an object.
std::optional<RecordRead> read_record(std::string_view text) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto runs = record.find("runs");
  if (runs == record.end() || !runs->is_array()) return std::nullopt;
  RecordRead read;
  if (const auto generation = record.find("generation"); generation != record.end()) {
    // A record without a generation is accepted, but one that is negative, fractional or not a
    // number is not.
    if (!generation->is_number_unsigned()) return std::nullopt;
    read.generation = generation->get<std::uint64_t>();
  }
  for (const nlohmann::json& entry : *runs) {
    if (!entry.is_object()) return std::nullopt;
    const auto names = entry.find("names");
    const auto steps = entry.find("steps");
    if (names == entry.end() || !names->is_array() || steps == entry.end() || !steps->is_array() ||
        steps->size() != 4) {
      return std::nullopt;
    }
    RecordedRun run;
    // An entry that mixes valid and invalid names is split in two, both with the same steps. An
    // entry with no names at all yields neither.
    RecordedRun not_names;
    for (std::size_t i = 0; i < 4; ++i) {
      const nlohmann::json& state = (*steps)[i];
      const std::optional<StepState> known =
          state.is_string() ? state_named(state.get_ref<const std::string&>()) : std::nullopt;
      if (!known) return std::nullopt;
      run.steps[i] = *known;
    }
    not_names.steps = run.steps;
    for (const nlohmann::json& name : *names) {
      if (!name.is_string()) return std::nullopt;
      const std::string& text = name.get_ref<const std::string&>();
      (is_backup_name(text) ? run : not_names).names.push_back(text);
    }
    if (!run.names.empty()) read.runs.push_back(std::move(run));
    if (!not_names.names.empty()) read.not_names.push_back(std::move(not_names));
  }
  return read;
}

// Returns 0 or an errno. The text goes to a ".new" file first and is renamed over `file`, so a
// reader finds the old text or the new, never half of one. If only the last folder flush fails, an
// error is returned although the new text is already in place.
int write_file_whole(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path fresh = file;
  fresh += ".new";
  {
    // The inner block closes the descriptor before the rename. The data is flushed first, or a
    // power cut could leave the new name on incomplete content.
    const FileDescriptor out{::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return errno;
    if (!write_all(out.fd, text) || ::fsync(out.fd) != 0) {
      // Kept before unlink, which may overwrite errno.
      const int error = errno;
      ::unlink(fresh.c_str());
      return error;
    }
  }
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return error;
  }
  return sync_folder_of(file) ? 0 : errno;
}

// Counts up from 1: for "a.json" and "unreadable" it tries "a.json.unreadable-1", then "-2". The
// status is that of the link itself, so a dangling symlink counts as taken.
std::filesystem::path free_name_beside(const std::filesystem::path& file, std::string_view suffix) {
  for (unsigned n = 1;; ++n) {
    std::filesystem::path aside = file;
    aside += "." + std::string(suffix) + "-" + std::to_string(n);
    // A name whose state cannot be read is taken too: the rename into it
    // then fails, and says why, rather than this looking for ever.
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::symlink_status(aside, error).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) return aside;
  }
}

// A name still in `refs` has not been deleted, so nothing is left to do after it. With runs {a, b}
// and {b, c}, both with steps left, and refs {a}, the names are b and c, each once, and the steps
// are those of both runs together.
std::optional<Leftover> left_of(const std::vector<RecordedRun>& runs, const std::set<std::string>& refs) {
  Leftover leftover;
  std::set<std::string> named;
  std::set<RemovalStep> steps;
  for (const RecordedRun& run : runs) {
    std::vector<RemovalStep> left;
    for (RemovalStep step : kLaterSteps) {
      if (run.left(step)) left.push_back(step);
    }
    if (left.empty()) continue;
    bool any = false;
    for (const std::string& name : run.names) {
      if (refs.contains(name)) continue;
      any = true;
      if (named.insert(name).second) leftover.names.push_back(name);
    }
    // A run whose names all still have refs adds no steps.
    if (any) steps.insert(left.begin(), left.end());
  }
  if (leftover.names.empty()) return std::nullopt;
  leftover.steps.assign(steps.begin(), steps.end());
  return leftover;
}

RemovalRecord::RemovalRecord(std::filesystem::path file, std::filesystem::path fallback)
    : file_(std::move(file)), fallback_(std::move(fallback)) {}

// A file that cannot be opened counts as no record and stays where it is. One that opens but does
// not parse, an empty one included, is renamed when `set_aside` is true.
std::optional<RecordRead> RemovalRecord::read_file(const std::filesystem::path& file, bool set_aside) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;  // none yet
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<RecordRead> read = in.bad() ? std::nullopt : read_record(text.str());
  if (read) return read;
  if (set_aside) {
    // Set aside where a person can still read it, under a name of its own.
    const std::filesystem::path aside = free_name_beside(file, "unreadable");
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    if (!error) {
      sync_folder_of(file);
      std::lock_guard lock(mutex_);
      unreadable_ = aside;
    }
  }
  return std::nullopt;
}

// The copy is written before the record is changed: if the copy fails, the record keeps the names,
// and a stop between the two leaves them in both files rather than in neither.
void RemovalRecord::set_aside_not_names(const std::filesystem::path& file, const RecordRead& read) {
  std::vector<NameSetAside> names;
  for (const RecordedRun& run : read.not_names) {
    for (const std::string& name : run.names) names.push_back({name, "not a backup name", run.steps});
  }
  if (write_file_whole(free_name_beside(file, "set-aside"), set_aside_text(names)) != 0) return;
  std::lock_guard lock(mutex_);
  // With no valid run left the file goes; otherwise it is rewritten with a higher generation than
  // the one just read, which runs() has already taken into generation_.
  if (read.runs.empty()) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error || !sync_folder_of(file)) return;
  } else if (write_file_whole(file, record_text(read.runs, ++generation_)) != 0) {
    return;
  }
  for (const NameSetAside& each : names) set_aside_.push_back(each.name);
}

std::vector<RecordedRun> RemovalRecord::runs(bool set_aside) {
  if (file_.empty()) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRun> runs;
    for (const Entry& entry : entries_) runs.push_back(entry.run);
    return runs;
  }
  // The fallback is written only when the data folder's file cannot be, and
  // goes once the data folder takes the record again; should both be there
  // (a removal that failed, a program that was killed between the two), the
  // newer counts.
  const std::optional<RecordRead> data = read_file(file_, set_aside);
  const std::optional<RecordRead> fallback = fallback_.empty() ? std::nullopt : read_file(fallback_, set_aside);
  // On a tie the data folder's file counts: 5 against 6 picks the fallback, 5 against 5 does not.
  const bool fallback_newer = fallback && (!data || fallback->generation > data->generation);
  const std::optional<RecordRead>& read = fallback_newer ? fallback : data;
  {
    std::lock_guard lock(mutex_);
    // The next write must be newer than both files, whichever was picked: after 5 and 7 it gets 8.
    for (const std::optional<RecordRead>& each : {data, fallback}) {
      if (each) generation_ = std::max(generation_, each->generation);
    }
  }
  if (!read) return {};
  if (set_aside && !read->not_names.empty()) set_aside_not_names(fallback_newer ? fallback_ : file_, *read);
  return read->runs;
}

std::optional<std::filesystem::path> RemovalRecord::take_unreadable() {
  std::lock_guard lock(mutex_);
  // Handed out once; the next call gives none until another file is set aside.
  return std::exchange(unreadable_, std::nullopt);
}

std::vector<std::string> RemovalRecord::take_set_aside() {
  std::lock_guard lock(mutex_);
  return std::exchange(set_aside_, {});
}

RemovalRecord::Written RemovalRecord::last_write() const {
  std::lock_guard lock(mutex_);
  return last_write_;
}

// Call with mutex_ held. The outcome is also left in last_write_. Without a file path the record
// lives in memory only, and this succeeds at once.
bool RemovalRecord::write() {
  last_write_ = {};
  if (file_.empty()) return true;
  std::vector<RecordedRun> runs;
  for (const Entry& entry : entries_) runs.push_back(entry.run);
  std::error_code error;
  if (runs.empty()) {
    if (!fallback_.empty()) std::filesystem::remove(fallback_, error);
    // Removing a file that does not exist is no error.
    std::filesystem::remove(file_, error);
    if (error) {
      last_write_.error = error.value();
      return false;
    }
    if (!sync_folder_of(file_)) {
      last_write_.error = errno;
      return false;
    }
    return true;
  }
  // Both places get the same text and generation, so a fallback written now outranks an older file
  // left in the data folder.
  const std::string text = record_text(runs, ++generation_);
  last_write_.error = write_file_whole(file_, text);
  if (last_write_.error == 0) {
    // The data folder's file is the record again: a fallback would hide it.
    if (!fallback_.empty()) std::filesystem::remove(fallback_, error);
    last_write_.written = file_;
    return true;
  }
  if (fallback_.empty()) return false;
  std::filesystem::create_directories(fallback_.parent_path(), error);
  if (!error) {
    // Only the owner may enter the fallback's folder; if that cannot be set, nothing is written
    // there.
    std::filesystem::permissions(fallback_.parent_path(), std::filesystem::perms::owner_all, error);
  }
  last_write_.fallback_error = error ? error.value() : write_file_whole(fallback_, text);
  if (last_write_.fallback_error != 0) return false;
  last_write_.written = fallback_;
  return true;
}

// Replaces all entries, under fresh consecutive ids, so ids given out earlier no longer match. If
// the write fails, the former entries come back with their ids, but the numbers used meanwhile are
// not reused.
std::optional<RemovalRecord::RunId> RemovalRecord::rewrite(std::vector<RecordedRun> runs) {
  std::vector<Entry> before = std::move(entries_);
  entries_.clear();
  const RunId first = next_id_;
  for (RecordedRun& run : runs) entries_.push_back({next_id_++, std::move(run)});
  if (write()) return first;
  entries_ = std::move(before);
  return std::nullopt;
}

std::optional<RemovalRecord::RunId> RemovalRecord::start(std::vector<RecordedRun> kept, RecordedRun run) {
  std::lock_guard lock(mutex_);
  // Counted before the new run is appended: with two kept runs and a first id of 5, the new run is
  // 5 + 2 = 7.
  const RunId others = kept.size();
  kept.push_back(std::move(run));
  const std::optional<RunId> first = rewrite(std::move(kept));
  if (!first) return std::nullopt;
  return *first + others;
}

bool RemovalRecord::replace(std::vector<RecordedRun> runs) {
  std::lock_guard lock(mutex_);
  return rewrite(std::move(runs)).has_value();
}

RecordedRun RemovalRecord::run(RunId id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.id == id) return entry.run;
  }
  // An unknown id, such as that of a finished run, gives an empty run.
  return {};
}

// A run whose four steps have all succeeded leaves the record. A failed write does not undo the
// change in memory; last_write() tells of it.
void RemovalRecord::set(RunId id, RemovalStep step, StepState state) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.id != id) continue;
    entry.run.at(step) = state;
    const RecordedRun& run = entry.run;
    const bool done = std::none_of(run.steps.begin(), run.steps.end(),
                                   [](StepState each) { return each != StepState::succeeded; });
    // This invalidates `entry` and `run`, so the method must return without going on with the
    // loop.
    if (done) std::erase_if(entries_, [&](const Entry& other) { return other.id == id; });
    write();
    return;
  }
}

void RemovalRecord::narrow(RunId id, std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.id != id) continue;
    // An empty list keeps the entry here, but read_record drops it when the file is read again.
    entry.run.names = std::move(names);
    write();
    return;
  }
}

void RemovalRecord::drop(RunId id) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; }) > 0) write();
}

// Saves `runs`, the caller's list and not entries_, in a file of its own and then empties the
// record. An empty result with `error` at 0 means there was no file to save; with another value it
// means failure.
std::vector<std::filesystem::path> RemovalRecord::set_aside(std::string_view suffix,
                                                           const std::vector<RecordedRun>& runs, int& error) {
  std::lock_guard lock(mutex_);
  error = 0;
  std::vector<std::filesystem::path> aside;
  if (!file_.empty()) {
    const std::string text = record_text(runs, generation_);
    std::filesystem::path to = free_name_beside(file_, suffix);
    error = write_file_whole(to, text);
    if (error != 0 && !fallback_.empty()) {
      to = free_name_beside(fallback_, suffix);
      // If both places fail, `error` keeps the reason of the first.
      if (write_file_whole(to, text) != 0) return {};
    } else if (error != 0) {
      return {};
    }
    aside.push_back(std::move(to));
  }
  // Only once the copy exists is the record cleared. If that fails, the entries come back and the
  // copy stays on disk.
  std::vector<Entry> before = std::move(entries_);
  entries_.clear();
  if (!write()) {
    entries_ = std::move(before);
    error = last_write_.error;
    return {};
  }
  error = 0;
  return aside;
}

}  // namespace ravlin
