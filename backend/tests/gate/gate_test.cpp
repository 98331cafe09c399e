// The gate, ravlin-step, as root runs it: through the kit's pkexec (or its
// view of the system directly), on a real OSTree repository and snapshot
// folders, with the kit's update-grub. Every run is bounded: one that
// outlives its limit fails the test and is killed with its process group.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/gate_protocol.hpp"
#include "kit.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The same path goes to the three ways a test starts the gate: behind the kit's pkexec, behind
// as-kit-root, and under unshare in RefusesWhenNotRoot.
const fs::path gate = RAVLIN_GATE;

// The default for Started::wait, so it bounds a whole run. Events that should come soon, such as
// the wait line of a blocked step, are polled for 10s instead.
constexpr auto kRunLimit = 30s;

// "exit N" or "signal N", for a wait status.
std::string ending(int wait_status) {
  // The status macros are valid only after the matching test, so the kind of ending is checked
  // first. Refusals show up as "exit 125" and a step ended by SIGTERM as "signal 15", which keeps
  // the two kinds apart in comparisons.
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

// Tests compare this with the whole error output, so a refusal that prints anything more than its
// one line fails.
std::string refusal(const std::string& reason) { return std::string(kGatePrefix) + reason + "\n"; }

// For outputs whose line order is not part of what a test checks. A list compared with the result
// must itself be in sorted order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines = output_lines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Outcome {
  std::string ended;
  std::string out;
  std::string err;
};

// A program started in a session of its own, its outputs going to files, so
// that a test can look at them while it runs and it never dies of a reader's
// end. It is killed with its process group if it is still running when this
// is gone.
class Started {
 public:
  // `files` is a path prefix: "run-1" gives "run-1.out" and "run-1.err". The first word of `argv`
  // must be a path, because execv and execve do not search PATH. Without `environment` the child
  // inherits the test's own; an empty list gives it an empty one. An `extra_descriptor` of 0 or
  // more is opened in the child as well.
  Started(const fs::path& files, const Args& argv, const std::optional<Args>& environment = std::nullopt,
          int extra_descriptor = -1)
      : out_(files.string() + ".out"), err_(files.string() + ".err") {
    // The pointer arrays are built before the fork, which leaves the child little but system calls
    // to make. They point into the copies, so those strings must not change or go away before the
    // exec.
    std::vector<char*> args;
    Args argv_copy = argv;
    for (std::string& arg : argv_copy) args.push_back(arg.data());
    args.push_back(nullptr);
    Args environment_copy = environment.value_or(Args{});
    std::vector<char*> envp;
    for (std::string& entry : environment_copy) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    // The child becomes the leader of a new session, so its process group id equals `pid_`. The
    // destructor's kill of `-pid_` relies on that to reach the whole group.
    if (pid_ == 0) {
      ::setsid();
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Status 120 means that the descriptors could not be set up and 121 that the exec failed.
      // Both differ from the gate's own 125, so a broken start cannot pass for a refusal.
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
      // A descriptor made by dup2 has no close-on-exec flag, so it survives the exec and the
      // started program really receives it.
      if (extra_descriptor >= 0 && ::dup2(err, extra_descriptor) < 0) ::_exit(120);
      if (environment) {
        ::execve(args[0], args.data(), envp.data());
      } else {
        ::execv(args[0], args.data());
      }
      ::_exit(121);
    }
  }
  ~Started() {
    // Once the status is there the child has been reaped and its pid may belong to another
    // process, so no signal may be sent. Otherwise the group is killed and the child reaped, which
    // leaves no zombie.
    if (status_) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same child a second time.
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  // Polls without blocking: waitpid returns 0 while the child runs. The status can be collected
  // only once, so it is kept, and later calls answer from `status_` without asking again.
  bool ended() {
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_.has_value();
  }
  // How it ended, once it has, within `limit`.
  std::optional<Outcome> wait(std::chrono::seconds limit = kRunLimit) {
    // Running out of time does not stop the program. The caller gets nothing back, and the
    // destructor does the killing.
    if (!within(limit, [this] { return ended(); })) return std::nullopt;
    return Outcome{ending(*status_), read_file(out_), read_file(err_)};
  }
  // May be called while the program still runs, since the output goes to a file. The lock tests
  // poll it for the gate's wait line.
  std::string error_output() const { return read_file(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_;
  // Empty until the child has been reaped; both ended() and the destructor go by it.
  std::optional<int> status_;
};

// What a step may change: the refs, the snapshot folders, the repository's
// objects, update-grub's runs, and anything under the scratch folder's
// "elsewhere", where links lead.
struct SystemState {
  // Sorted by GateTest::state(), so that two states compare equal whatever order the refs were
  // listed in.
  std::vector<std::string> refs;
  std::vector<std::string> snapshots;
  std::size_t objects;
  std::size_t update_grub_runs;
  std::vector<std::string> elsewhere;
  // Compares every field, so a step that changes something its case does not mention fails the
  // test.
  bool operator==(const SystemState&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, where the
// two states can then be read side by side.
void PrintTo(const SystemState& state, std::ostream* out) {
  const auto list = [out](const char* what, const std::vector<std::string>& items) {
    *out << what << ":";
    for (const std::string& item : items) *out << " " << item;
    *out << "; ";
  };
  list("refs", state.refs);
  list("snapshots", state.snapshots);
  *out << "objects: " << state.objects << "; update-grub runs: " << state.update_grub_runs << "; ";
  list("elsewhere", state.elsewhere);
}

class GateTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    fs::create_directory(scratch() / "kit");
    fs::create_directory(elsewhere());
    kit_.emplace(scratch() / "kit");
  }

  const Kit& kit() const { return *kit_; }
  fs::path elsewhere() const { return scratch() / "elsewhere"; }

  // A case may have removed the snapshot root or laid out no objects, so both are looked for first
  // and a missing one counts as empty. is_directory follows links, so a root replaced by a link to
  // a folder is still listed.
  SystemState state() const {
    std::vector<std::string> refs = kit().refs();
    std::sort(refs.begin(), refs.end());
    const bool has_snapshots = fs::is_directory(kit().snapshot_root());
    return {refs, has_snapshots ? Kit::entries_below(kit().snapshot_root()) : std::vector<std::string>{},
            fs::exists(kit().repo() / "objects") ? kit().object_count() : 0, kit().update_grub_runs(),
            Kit::entries_below(elsewhere())};
  }

  // Gives each run its own output files, "run-1", "run-2" and so on. Several programs run at once
  // in the lock tests and must not truncate each other's files.
  fs::path next_files() { return scratch() / ("run-" + std::to_string(++runs_)); }

  // The gate through the kit's pkexec, as the program runs it.
  Args through_pkexec(const Args& step) const {
    Args argv{(kit().bin() / "pkexec").string(), gate.string()};
    argv.insert(argv.end(), step.begin(), step.end());
    return argv;
  }
  // The gate as root in the kit's view, with whatever environment the test
  // gives: no pkexec between that clears it first.
  Args as_root(const Args& step) const {
    Args argv{(kit().bin() / "as-kit-root").string(), kit().dir().string(), gate.string()};
    argv.insert(argv.end(), step.begin(), step.end());
    return argv;
  }

  // A run that outlives its limit throws, which fails the test; `started` then goes out of scope
  // and kills the process group. `argv` must not be empty, since its last word goes into the
  // message.
  Outcome run(const Args& argv, const std::optional<Args>& environment = std::nullopt) {
    Started started(next_files(), argv, environment);
    std::optional<Outcome> outcome = started.wait();
    if (!outcome) throw std::runtime_error("the gate did not end within its limit: " + argv.back());
    return *outcome;
  }

 private:
  // Optional because the kit is built in SetUp(), after its folder has been created. kit() may be
  // called only from then on.
  std::optional<Kit> kit_;
  int runs_ = 0;
};

// --- The table of steps, accepted or refused ---

struct StepCase {
  // Also the name of the generated test, so it must be unique and made of letters, digits and
  // underscores. The test body picks out "listing" and "prune_after_a_deleted_ref" by this text,
  // so renaming either drops its special check.
  std::string label;
  Args step;
  // Lays out the kit beyond the repository of a, b and c.
  std::function<void(const Kit&, const fs::path& elsewhere)> prepare;
  std::string ended;
  // For a refusal, the gate's one line; for a step that ran, what its
  // program wrote there.
  std::optional<std::string> err{};
  // None means that the output is not compared, while "" means that it must be empty. The same
  // holds for `err`.
  std::optional<std::string> out{};
  // What the step did, from the state before to the state after; none for a
  // refusal, which changes nothing.
  std::function<void(SystemState& before)> effect{};
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.label; }

const Args listing{"ostree", "refs", "--repo", "/osroot/repo"};
const Args prune{"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"};
const Args update_grub{"update-grub"};

// An empty `names` gives the bare command ending in "--delete", which the table uses as a command
// line to be refused.
Args delete_refs(const Args& names) {
  Args step{"ostree", "refs", "--repo", "/osroot/repo", "--delete"};
  step.insert(step.end(), names.begin(), names.end());
  return step;
}

Args remove_folders(const Args& paths) {
  Args step{"rm", "-rf"};
  step.insert(step.end(), paths.begin(), paths.end());
  return step;
}

void nothing(const Kit&, const fs::path&) {}

// The ref of `name` deleted behind the program's back, its folder left.
std::function<void(const Kit&, const fs::path&)> ref_gone(const Args& names) {
  // The names are captured by copy, because the function is called long after the table was built.
  return [names](const Kit& kit, const fs::path&) { kit.delete_refs(names); };
}

// `folder` and everything in it gone from a list of entries.
void erase_folder(std::vector<std::string>& items, const std::string& folder) {
  // The added "/" keeps neighbours whose names merely begin alike: erasing "a" drops "a" and
  // "a/info" but leaves "ab".
  std::erase_if(items, [&](const std::string& item) { return item == folder || item.starts_with(folder + "/"); });
}

// Each row is filled in by position: label, step, layout, ending, error output, output, effect.
// The effect edits the state as it was after the layout, so it lists only what the step itself
// must change. Refusals leave out the effect, and so must leave the state as it was.
std::vector<StepCase> step_cases() {
  const std::string not_a_step = refusal("not one of the steps");
  std::vector<StepCase> cases{
      // What each step does.
      {"listing", listing, nothing, "exit 0", "", "a\nb\nc\n", [](SystemState&) {}},
      {"refs_deleted", delete_refs({"a", "c"}), nothing, "exit 0", "", "",
       [](SystemState& s) { s.refs = {"b"}; }},
      {"prune_after_a_deleted_ref", prune, ref_gone({"a"}), "exit 0", std::nullopt, std::nullopt,
       [](SystemState&) {}},
      {"folders_removed", remove_folders({"/osroot/snapshot/a", "/osroot/snapshot/b"}), ref_gone({"a", "b"}),
       "exit 0", "", "",
       [](SystemState& s) {
         // ref_gone has already deleted a and b when the state is taken, so this only restates the
         // refs. The change made by the step is the two erased folders.
         s.refs = {"c"};
         erase_folder(s.snapshots, "a");
         erase_folder(s.snapshots, "b");
       }},
      {"missing_folder_left_out", remove_folders({"/osroot/snapshot/gone", "/osroot/snapshot/a"}), ref_gone({"a"}),
       "exit 0", "", "",
       [](SystemState& s) {
         s.refs = {"b", "c"};
         erase_folder(s.snapshots, "a");
       }},
      {"only_missing_folders_run_nothing", remove_folders({"/osroot/snapshot/gone", "/osroot/snapshot/lost"}),
       [](const Kit& kit, const fs::path&) { kit.write_system_program("/usr/bin/rm", "exit 7"); }, "exit 0", "", "",
       [](SystemState&) {}},
      {"update_grub", update_grub, nothing, "exit 0", "Generating grub configuration file ...\ndone\n", "",
       [](SystemState& s) { ++s.update_grub_runs; }},
      // What the step's program says and how it ends passes through.
      {"status_and_output_passed",
       prune,
       [](const Kit& kit, const fs::path&) {
         // Stands in for ostree with a status and outputs of its own. Status 3 and both texts must
         // come back unchanged, which tells them from the gate's own 125 and its prefixed line.
         kit.write_system_program("/usr/bin/ostree", "echo 'to out'; echo 'to err' >&2; exit 3");
       },
       "exit 3", "to err\n", "to out\n", [](SystemState&) {}},
      {"end_by_a_signal_passed",
       update_grub,
       [](const Kit& kit, const fs::path&) { kit.write_system_program("/usr/sbin/update-grub", "kill -TERM $$"); },
       "signal " + std::to_string(SIGTERM), "", "", [](SystemState&) {}},

      // Command lines that are none of the steps.
      {"no_arguments", {}, nothing, "exit 125", not_a_step},
      {"listing_with_one_more", {"ostree", "refs", "--repo", "/osroot/repo", "--list"}, nothing, "exit 125",
       not_a_step},
      {"listing_short_of_one", {"ostree", "refs", "--repo"}, nothing, "exit 125", not_a_step},
      {"deletion_without_names", delete_refs({}), nothing, "exit 125", not_a_step},
      {"prune_with_one_more", {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only", "--depth=0"}, nothing,
       "exit 125", not_a_step},
      {"prune_of_everything", {"ostree", "prune", "--repo", "/osroot/repo"}, nothing, "exit 125", not_a_step},
      {"rm_without_paths", remove_folders({}), nothing, "exit 125", not_a_step},
      {"rm_without_options", {"rm", "/osroot/snapshot/a"}, nothing, "exit 125", not_a_step},
      {"measuring_a_path", {"measure-snapshots", "/osroot/snapshot/a"}, nothing, "exit 125", not_a_step},
      {"measuring_without_snapshots",
       {"measure-snapshots"},
       [](const Kit& kit, const fs::path&) { fs::remove_all(kit.snapshot_root()); },
       "exit 125", refusal("/osroot/snapshot: not a real folder")},
      {"update_grub_with_an_argument", {"update-grub", "--help"}, nothing, "exit 125", not_a_step},
      {"another_repo", {"ostree", "refs", "--repo", "/osroot/repo2", "--delete", "a"}, nothing, "exit 125",
       not_a_step},
      {"repo_in_one_word", {"ostree", "refs", "--repo=/osroot/repo", "--delete", "a"}, nothing, "exit 125",
       not_a_step},
      {"ostree_by_its_path", {"/usr/bin/ostree", "refs", "--repo", "/osroot/repo"}, nothing, "exit 125",
       not_a_step},
      {"update_grub_by_its_path", {"/usr/sbin/update-grub"}, nothing, "exit 125", not_a_step},
      {"another_program", {"sh", "-c", "rm -rf /osroot"}, nothing, "exit 125", not_a_step},
      {"another_ostree_command", {"ostree", "reset", "--repo", "/osroot/repo", "a", "b"}, nothing, "exit 125",
       not_a_step},

      // Deletions of refs that the system's refs do not allow.
      {"deletion_of_a_folder_of_refs", delete_refs({"x"}),
       [](const Kit& kit, const fs::path&) { kit.make_repo({"x/b", "x/c"}); }, "exit 125",
       refusal("x: holds other refs")},
      {"deletion_of_no_ref", delete_refs({"nope"}), nothing, "exit 125", refusal("nope: not a ref")},
      {"deletion_with_one_name_not_a_ref", delete_refs({"a", "nope", "b"}), nothing, "exit 125",
       refusal("nope: not a ref")},
      {"deletion_when_refs_cannot_be_listed", delete_refs({"a"}),
       [](const Kit& kit, const fs::path&) {
         // Only the listing fails: "refs --repo /osroot/repo" has three arguments, while the
         // deletion of a has five and would reach the real ostree. The refusal therefore shows
         // that the refs are listed before a deletion is run.
         kit.write_system_program("/usr/bin/ostree",
                                  "[ \"$1\" = refs ] && [ $# = 3 ] && exit 1; exec /host/usr/bin/ostree \"$@\"");
       },
       "exit 125", refusal("the refs could not be listed")},

      // Folders that may not go.
      {"folder_of_a_ref", remove_folders({"/osroot/snapshot/a"}), nothing, "exit 125",
       refusal("/osroot/snapshot/a: its ref exists")},
      {"folder_of_a_ref_among_others", remove_folders({"/osroot/snapshot/b", "/osroot/snapshot/a"}),
       ref_gone({"b"}), "exit 125", refusal("/osroot/snapshot/a: its ref exists")},
      {"folder_holding_a_refs_folder", remove_folders({"/osroot/snapshot/x"}),
       [](const Kit& kit, const fs::path&) { kit.make_repo({"x/b"}); }, "exit 125",
       refusal("/osroot/snapshot/x: refs below x/ exist")},
      {"link_to_a_folder_elsewhere", remove_folders({"/osroot/snapshot/l"}),
       [](const Kit& kit, const fs::path& elsewhere) {
         // The folder behind the link has something in it, so a removal that followed the link
         // would show as a change under "elsewhere".
         fs::create_directories(elsewhere / "kept" / "inside");
         fs::create_directory_symlink(elsewhere / "kept", kit.snapshot("l"));
       },
       "exit 125", refusal("/osroot/snapshot/l: not a folder")},
      {"file", remove_folders({"/osroot/snapshot/f"}),
       [](const Kit& kit, const fs::path&) { std::ofstream(kit.snapshot("f")) << "f\n"; }, "exit 125",
       refusal("/osroot/snapshot/f: not a folder")},
      {"snapshot_root", remove_folders({"/osroot/snapshot"}), nothing, "exit 125",
       refusal("/osroot/snapshot: not a backup's folder")},
      {"snapshot_root_with_a_slash", remove_folders({"/osroot/snapshot/"}), nothing, "exit 125",
       refusal("/osroot/snapshot/: not a backup's folder")},
      {"snapshot_root_a_link", remove_folders({"/osroot/snapshot/gone"}),
       [](const Kit& kit, const fs::path& elsewhere) {
         // The link's target holds a folder "gone" too. If the gate went through the link it would
         // find that folder, and its removal would show in the state.
         fs::create_directories(elsewhere / "snapshot" / "gone");
         fs::rename(kit.snapshot_root(), kit.dir() / "osroot" / "snapshot.real");
         fs::create_directory_symlink(elsewhere / "snapshot", kit.snapshot_root());
       },
       "exit 125", refusal("/osroot/snapshot: not a real folder")},
      {"folder_when_refs_cannot_be_listed", remove_folders({"/osroot/snapshot/gone"}),
       [](const Kit& kit, const fs::path&) {
         // The folder has to exist here, because a missing one is left out of the step. With it
         // there and no ref list to be had, the gate cannot tell whether its ref is gone, and must
         // refuse.
         fs::create_directory(kit.snapshot("gone"));
         kit.write_system_program("/usr/bin/ostree", "exit 1");
       },
       "exit 125", refusal("the refs could not be listed")},
      // A lock folder that others could have laid out.
      {"lock_folder_a_link", update_grub,
       [](const Kit& kit, const fs::path& elsewhere) {
         fs::create_directory(elsewhere / "ravlin");
         // The link's target is a real folder, so only a check of the link itself can tell the two
         // apart.
         fs::create_directory_symlink(elsewhere / "ravlin", kit.dir() / "run" / "ravlin");
       },
       "exit 125", refusal("/run/ravlin: not a folder of root's alone")},
      {"lock_folder_open_to_others", update_grub,
       [](const Kit& kit, const fs::path&) {
         fs::create_directory(kit.dir() / "run" / "ravlin");
         // The permissions are set separately because create_directory is subject to the umask,
         // which could take away the write access for others that this case needs.
         fs::permissions(kit.dir() / "run" / "ravlin", fs::perms::all, fs::perm_options::replace);
       },
       "exit 125", refusal("/run/ravlin: not a folder of root's alone")},
      {"update_grub_that_cannot_run", update_grub,
       [](const Kit& kit, const fs::path&) {
         // Root may pass over read and write permissions, but running a file needs at least one
         // execute bit. Without any, the exec fails with "Permission denied" even for root.
         fs::permissions(kit.dir() / "system" / "sbin" / "update-grub", fs::perms::owner_read | fs::perms::group_read,
                         fs::perm_options::replace);
       },
       "exit 125", refusal("/usr/sbin/update-grub could not be run (Permission denied)")},
  };
  // Names of every kind that is not a backup's, in each step that names some.
  const std::vector<std::pair<std::string, std::string>> bad_names{
      {"empty", ""},       {"option", "-x"}, {"hidden", ".x"},      {"slash", "a/b"},
      {"space", "a b"},    {"non_ascii", "ü"}, {"newline", "a\nb"}, {"dot_dot", ".."}};
  // Each name makes two cases, one as a ref to delete and one as a folder to remove, because each
  // step reports a bad name in its own words.
  for (const auto& [label, name] : bad_names) {
    // As the one line shows them: a control byte escaped, nothing in quotes.
    const std::string shown = name == "a\nb" ? "a\\x0ab" : name;
    // The good name a comes first, so the case also shows that one bad name stops the whole step:
    // a must still be there afterwards. An empty name is shown as two quotes, since nothing else
    // would mark its place.
    cases.push_back({"deletion_of_name_" + label, delete_refs({"a", name}), nothing, "exit 125",
                     refusal((name.empty() ? "\"\"" : shown) + ": not a backup name")});
    // An empty name makes the path "/osroot/snapshot/", which is not empty itself and so is shown
    // without quotes.
    cases.push_back({"folder_of_name_" + label, remove_folders({"/osroot/snapshot/" + name}), nothing,
                     "exit 125", refusal("/osroot/snapshot/" + shown + ": not a backup's folder")});
  }
  return cases;
}

class StepTable : public GateTest, public ::testing::WithParamInterface<StepCase> {};

// Lays out the repository, applies the case's own layout, and only then takes the state that the
// effect turns into the expected one. Taken earlier, it would count the layout's changes as the
// step's.
TEST_P(StepTable, DoesWhatTheStepSaysOrNothing) {
  const StepCase& c = GetParam();
  kit().make_repo({"a", "b", "c"});
  c.prepare(kit(), elsewhere());
  SystemState expected = state();
  const std::size_t objects_before = expected.objects;
  if (c.effect) c.effect(expected);

  const Outcome outcome = run(through_pkexec(c.step));

  EXPECT_EQ(outcome.ended, c.ended) << outcome.err;
  if (c.err) {
    EXPECT_EQ(outcome.err, *c.err);
  }
  if (c.out) {
    // Only the listing is sorted before it is compared; for the other steps the order of the lines
    // counts.
    EXPECT_EQ(c.label == "listing" ? sorted_lines(outcome.out) : output_lines(outcome.out), output_lines(*c.out));
  }
  if (c.label == "prune_after_a_deleted_ref") {
    // Objects of a alone are gone; those that b and c share with it stay.
    SystemState after = state();
    EXPECT_LT(after.objects, objects_before);
    EXPECT_GT(after.objects, 0u);
    EXPECT_TRUE(kit().fsck());
    // How many objects a prune removes is not fixed by the case, so the count is checked by its
    // bounds above and then made equal. The comparison that follows covers all the other fields.
    after.objects = expected.objects;
    EXPECT_EQ(after, expected);
  } else {
    EXPECT_EQ(state(), expected);
  }
  // The kit must have recorded one run with exactly these words, for refused steps too. Comparing
  // lists rather than joined text keeps "a b" apart from "a" and "b".
  EXPECT_EQ(kit().gate_steps(), std::vector<nlohmann::json>{nlohmann::json(c.step)});
}

INSTANTIATE_TEST_SUITE_P(Steps, StepTable, ::testing::ValuesIn(step_cases()),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.label; });

// --- What the caller cannot change ---

TEST_F(GateTest, RunsTheSystemsProgramsWhateverTheCallersPath) {
  const fs::path planted = scratch() / "planted";
  fs::create_directory(planted);
  for (const char* name : {"ostree", "rm", "update-grub"}) {
    // Each planted program leaves a file named after itself, for instance "mark-rm", so the test
    // can tell afterwards which of them ran.
    write_script(planted / name, "#!/bin/sh\ntouch '" + (scratch() / "mark-").string() + name + "'\n");
  }
  kit().make_repo({"a", "b"});
  kit().delete_refs({"b"});
  // The planted folder comes first, so a lookup by the caller's PATH would find these programs
  // before the system's.
  const Args environment{"PATH=" + planted.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};

  // b's ref was deleted beforehand, because the gate refuses to remove a folder whose ref exists.
  // Each of the three programs is run by at least one of these steps.
  for (const Args& step : {delete_refs({"a"}), prune, remove_folders({"/osroot/snapshot/b"}), update_grub}) {
    const Outcome outcome = run(as_root(step), environment);
    EXPECT_EQ(outcome.ended, "exit 0") << step[0] << ": " << outcome.err;
  }

  for (const char* name : {"ostree", "rm", "update-grub"}) {
    EXPECT_FALSE(fs::exists(scratch() / (std::string("mark-") + name))) << "the caller's " << name << " ran";
  }
  EXPECT_EQ(kit().refs(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(kit().snapshot("b")));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
}

struct EnvironmentCase {
  std::string label;
  Args step;
  Args caller;
  // Compared with sorted lines, so it must be written in sorted order. It is the complete
  // environment apart from PWD, so one variable too many fails as well.
  std::vector<std::string> program_gets;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.label; }

class EnvironmentTable : public GateTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(EnvironmentTable, IsTheGatesOwn) {
  const EnvironmentCase& c = GetParam();
  // The shell sets PWD itself, whatever it was given.
  const std::string env = "/usr/bin/env | grep -v '^PWD='";
  // Both programs are replaced by the same script, so a case can name either step and see the
  // environment that its program was given.
  kit().write_system_program("/usr/sbin/update-grub", env);
  kit().write_system_program("/usr/bin/ostree", env);

  const Outcome outcome = run(as_root(c.step), c.caller);

  EXPECT_EQ(outcome.ended, "exit 0") << outcome.err;
  EXPECT_EQ(sorted_lines(outcome.out), c.program_gets);
}

// None of these values may reach a step's program. PATH is expected in every case, but with the
// gate's own value, and LC_ALL only for ostree, as C.UTF-8.
const Args dirty{"PATH=/tmp/planted:/usr/bin:/bin", "HOME=/tmp/planted", "LD_LIBRARY_PATH=/tmp/planted",
                 "LC_ALL=de_DE.UTF-8", "GRUB_CONFIG=/tmp/planted/grub", "IFS=x", "OSTREE_REPO=/tmp/planted"};

// Takes the environment by value, so the shared `dirty` stays as it is for the other cases.
Args with(Args environment, const Args& more) {
  environment.insert(environment.end(), more.begin(), more.end());
  return environment;
}

// For update-grub, LANG and LANGUAGE pass through when they are plain, as in "zh_CN:en", and are
// dropped when they hold more, as in "zh_CN.UTF-8;x" or "$(reboot)". For ostree even plain ones
// are dropped.
INSTANTIATE_TEST_SUITE_P(
    Environments, EnvironmentTable,
    ::testing::Values(
        EnvironmentCase{"update_grub_in_the_callers_language", update_grub,
                        with(dirty, {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN:en"}),
                        {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN:en", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
        EnvironmentCase{"update_grub_without_a_language_that_says_more", update_grub,
                        with(dirty, {"LANG=zh_CN.UTF-8;x", "LANGUAGE=$(reboot)"}),
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
        EnvironmentCase{"update_grub_without_language", update_grub, dirty, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
        EnvironmentCase{"ostree_in_plain_words", prune, with(dirty, {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN"}),
                        {"LC_ALL=C.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return info.param.label; });

TEST_F(GateTest, StepsProgramGetsNoDescriptorOfTheCallers) {
  // With exec, ls takes the place of the shell and lists its own descriptors, without another
  // process in between.
  kit().write_system_program("/usr/sbin/update-grub", "exec /usr/bin/ls /proc/self/fd");
  // Descriptor 7 is open in the process that starts pkexec. If it were passed on, the listing
  // would hold a "7".
  Started started(next_files(), through_pkexec(update_grub), std::nullopt, 7);
  const std::optional<Outcome> outcome = started.wait();
  ASSERT_TRUE(outcome) << "update-grub did not end";
  EXPECT_EQ(outcome->ended, "exit 0") << outcome->err;
  // ls's own descriptor for the folder it reads is 3.
  EXPECT_EQ(sorted_lines(outcome->out), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// The measuring step reads each backup's folder under /osroot/snapshot and
// /boot/snapshot as find sees it: every entry once, no link followed, and
// nothing of what is no backup's folder; it changes nothing.
TEST_F(GateTest, MeasuresTheBackupsFoldersAsFindSeesThem) {
  kit().make_repo({"a", "b"});
  const fs::path boot = kit().dir() / "boot" / "snapshot";
  fs::create_directories(boot / "a");
  // z exists only below /boot/snapshot, so it shows that a folder is found in either place. It is
  // expected with index 2, after a and b.
  fs::create_directories(boot / "z");
  std::ofstream(boot / "a" / "vmlinuz") << "kernel of a\n";
  std::ofstream(boot / "z" / "vmlinuz") << "kernel of z\n";
  // The two names share one inode with a link count of 2. The file is expected under both a and b
  // with equal numbers, not left out the second time.
  fs::create_hard_link(kit().snapshot("a") / "info", kit().snapshot("b") / "info-of-a");
  fs::create_directories(elsewhere() / "away");
  // Large enough to be noticed: if a link to this folder were followed, lines for "big" would
  // appear that the expected list does not have.
  std::ofstream(elsewhere() / "away" / "big") << std::string(100000, 'x');
  fs::create_directory_symlink(elsewhere() / "away", kit().snapshot("a") / "away");
  // Neither this link nor the hidden folder below counts as a backup's folder, so no F or E line
  // is expected for them.
  fs::create_directory_symlink(elsewhere() / "away", kit().snapshot_root() / "linked");
  fs::create_directories(kit().snapshot_root() / ".hidden" / "inside");
  const SystemState before = state();

  const Outcome outcome = run(through_pkexec({"measure-snapshots"}));
  ASSERT_EQ(outcome.ended, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(state(), before);

  const auto device_of = [](const fs::path& path) {
    struct stat entry {};
    EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
    return std::to_string(entry.st_dev);
  };
  // An R line gives the device of a root, "o" for /osroot/snapshot and "b" for /boot/snapshot. An
  // F line ties an index to a name, and the E lines refer to folders by that index: "F 1 b" makes
  // "E 1 o ..." an entry of b.
  std::vector<std::string> expected{"R o " + device_of(kit().snapshot_root()), "R b " + device_of(boot),
                                    "F 0 a", "F 1 b", "F 2 z"};
  const auto entries = [&](const fs::path& folder, const std::string& index, const char* where) {
    std::vector<fs::path> paths{folder};
    // The iterator does not descend into linked folders by default and does not yield the starting
    // folder, which is why that one is put in first. The link a/away thus counts as one entry.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
    for (const fs::path& path : paths) {
      struct stat entry {};
      ASSERT_EQ(::lstat(path.c_str(), &entry), 0) << path;
      // The fields are index, place, kind, device, inode, link count and blocks. Since lstat looks
      // at the link itself, a link to a folder is listed as "f".
      expected.push_back("E " + index + " " + where + (S_ISDIR(entry.st_mode) ? " d " : " f ") +
                         std::to_string(entry.st_dev) + " " + std::to_string(entry.st_ino) + " " +
                         std::to_string(entry.st_nlink) + " " + std::to_string(entry.st_blocks));
    }
  };
  entries(kit().snapshot("a"), "0", "o");
  entries(kit().snapshot("b"), "1", "o");
  entries(boot / "a", "0", "b");
  entries(boot / "z", "2", "b");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_lines(outcome.out), expected);
}

// The step is one that the gate accepts from root, so the refusal can come only from who runs it.
// It is started without pkexec and outside the kit's view.
TEST_F(GateTest, RefusesWhenNotRoot) {
  kit().make_repo({"a"});
  const SystemState before = state();
  // A user namespace that maps no one: the gate runs as the overflow user.
  const Outcome outcome = run({"/usr/bin/unshare", "--user", gate.string(), "update-grub"});
  EXPECT_EQ(outcome.ended, "exit 125");
  EXPECT_EQ(outcome.err, refusal("not run as root"));
  EXPECT_EQ(state(), before);
}

// --- One step at a time ---

class StepLockTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    kit().make_repo({"a", "b"});
    // A prune that would remove a's objects, so that one that ran too early shows.
    kit().delete_refs({"a"});
    // Counted after a's ref is gone but before any prune, so a's own objects are still included. A
    // later count below this one means that a prune has run.
    objects_ = kit().object_count();
    kit().hold_update_grub();
  }

  // Starts a prune behind the held update-grub, and sees that it waits,
  // never having pruned, until the update-grub is released; then it prunes.
  void expect_prune_to_wait_for_the_release(const std::function<void()>& before_release = {}) {
    Started waiting(next_files(), through_pkexec(prune));
    // The wait line must be the whole error output so far. Seeing it shows that the prune has
    // reached the lock, so the checks that follow are not made too early.
    ASSERT_TRUE(within(10s, [&] { return waiting.error_output() == std::string(kGateWaitLine) + "\n"; }))
        << "the prune never said that it waits; its errors: " << waiting.error_output();
    EXPECT_FALSE(waiting.ended()) << "the prune ended while update-grub held the lock";
    EXPECT_EQ(kit().object_count(), objects_) << "the prune ran beside update-grub";
    // Runs while update-grub holds the lock and the prune waits for it, the only moment when a
    // test can see what a third step does.
    if (before_release) before_release();

    kit().release_update_grub();
    const std::optional<Outcome> pruned = waiting.wait();
    ASSERT_TRUE(pruned) << "the prune did not end once update-grub was released";
    EXPECT_EQ(pruned->ended, "exit 0") << pruned->err;
    EXPECT_LT(kit().object_count(), objects_) << "the prune did not prune";
  }

  // Waits for the held update-grub to have started.
  void await_held() {
    // Must come before the prune is started, or the prune could take the lock first and never have
    // to wait.
    ASSERT_TRUE(within(10s, [&] { return kit().update_grub_held(); })) << "update-grub was never started";
  }

  std::size_t objects_ = 0;
};

TEST_F(StepLockTest, ASecondStepWaitsForTheFirst) {
  Started first(next_files(), through_pkexec(update_grub));
  await_held();
  // symlink_status looks at the entry itself, so a link here would not be taken for the folder it
  // leads to. owner_all is mode 0700.
  EXPECT_EQ(fs::symlink_status(kit().dir() / "run" / "ravlin").permissions(), fs::perms::owner_all)
      << "the lock's folder is open to others";

  expect_prune_to_wait_for_the_release([&] {
    // The listing takes no lock: it ends at once, with nothing said of waiting.
    Started listed(next_files(), through_pkexec(listing));
    const std::optional<Outcome> outcome = listed.wait(10s);
    ASSERT_TRUE(outcome) << "the listing waited for update-grub";
    EXPECT_EQ(outcome->ended, "exit 0");
    EXPECT_EQ(outcome->err, "");
    EXPECT_EQ(outcome->out, "b\n");
    // With the first step still running, the listing cannot have ended merely because the lock
    // came free.
    EXPECT_FALSE(first.ended());
  });
  // A failed ASSERT leaves only the function it stands in, so the test has to check for itself
  // whether the helper gave up.
  if (HasFatalFailure()) return;

  const std::optional<Outcome> updated = first.wait();
  ASSERT_TRUE(updated) << "update-grub did not end once released";
  EXPECT_EQ(updated->ended, "exit 0") << updated->err;
}

TEST_F(StepLockTest, AStepWhoseCallerWasKilledKeepsTheLockUntilItEnds) {
  // The program's stand-in: a shell that runs the step through pkexec, then
  // is killed, as the program can be; pkexec and the gate run on.
  const std::string command = "'" + (kit().bin() / "pkexec").string() + "' '" + gate.string() + "' update-grub";
  // The command after the step keeps the shell from replacing itself with pkexec, so the pid to be
  // killed is the shell's own.
  Started caller(next_files(), {"/bin/sh", "-c", command + "; echo ended"});
  await_held();
  // The signal goes to the one process and not to its group, so pkexec, the gate and update-grub
  // live on.
  ASSERT_EQ(::kill(caller.pid(), SIGKILL), 0);
  const std::optional<Outcome> killed = caller.wait(10s);
  ASSERT_TRUE(killed) << "the caller was not killed";
  EXPECT_EQ(killed->ended, "signal " + std::to_string(SIGKILL));

  expect_prune_to_wait_for_the_release();
  if (HasFatalFailure()) return;

  // That update-grub is no child of the test and cannot be waited for, so its end is read from the
  // file where the kit notes it.
  EXPECT_TRUE(within(10s, [&] { return output_lines(read_file(kit().dir() / "update-grub.ended")).size() == 1; }))
      << "the update-grub of the killed caller never ended";
}

}  // namespace
}  // namespace ravlin::testing
