// The backup commands against the stand-in kit: a real OSTree repository and
// snapshot folders behind a pkexec that runs what it is given.

#include <optional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "kit.hpp"
#include "ops/backups.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

using namespace std::string_literals;
using nlohmann::json;

const Answer removed = Answer::resolve(nullptr);
const Answer name_not_accepted = Answer::reject("backup not deleted: the name is not accepted");

Answer deletion_failed(const std::string& why) { return Answer::reject("backup not deleted: " + why); }

// What pkexec is asked for, step by step, to remove `name`.
std::vector<json> removal_steps(const std::string& name) {
  return {
      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", name},
      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
      {"rm", "-rf", "/osroot/snapshot/" + name},
      {"update-grub"},
  };
}

// A kit in the scratch folder, its bin/ first on PATH.
class KitTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    use_new_kit("kit");
  }

  // Replaces the kit with a fresh one in a folder of its own. The new kit
  // must not take the old one's stand-in ostree for the real one.
  Kit& use_new_kit(const std::string& folder) {
    restore_path();
    const fs::path dir = scratch() / folder;
    fs::create_directory(dir);
    kit_.emplace(dir);
    put_first_on_path(kit_->bin());
    return *kit_;
  }

  Kit& kit() { return *kit_; }

  // remove_backup through the command table, as the page asks for it; the
  // events it tells on its way go to `events` when given.
  static Answer remove(const std::string& name, std::vector<json>* events = nullptr) {
    Dispatch dispatch = handle_command("remove_backup", {{"name", name}});
    if (auto* answer = std::get_if<Answer>(&dispatch)) return *answer;
    const CommandJob& job = std::get<CommandJob>(dispatch);
    EXPECT_TRUE(job.must_finish()) << "a removal may be torn down";
    return job([&](const std::string& event, const json& payload) {
      if (events) events->push_back({{"event", event}, {"payload", payload}});
    });
  }

 private:
  std::optional<Kit> kit_;
};

TEST_F(KitTest, ListingGivesTheRefsInTheOrderOstreePrintsThem) {
  // No repository: ostree fails, and says so only on standard error.
  EXPECT_EQ(list_ravlin_restorations(), std::vector<std::string>{"false"});

  kit().make_repo({});
  EXPECT_EQ(list_ravlin_restorations(), std::vector<std::string>{"true"});

  const std::vector<std::string> names = {"other", "deepin/snapshot/2024-02-01",
                                          "deepin/snapshot/2024-01-01", "zz", "a"};
  kit().make_repo(names);
  std::vector<std::string> expected{"true"};
  for (const std::string& ref : kit().refs()) expected.push_back(ref);
  EXPECT_EQ(list_ravlin_restorations(), expected);
  EXPECT_TRUE(std::is_permutation(expected.begin() + 1, expected.end(), names.begin(), names.end()));

  EXPECT_EQ(kit().pkexec_calls(), std::vector<json>(3, json{"ostree", "refs", "--repo", "/osroot/repo"}));
}

TEST_F(KitTest, RemovalDeletesTheRefPrunesRemovesTheSnapshotAndUpdatesTheBootMenu) {
  const std::string name = "deepin/snapshot/2024-01-01";
  kit().make_repo({name, "deepin/snapshot/2024-02-01", "other"});
  const std::size_t objects_before = kit().object_count();
  std::vector<std::string> entries_left;
  for (const std::string& entry : Kit::entries_below(kit().snapshot_root())) {
    if (!entry.starts_with(name)) entries_left.push_back(entry);
  }
  kit().clear_logs();

  EXPECT_EQ(remove(name), removed);

  const std::vector<std::string> refs = kit().refs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()),
            (std::set<std::string>{"deepin/snapshot/2024-02-01", "other"}));
  EXPECT_LT(kit().object_count(), objects_before);
  EXPECT_TRUE(kit().fsck());
  // Gone with everything beneath it; its siblings and its parent stay.
  EXPECT_EQ(Kit::entries_below(kit().snapshot_root()), entries_left);
  EXPECT_TRUE(fs::is_directory(kit().snapshot("deepin/snapshot")));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_EQ(kit().pkexec_calls(), removal_steps(name));
}

// ostree also reads a name made of hex digits as the start of a commit
// checksum in some places. Seventeen commits make sure that two of them start
// with the same digit, so one of the sixteen one-digit names below is such a
// prefix of two commits and several are a prefix of one.
TEST_F(KitTest, NamesThatLookLikeChecksumsAreBackupsLikeAnyOther) {
  std::vector<std::string> names;
  for (int i = 0; i < 17; ++i) names.push_back("backup-" + std::to_string(i));
  for (char digit : "0123456789abcdef"s) names.push_back(std::string(1, digit));
  kit().make_repo(names);
  for (const std::string& digit : {"a"s, "0"s}) {
    SCOPED_TRACE(digit);
    const std::vector<std::string> listing = list_ravlin_restorations();
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.front(), "true");
    EXPECT_TRUE(std::is_permutation(listing.begin() + 1, listing.end(), names.begin(), names.end()));

    EXPECT_EQ(remove(digit), removed);
    std::erase(names, digit);
    const std::vector<std::string> refs = kit().refs();
    EXPECT_TRUE(std::is_permutation(refs.begin(), refs.end(), names.begin(), names.end()));
    EXPECT_FALSE(fs::exists(kit().snapshot(digit)));
  }
  EXPECT_TRUE(kit().fsck());
}

struct NameCase {
  std::string name;
  bool accepted;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << json(c.name).dump(); }

const NameCase name_cases[] = {
    {"", false},
    {"-", false},
    {"-rf", false},
    {"--delete", false},
    {".", false},
    {"..", false},
    {"./a", false},
    {"../a", false},
    {"../../etc", false},
    {"a/./b", false},
    {"a/../b", false},
    {"a/.", false},
    {"a/..", false},
    {"/", false},
    {"/a", false},
    {"a/", false},
    {"a//b", false},
    {"//", false},
    {"a", true},
    {"a/b", true},
    {"deepin/snapshot/2024-01-01", true},
    {"a/-b", true},
    {"...", true},
    {".a/b.", true},
    {"a..b", true},
    {"a b", true},
    {" lead and trail ", true},
    {"$(touch pwned) `id` $HOME", true},
    {"*", true},
    {"a;b|c&d>e<f", true},
    {"'single' \"double\" \\", true},
    {"line\nbreak\ttab", true},
    {"~", true},
    {"ünï/备份", true},
};

class BackupNameCheck : public ::testing::TestWithParam<NameCase> {};

TEST_P(BackupNameCheck, AcceptsOnlyNamesOfADirectoryBelowTheSnapshotRoot) {
  EXPECT_EQ(is_backup_name(GetParam().name), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Names, BackupNameCheck, ::testing::ValuesIn(name_cases));

// A stand-in ostree that always succeeds lets every accepted name, valid ref
// or not, go through all four steps.
TEST_F(KitTest, RejectedNamesRunNothingAndAcceptedOnesReachEveryStepAsOneArgument) {
  kit().write_program("ostree", "exit 0");
  for (const NameCase& c : name_cases) {
    SCOPED_TRACE(json(c.name).dump());
    kit().clear_logs();
    if (c.accepted) {
      fs::create_directories(kit().snapshot(c.name));
      std::ofstream(kit().snapshot(c.name) / "info") << "snapshot\n";
    }
    if (!c.accepted) {
      EXPECT_EQ(remove(c.name), name_not_accepted);
      EXPECT_EQ(kit().pkexec_calls(), std::vector<json>{});
      continue;
    }
    EXPECT_EQ(remove(c.name), removed);
    EXPECT_EQ(kit().pkexec_calls(), removal_steps(c.name));
    EXPECT_FALSE(fs::exists(kit().snapshot(c.name)));
    EXPECT_EQ(kit().update_grub_runs(), 1u);
  }
  EXPECT_FALSE(fs::exists(scratch() / "pwned"));
  EXPECT_FALSE(fs::exists(kit().dir() / "pwned"));
}

// A name cut at the NUL would name the backup "a".
TEST_F(KitTest, NameWithNulDeletesNothing) {
  kit().make_repo({"a"});
  kit().clear_logs();
  const std::vector<std::string> snapshot_before = Kit::entries_below(kit().snapshot_root());

  EXPECT_EQ(remove("a\0b"s), deletion_failed("pkexec could not be started (Invalid argument)"));

  EXPECT_EQ(kit().pkexec_calls(), std::vector<json>{});
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"a"});
  EXPECT_EQ(Kit::entries_below(kit().snapshot_root()), snapshot_before);
}

TEST_F(KitTest, WithoutPkexecNothingIsDeleted) {
  const fs::path empty = scratch() / "empty";
  fs::create_directory(empty);
  set_path(empty.string());
  EXPECT_EQ(remove("a"), deletion_failed("pkexec could not be started (No such file or directory)"));
}

struct StepCase {
  const char* label;
  std::vector<int> refused;  // pkexec calls refused, 1 = the deletion
  const char* ostree;                  // a stand-in ostree's script, or none
  Answer answer;
  std::size_t calls;  // pkexec calls made
  bool ref_deleted;
  bool snapshot_removed;
  std::size_t update_grub_runs;
};

// Only a deletion that succeeded lets the other steps run; from there on each
// runs whatever the one before it did.
TEST_F(KitTest, LaterStepsRunOnlyOnceTheRefIsDeleted) {
  const std::string name = "deepin/snapshot/2024-01-01";
  const StepCase cases[] = {
      {"deletion refused", {1}, nullptr,
       deletion_failed("the deletion was refused or failed (exit status 126)"), 1, false, false, 0},
      {"deletion failed", {}, "exit 1",
       deletion_failed("the deletion was refused or failed (exit status 1)"), 1, false, false, 0},
      {"deletion killed", {}, "kill -s KILL $$",
       deletion_failed("the deletion ended by signal 9"), 1, false, false, 0},
      {"prune refused", {2}, nullptr, removed, 4, true, true, 1},
      {"snapshot removal refused", {3}, nullptr, removed, 4, true, false, 1},
      {"boot menu update refused", {4}, nullptr, removed, 4, true, true, 0},
      {"all but the deletion refused", {2, 3, 4}, nullptr, removed, 4, true, false, 0},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.label);
    Kit& kit = use_new_kit(c.label);
    kit.make_repo({name, "deepin/snapshot/2024-02-01"});
    kit.clear_logs();
    kit.refuse(c.refused);
    if (c.ostree != nullptr) kit.write_program("ostree", c.ostree);
    const std::vector<std::string> snapshot_before = Kit::entries_below(kit.snapshot(name));

    std::vector<json> events;
    EXPECT_EQ(remove(name, &events), c.answer);

    // Each step that ran, as it started and as it ended.
    std::vector<json> progress;
    for (int step = 1; step <= static_cast<int>(c.calls); ++step) {
      const bool refused = std::find(c.refused.begin(), c.refused.end(), step) != c.refused.end();
      const bool succeeded = !refused && !(step == 1 && c.ostree != nullptr);
      const json started = {{"name", name}, {"step", step}, {"phase", "start"}};
      const json ended = {{"name", name}, {"step", step}, {"phase", "end"}, {"succeeded", succeeded}};
      progress.push_back({{"event", "removal-step"}, {"payload", started}});
      progress.push_back({{"event", "removal-step"}, {"payload", ended}});
    }
    EXPECT_EQ(events, progress);

    const std::vector<json> steps = removal_steps(name);
    EXPECT_EQ(kit.pkexec_calls(), std::vector<json>(steps.begin(), steps.begin() + c.calls));
    const std::vector<std::string> refs = kit.refs();
    EXPECT_EQ(std::find(refs.begin(), refs.end(), name) == refs.end(), c.ref_deleted);
    if (c.snapshot_removed) {
      EXPECT_FALSE(fs::exists(kit.snapshot(name)));
    } else {
      EXPECT_EQ(Kit::entries_below(kit.snapshot(name)), snapshot_before);
    }
    EXPECT_EQ(kit.update_grub_runs(), c.update_grub_runs);
  }
}

// The removal itself names the later steps that did not succeed, and tells
// its progress to whoever asks; a name it does not accept runs no step.
TEST_F(KitTest, RemovalNamesItsUnfinishedStepsAndReportsEachStep) {
  const std::string name = "deepin/snapshot/2024-01-01";
  kit().make_repo({name});
  kit().clear_logs();
  kit().refuse({2, 4});
  std::vector<std::tuple<RemovalStep, bool, bool>> progress;
  const auto record = [&](const StepProgress& p) { progress.emplace_back(p.step, p.ended, p.succeeded); };

  const Removal removal = remove_backup(name, record);
  ASSERT_TRUE(std::holds_alternative<Removed>(removal));
  EXPECT_EQ(std::get<Removed>(removal).unfinished,
            std::vector<RemovalStep>({RemovalStep::prune_repository, RemovalStep::update_boot_menu}));
  using S = RemovalStep;
  EXPECT_EQ(progress, (std::vector<std::tuple<RemovalStep, bool, bool>>{
                          {S::delete_ref, false, false}, {S::delete_ref, true, true},
                          {S::prune_repository, false, false}, {S::prune_repository, true, false},
                          {S::remove_snapshot, false, false}, {S::remove_snapshot, true, true},
                          {S::update_boot_menu, false, false}, {S::update_boot_menu, true, false}}));

  progress.clear();
  EXPECT_TRUE(std::holds_alternative<NotRemoved>(remove_backup("../x", record)));
  EXPECT_TRUE(progress.empty());
}

}  // namespace
}  // namespace ravlin::testing
