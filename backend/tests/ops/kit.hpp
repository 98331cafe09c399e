#pragma once
// The stand-in kit of scripts/standins laid out in a folder: pkexec,
// update-grub and lsb_release stand-ins in bin/, the folder that /osroot
// stands for, what root's programs are in the kit's view of the system (where
// pkexec runs the gate), and what the stand-ins recorded. Shared by the ops,
// gate and GUI tests.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ops/deletion_lock.hpp"
#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"
#include "script_file.hpp"

namespace ravlin::testing {

// A deletion lock of the test's own: test programs run side by side, and
// each would otherwise refuse the others' deletions as another one running.
inline std::string test_lock_name() { return "com.qzr.ravlin.test/" + std::to_string(::getpid()); }

// Another process that holds the deletion lock `name`, as another Ravlin's
// run does, until this is gone.
class LockHolder {
 public:
  explicit LockHolder(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    if (pid_ == 0) {
      const DeletionLock lock(name);
      const char held = lock.held() ? 'y' : 'n';
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 'n';
    const bool told = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!told || held != 'y') {
      stop();
      throw std::runtime_error("the other process could not take the deletion lock " + name);
    }
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  void stop() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid_;
};

class Kit {
 public:
  using path = std::filesystem::path;

  // Lays out a kit in `dir`. Remembers the ostree that PATH finds now, so that
  // a test may put a stand-in ostree in bin/ and still inspect the repository.
  explicit Kit(path dir) : dir_(std::move(dir)), ostree_(find_on_path("ostree")) {
    run_script("make-kit", {dir_.string()});
  }

  const path& dir() const { return dir_; }
  path bin() const { return dir_ / "bin"; }
  path repo() const { return dir_ / "osroot" / "repo"; }
  path snapshot_root() const { return dir_ / "osroot" / "snapshot"; }
  // Spelt as the program spells "/osroot/snapshot/" + name.
  path snapshot(const std::string& name) const { return snapshot_root().string() + "/" + name; }

  // A real repository with one commit per name, and their snapshot directories.
  void make_repo(const std::vector<std::string>& names) const {
    std::vector<std::string> args{dir_.string()};
    args.insert(args.end(), names.begin(), names.end());
    run_script("make-repo", args);
  }

  // Backups made as the system makes them: a commit of each tree (its files
  // by path, with their contents) on the ref of its name, and its snapshot
  // folder a checkout of that commit by hard links to the repository's
  // objects. Files of the same contents share one object, and so all their
  // links.
  using Tree = std::map<std::string, std::string>;
  void make_checkouts(const std::vector<std::pair<std::string, Tree>>& backups) const {
    run_script("make-repo", {dir_.string()});
    for (const auto& [name, files] : backups) {
      const path tree = dir_ / "tree";
      std::filesystem::remove_all(tree);
      for (const auto& [file, contents] : files) {
        std::filesystem::create_directories((tree / file).parent_path());
        std::ofstream(tree / file, std::ios::binary) << contents;
      }
      // Checked out by the commit's checksum, which ostree prints: a name
      // made of hex digits ("a", "c") would be taken as the start of a
      // checksum, another commit's.
      const Finished commit = ostree({"commit", "--repo", repo().string(), "--branch=" + name, "--parent=none",
                                      "--tree=dir=" + tree.string(), "--subject=e30="});
      const std::vector<std::string> checksum = output_lines(commit.standard_output);
      const bool made = commit.success() && checksum.size() == 1 &&
                        ostree({"checkout", "--repo", repo().string(), "-U", "--require-hardlinks", checksum[0],
                                snapshot(name).string()})
                            .success();
      std::filesystem::remove_all(tree);
      if (!made) throw std::runtime_error("the backup " + name + " could not be made");
    }
  }

  // A backup whose commit subject is its description as the backup service
  // writes it (base64), or a subject as it stands, as an old backup has.
  struct Backup {
    std::string name;
    std::optional<std::string> description{};
    std::optional<std::string> subject{};
  };
  void make_backups(const std::vector<Backup>& backups) const {
    std::vector<std::string> args{dir_.string()};
    for (const Backup& backup : backups) {
      if (backup.description) args.insert(args.end(), {"--description", *backup.description});
      if (backup.subject) args.insert(args.end(), {"--subject", *backup.subject});
      args.push_back(backup.name);
    }
    run_script("make-repo", args);
  }

  // pkexec refuses these calls as a dismissed authentication dialog, with
  // status 126 (the first since the logs were cleared is 1).
  void refuse(const std::vector<int>& calls) const { write_calls("pkexec.refuse", calls); }
  // pkexec refuses these calls as not authorized, with status 127; or, with
  // `message`, as the real one fails otherwise with that status, writing it.
  void deny(const std::vector<int>& calls, const std::string& message = {}) const {
    write_calls("pkexec.deny", calls);
    std::ofstream(dir_ / "pkexec.deny-message", std::ios::trunc) << message;
  }

  // pkexec holds these calls until each is released, as an authentication
  // dialog that is left open does.
  void hold(const std::vector<int>& calls) const { write_calls("pkexec.hold", calls); }
  // The process id of the pkexec that holds `call` now; 0 while there is none yet.
  int held(int call) const {
    std::ifstream in(dir_ / ("pkexec.held-" + std::to_string(call)));
    int pid = 0;
    in >> pid;
    return pid;
  }
  void release(int call) const { std::ofstream(dir_ / ("pkexec.release-" + std::to_string(call))); }

  // Call numbers start again from 1, and nothing is held or released.
  void clear_logs() const {
    std::ofstream(dir_ / "pkexec.log", std::ios::trunc);
    std::ofstream(dir_ / "update-grub.log", std::ios::trunc);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with("pkexec.held-") || file.starts_with("pkexec.release-")) std::filesystem::remove(entry);
    }
  }

  // The arguments of each pkexec call, in order.
  std::vector<nlohmann::json> pkexec_calls() const {
    std::vector<nlohmann::json> calls;
    for (const std::string& line : lines_of(dir_ / "pkexec.log")) {
      calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
  }

  std::size_t update_grub_runs() const { return lines_of(dir_ / "update-grub.log").size(); }

  // What the program asked root to run: each pkexec call's arguments after
  // the gate's path, which must be the first. Throws for a call of anything
  // else.
  std::vector<nlohmann::json> gate_steps() const {
    std::vector<nlohmann::json> steps;
    for (const nlohmann::json& call : pkexec_calls()) {
      const std::string first = call.empty() || !call[0].is_string() ? "" : call[0].get<std::string>();
      if (!first.starts_with("/") || !first.ends_with("/ravlin-step")) {
        throw std::runtime_error("pkexec was called for something other than the gate: " + call.dump());
      }
      steps.emplace_back(call.begin() + 1, call.end());
    }
    return steps;
  }

  // Each update-grub run, once started, waits until release_update_grub();
  // update_grub_held() tells when one has started waiting.
  void hold_update_grub() const { std::ofstream(dir_ / "update-grub.hold"); }
  bool update_grub_held() const { return std::filesystem::exists(dir_ / "update-grub.held"); }
  void release_update_grub() const { std::ofstream(dir_ / "update-grub.release"); }

  // bin/NAME as a shell script with this body: what the program finds by
  // that name on its PATH (not what root runs: see write_system_program).
  void write_program(const std::string& name, const std::string& body) const {
    write_script(bin() / name, "#!/bin/sh\n" + body + "\n");
  }

  // What root runs by `system_path` ("/usr/bin/NAME" or "/usr/sbin/NAME") in
  // the kit's view of the system, where pkexec runs the gate: a shell script
  // with this body, over the system's program. The system's own /usr/bin is
  // /host/usr/bin there.
  void write_system_program(const std::string& system_path, const std::string& body) const {
    for (const auto& [prefix, folder] : {std::pair{"/usr/bin/", "bin"}, std::pair{"/usr/sbin/", "sbin"}}) {
      const std::string_view name = std::string_view(system_path).substr(std::string_view(prefix).size());
      if (system_path.starts_with(prefix) && !name.empty() && name.find('/') == std::string_view::npos) {
        write_script(dir_ / "system" / folder / std::string(name), "#!/bin/sh\n" + body + "\n");
        return;
      }
    }
    throw std::invalid_argument("not a program of /usr/bin or /usr/sbin: " + system_path);
  }

  // An ostree, as root runs it, whose deletion of refs deletes the first one
  // it is given and then fails, as one cut short does; anything else is the
  // real ostree's.
  void stop_deletions_after_the_first_ref() const {
    write_system_program("/usr/bin/ostree", "if [ \"$1\" = refs ] && [ \"$4\" = --delete ]; then\n"
                                            "  /host/usr/bin/ostree refs --repo \"$3\" --delete \"$5\"\n"
                                            "  echo 'error: cut short' >&2; exit 1\n"
                                            "fi\nexec /host/usr/bin/ostree \"$@\"");
  }

  // The repository as the real ostree sees it.
  std::vector<std::string> refs() const {
    return output_lines(output_text(ostree({"refs", "--repo", repo().string()}).standard_output));
  }
  bool fsck() const { return ostree({"fsck", "--repo", repo().string()}).success(); }
  // Deletes refs as a deletion's first step does, or the system's own backup
  // service, behind the program's back.
  void delete_refs(const std::vector<std::string>& names) const {
    std::vector<std::string> args{"refs", "--repo", repo().string(), "--delete"};
    args.insert(args.end(), names.begin(), names.end());
    if (!ostree(args).success()) throw std::runtime_error("ostree refs --delete failed");
  }
  std::size_t object_count() const {
    return static_cast<std::size_t>(std::count_if(
        std::filesystem::recursive_directory_iterator(repo() / "objects"),
        std::filesystem::recursive_directory_iterator(),
        [](const std::filesystem::directory_entry& entry) { return entry.is_regular_file(); }));
  }

  // Every file and folder below `top`, relative to it, sorted.
  static std::vector<std::string> entries_below(const path& top) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      entries.push_back(entry.path().lexically_relative(top).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // The folder of the stand-ins and of the scripts that lay out a kit; the
  // polkit tests, whose user may not reach the source tree, name a copy.
  static path standins() {
    if (const char* copy = std::getenv("RAVLIN_TEST_STANDINS")) return copy;
    return (path(__FILE__).parent_path() / "../../../scripts/standins").lexically_normal();
  }

 private:
  void write_calls(const std::string& file, const std::vector<int>& calls) const {
    std::ofstream out(dir_ / file, std::ios::trunc);
    for (int call : calls) out << call << "\n";
  }

  static path find_on_path(const std::string& name) {
    const char* search = std::getenv("PATH");
    std::string_view dirs = search ? search : "";
    while (true) {
      const std::size_t colon = dirs.find(':');
      const path candidate = path(std::string(dirs.substr(0, colon))) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    throw std::runtime_error(name + " is not on PATH");
  }

  static Finished checked(const std::string& what, ToolRun run) {
    if (const auto* not_started = std::get_if<NotStarted>(&run)) {
      throw std::runtime_error(what + " did not start: " + not_started->reason.message());
    }
    return std::get<Finished>(std::move(run));
  }

  static void run_script(const std::string& script, const std::vector<std::string>& args) {
    const Finished finished = checked(script, run_tool((standins() / script).string(), args));
    if (!finished.success()) throw std::runtime_error(script + " failed: " + finished.standard_error);
  }

  Finished ostree(const std::vector<std::string>& args) const {
    return checked("ostree", run_tool(ostree_.string(), args));
  }

  static std::vector<std::string> lines_of(const path& file) {
    std::ifstream in(file, std::ios::binary);
    return output_lines(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  path dir_;
  path ostree_;
};

// The blocks of the files under `root`, each file once, in bytes; when
// `but_file_objects`, `root` is a repository and its file objects are left
// out (those are what a checkout's files are links to; the rest of the
// repository, its other objects, refs and staging folders, no checkout
// holds).
inline std::uint64_t used_below(const std::filesystem::path& root, bool but_file_objects = false) {
  std::uint64_t used = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::filesystem::path> paths{root};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) paths.push_back(entry.path());
  for (const std::filesystem::path& path : paths) {
    if (but_file_objects && path.extension() == ".file" && path.parent_path().parent_path() == root / "objects") continue;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !seen.insert({entry.st_dev, entry.st_ino}).second) continue;
    used += static_cast<std::uint64_t>(entry.st_blocks) * 512;
  }
  return used;
}

}  // namespace ravlin::testing
