#include "ops/removal_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_set>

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

std::string_view name_of(StepState state) {
  for (const auto& [known, name] : state_names) {
    if (known == state) return name;
  }
  return "pending";
}

std::optional<StepState> state_named(std::string_view name) {
  for (const auto& [state, known] : state_names) {
    if (known == name) return state;
  }
  return std::nullopt;
}

constexpr RemovalStep later_steps[] = {RemovalStep::prune_repository, RemovalStep::remove_snapshot,
                                       RemovalStep::update_boot_menu};

// Whether a run has nothing to do with the record any more: its refs were
// never deleted (its first step failed), or everything after ran.
bool settled(const RecordedRun& run) {
  if (run.names.empty() || run.at(RemovalStep::delete_ref) == StepState::failed) return true;
  return std::none_of(std::begin(later_steps), std::end(later_steps), [&](RemovalStep step) { return run.left(step); });
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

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
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const FileDescriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

}  // namespace

std::string record_text(const std::vector<RecordedRun>& runs) {
  nlohmann::json list = nlohmann::json::array();
  for (const RecordedRun& run : runs) {
    nlohmann::json steps = nlohmann::json::array();
    for (StepState state : run.steps) steps.push_back(name_of(state));
    list.push_back({{"names", run.names}, {"steps", std::move(steps)}});
  }
  // A name that is not valid UTF-8 is written with U+FFFD in its place; such a
  // name then fails the name check when read, and the record is set aside.
  return nlohmann::json{{"runs", std::move(list)}}.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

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
    if (names == entry.end() || !names->is_array() || steps == entry.end() || !steps->is_array() ||
        steps->size() != 4) {
      return std::nullopt;
    }
    RecordedRun run;
    for (const nlohmann::json& name : *names) {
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

bool write_file_whole(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path fresh = file;
  fresh += ".new";
  {
    const FileDescriptor out{::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return false;
    if (!write_all(out.fd, text) || ::fsync(out.fd) != 0) {
      ::unlink(fresh.c_str());
      return false;
    }
  }
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return sync_folder_of(file);
}

RemovalRecord::RemovalRecord(std::filesystem::path file) : file_(std::move(file)) {}

void RemovalRecord::load() {
  entries_.clear();
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // none yet
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<std::vector<RecordedRun>> runs = in.bad() ? std::nullopt : read_record(text.str());
  if (!runs) {
    // Set aside where a person can still read it, under a name of its own.
    for (int n = 1; n < 1000; ++n) {
      std::filesystem::path aside = file_;
      aside += ".unreadable-" + std::to_string(n);
      std::error_code error;
      if (std::filesystem::exists(aside, error) || error) continue;
      std::filesystem::rename(file_, aside, error);
      if (!error) sync_folder_of(file_);
      break;
    }
    return;
  }
  for (RecordedRun& run : *runs) entries_.push_back({next_id_++, std::move(run)});
}

bool RemovalRecord::write() const {
  if (file_.empty()) return true;
  std::vector<RecordedRun> runs;
  for (const Entry& entry : entries_) runs.push_back(entry.run);
  if (runs.empty()) {
    std::error_code error;
    std::filesystem::remove(file_, error);
    return !error && sync_folder_of(file_);
  }
  return write_file_whole(file_, record_text(runs));
}

void RemovalRecord::reconcile(const std::vector<std::string>& listed) {
  std::lock_guard lock(mutex_);
  load();
  const std::unordered_set<std::string> holds(listed.begin(), listed.end());
  bool changed = false;
  for (Entry& entry : entries_) {
    RecordedRun& run = entry.run;
    const std::size_t before = run.names.size();
    std::erase_if(run.names, [&](const std::string& name) { return holds.contains(name); });
    changed |= run.names.size() != before;
    // The refs of the names left are gone: the first step has happened, by
    // whoever's hand, unless it is known to have failed.
    if (!run.names.empty() && run.left(RemovalStep::delete_ref) &&
        run.at(RemovalStep::delete_ref) != StepState::failed) {
      run.at(RemovalStep::delete_ref) = StepState::succeeded;
      changed = true;
    }
  }
  changed |= std::erase_if(entries_, [](const Entry& entry) { return settled(entry.run); }) > 0;
  if (changed) write();
  reconciled_ = true;
}

std::optional<Leftover> RemovalRecord::leftover() const {
  std::lock_guard lock(mutex_);
  if (!reconciled_) return std::nullopt;
  Leftover leftover;
  std::set<std::string> named;
  std::set<RemovalStep> steps;
  for (const Entry& entry : entries_) {
    const RecordedRun& run = entry.run;
    if (run.left(RemovalStep::delete_ref)) continue;  // under way: not left yet
    bool left = false;
    for (RemovalStep step : later_steps) {
      if (run.left(step)) {
        steps.insert(step);
        left = true;
      }
    }
    if (!left) continue;
    for (const std::string& name : run.names) {
      if (named.insert(name).second) leftover.names.push_back(name);
    }
  }
  if (leftover.names.empty()) return std::nullopt;
  leftover.steps.assign(steps.begin(), steps.end());
  return leftover;
}

std::optional<RemovalRecord::RunId> RemovalRecord::begin(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  const RunId id = next_id_++;
  entries_.push_back({id, RecordedRun{std::move(names), {}}});
  if (write()) return id;
  entries_.pop_back();
  return std::nullopt;
}

std::optional<RemovalRecord::RunId> RemovalRecord::merge_left() {
  std::lock_guard lock(mutex_);
  RecordedRun merged;
  merged.at(RemovalStep::delete_ref) = StepState::succeeded;
  for (RemovalStep step : later_steps) merged.at(step) = StepState::succeeded;
  std::set<std::string> named;
  const std::vector<Entry> before = entries_;
  std::vector<Entry> kept;
  for (const Entry& entry : before) {
    const RecordedRun& run = entry.run;
    if (run.left(RemovalStep::delete_ref) || settled(run)) {
      kept.push_back(entry);
      continue;
    }
    for (const std::string& name : run.names) {
      if (named.insert(name).second) merged.names.push_back(name);
    }
    for (RemovalStep step : later_steps) {
      if (run.left(step)) merged.at(step) = StepState::pending;
    }
  }
  if (merged.names.empty()) return std::nullopt;
  const RunId id = next_id_++;
  kept.push_back({id, std::move(merged)});
  entries_ = std::move(kept);
  if (write()) return id;
  // Leave the record as it was, on disk and here.
  entries_ = before;
  return std::nullopt;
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
    entry.run.at(step) = state;
    if (settled(entry.run)) std::erase_if(entries_, [&](const Entry& other) { return other.id == id; });
    write();
    return;
  }
}

}  // namespace ravlin
