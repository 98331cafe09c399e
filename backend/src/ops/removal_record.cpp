/*
 * Keeps a journal of removal runs as JSON on disk, so that the steps a run left undone can be
 * worked out later. A run enters through start, which hands back an id; set, narrow and drop then
 * change that entry in memory and write the whole list again. Reading goes the other way: runs
 * parses the files, and left_of compares the result with the refs that exist. Writes try the main
 * file before the fallback, while reads look at the fallback first. One mutex guards the entries,
 * the id counter and the last write's outcome; write and rewrite expect it to be held.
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

#include "ops/backups.hpp"

namespace ravlin {

namespace {

constexpr std::array<std::pair<StepState, std::string_view>, 4> state_names{{
    {StepState::pending, "pending"},
    {StepState::started, "started"},
    {StepState::succeeded, "succeeded"},
    {StepState::failed, "failed"},
}};

// Matches the whole word and its case; anything else gives none, which makes read_record refuse
// the entire text.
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

// A write may take only part of the text: if 4 of 10 bytes go out, the loop comes round with the
// other 6. On failure errno is left for the caller to read.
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
  // A bare file name has no parent path, and open would fail on an empty string, so the current
  // folder stands in.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const FileDescriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

}  // namespace

std::string_view state_name(StepState state) {
  for (const auto& [known, name] : state_names) {
    if (known == state) return name;
  }
  // Reached only by a value outside the enum; the fallback word is one that state_named can read
  // back.
  return "pending";
}

std::string record_text(const std::vector<RecordedRun>& runs) {
  nlohmann::json list = nlohmann::json::array();
  for (const RecordedRun& run : runs) {
    nlohmann::json steps = nlohmann::json::array();
    for (StepState state : run.steps) steps.push_back(state_name(state));
    list.push_back({{"names", run.names}, {"steps", std::move(steps)}});
  }
  // A name that is not valid UTF-8 is written with U+FFFD in its place; such a
  // name then fails the name check when read, and the record is set aside.
  return nlohmann::json{{"runs", std::move(list)}}.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

// All or nothing: one malformed run, name or state discards the runs already read too. Parsing is
// told not to throw, so broken JSON yields a discarded value that fails the object test just like
// a wrong top-level type. Keys other than those looked up are ignored, and an empty list of names
// is accepted.
std::optional<std::vector<RecordedRun>> read_record(std::string_view text) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto runs = record.find("runs");
  if (runs == record.end() || !runs->is_array()) return std::nullopt;
  std::vector<RecordedRun> read;
  for (const nlohmann::json& entry : *runs) {
    if (!entry.is_object()) return std::nullopt;
    const auto names = entry.find("names");
    const auto steps = entry.find("steps");
    // The size test must come before the loop below, which indexes four steps without looking at
    // the length again.
    if (names == entry.end() || !names->is_array() || steps == entry.end() || !steps->is_array() ||
        steps->size() != 4) {
      return std::nullopt;
    }
    RecordedRun run;
    for (const nlohmann::json& name : *names) {
      // The type is tested first because get_ref throws when the value is not a string.
      if (!name.is_string() || !is_backup_name(name.get_ref<const std::string&>())) return std::nullopt;
      run.names.push_back(name.get<std::string>());
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const nlohmann::json& state = (*steps)[i];
      const std::optional<StepState> known =
          state.is_string() ? state_named(state.get_ref<const std::string&>()) : std::nullopt;
      if (!known) return std::nullopt;
      run.steps[i] = *known;
    }
    read.push_back(std::move(run));
  }
  return read;
}

int write_file_whole(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path fresh = file;
  fresh += ".new";
  {
    // O_TRUNC empties a ".new" file that an interrupted write left behind. The inner scope closes
    // the descriptor before the rename.
    const FileDescriptor out{::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return errno;
    // The data must be on the disk before the rename is; otherwise a power cut could leave the
    // final name on a file with missing contents.
    if (!write_all(out.fd, text) || ::fsync(out.fd) != 0) {
      // Saved at once, since unlink may change errno.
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

std::filesystem::path free_name_beside(const std::filesystem::path& file, std::string_view suffix) {
  for (unsigned n = 1;; ++n) {
    std::filesystem::path aside = file;
    aside += "." + std::string(suffix) + "-" + std::to_string(n);
    // A name whose state cannot be read is taken too: the rename into it
    // then fails, and says why, rather than this looking for ever.
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as a name in use. With "-1"
    // and "-2" present, the result ends in "-3".
    const std::filesystem::file_type type = std::filesystem::symlink_status(aside, error).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) return aside;
  }
}

// Example: a run of a and b has steps succeeded, succeeded, failed, pending, and refs holds only
// b. The later steps left are remove_snapshot and update_boot_menu; b is skipped because its ref
// exists, so the leftover is a with those two steps.
std::optional<Leftover> left_of(const std::vector<RecordedRun>& runs, const std::set<std::string>& refs) {
  Leftover leftover;
  std::set<std::string> named;
  // A set merges the steps of several runs and, ordered by enum value, gives them back in the
  // order they must run.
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
      // Set even for a name that an earlier run already listed: the name is not repeated, but this
      // run's remaining steps still count.
      any = true;
      if (named.insert(name).second) leftover.names.push_back(name);
    }
    if (any) steps.insert(left.begin(), left.end());
  }
  if (leftover.names.empty()) return std::nullopt;
  leftover.steps.assign(steps.begin(), steps.end());
  return leftover;
}

RemovalRecord::RemovalRecord(std::filesystem::path file, std::filesystem::path fallback)
    : file_(std::move(file)), fallback_(std::move(fallback)) {}

// Call without holding mutex_: it is locked below to store the new path, and a std::mutex cannot
// be locked twice by one thread. An empty file is not valid JSON, so it is treated as unreadable,
// unlike a file that cannot be opened, which simply gives no runs.
std::vector<RecordedRun> RemovalRecord::read_file(const std::filesystem::path& file, bool set_aside) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};  // none yet
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<std::vector<RecordedRun>> runs = in.bad() ? std::nullopt : read_record(text.str());
  if (runs) return std::move(*runs);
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
  return {};
}

std::vector<RecordedRun> RemovalRecord::runs(bool set_aside) {
  if (file_.empty()) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRun> runs;
    for (const Entry& entry : entries_) runs.push_back(entry.run);
    return runs;
  }
  std::error_code error;
  if (!fallback_.empty() && std::filesystem::exists(fallback_, error)) {
    std::vector<RecordedRun> runs = read_file(fallback_, set_aside);
    // Looks again because read_file may just have renamed an unreadable fallback away; the main
    // file is then the one to read. If the fallback is still there, its result stands, even when
    // it is empty.
    if (std::filesystem::exists(fallback_, error)) return runs;
  }
  return read_file(file_, set_aside);
}

std::optional<std::filesystem::path> RemovalRecord::take_unreadable() {
  std::lock_guard lock(mutex_);
  return std::exchange(unreadable_, std::nullopt);
}

RemovalRecord::Written RemovalRecord::last_write() const {
  std::lock_guard lock(mutex_);
  return last_write_;
}

bool RemovalRecord::write() {
  last_write_ = {};
  if (file_.empty()) return true;
  std::vector<RecordedRun> runs;
  for (const Entry& entry : entries_) runs.push_back(entry.run);
  std::error_code error;
  // With no runs left the files are removed instead of an empty list being written. Removing a
  // file that does not exist is not an error, so this may be repeated.
  if (runs.empty()) {
    if (!fallback_.empty()) std::filesystem::remove(fallback_, error);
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
  const std::string text = record_text(runs);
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
    std::filesystem::permissions(fallback_.parent_path(), std::filesystem::perms::owner_all, error);
  }
  // A folder that could not be created or given its permissions is reported as the fallback's own
  // error, and no write is tried there.
  last_write_.fallback_error = error ? error.value() : write_file_whole(fallback_, text);
  if (last_write_.fallback_error != 0) return false;
  last_write_.written = fallback_;
  return true;
}

// Every entry gets a new id, so ids handed out earlier match nothing after a success. On failure
// the old entries return with their old ids, but next_id_ is not wound back, so no id is used
// twice.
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
  // Counted before kept grows and is moved from. Ids are consecutive, so with two kept runs and a
  // first id of 1, the new run is 1 + 2 = 3.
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
  return {};
}

void RemovalRecord::set(RunId id, RemovalStep step, StepState state) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.id != id) continue;
    // Changed in memory before the write, so if that write fails, the next one still carries this
    // state.
    entry.run.at(step) = state;
    const RecordedRun& run = entry.run;
    const bool done = std::none_of(run.steps.begin(), run.steps.end(),
                                   [](StepState each) { return each != StepState::succeeded; });
    // Erasing shifts the entries, so entry and run must not be used afterwards; the lambda
    // compares with id for that reason, and the function returns without continuing the loop.
    if (done) std::erase_if(entries_, [&](const Entry& other) { return other.id == id; });
    write();
    return;
  }
}

void RemovalRecord::narrow(RunId id, std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.id != id) continue;
    entry.run.names = std::move(names);
    write();
    return;
  }
}

void RemovalRecord::drop(RunId id) {
  std::lock_guard lock(mutex_);
  // An unknown id erases nothing, and the files are then left untouched.
  if (std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; }) > 0) write();
}

// A file that does not exist is skipped, so an empty result with error 0 means there was nothing
// to rename; callers must look at error to tell this from a failure.
std::vector<std::filesystem::path> RemovalRecord::set_aside(std::string_view suffix, int& error) {
  std::lock_guard lock(mutex_);
  error = 0;
  std::vector<std::filesystem::path> aside;
  for (const std::filesystem::path& file : {fallback_, file_}) {
    std::error_code code;
    if (file.empty() || std::filesystem::symlink_status(file, code).type() == std::filesystem::file_type::not_found) {
      continue;
    }
    const std::filesystem::path to = free_name_beside(file, suffix);
    std::filesystem::rename(file, to, code);
    if (code) {
      error = code.value();
      return {};
    }
    sync_folder_of(file);
    aside.push_back(to);
  }
  // Ids given out before now match nothing, so a late set, narrow or drop will not write the old
  // runs back.
  entries_.clear();
  return aside;
}

}  // namespace ravlin
