// The backup commands against the stand-in kit: a real OSTree repository and
// snapshot folders behind a pkexec that runs what it is given.

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "kit.hpp"
#include "ops/backups.hpp"
#include "ops/removal_run.hpp"
#include "ops/space_measure.hpp"
#include "service_kit.hpp"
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

// A kit in the scratch folder, its bin/ first on PATH. The system bus is
// one that nobody listens at, unless a test starts the kit's own, and the
// rollback record is the scratch folder's.
class KitTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    no_bus_.emplace(scratch());
    removals_ = std::make_shared<RemovalRecord>(removals());
    handler_ = command_handler(
        {query_backup_service, rollback_record(), memory_, removals_, RAVLIN_TEST_GATE, test_lock_name()});
    use_new_kit("kit");
  }

  void TearDown() override {
    no_bus_.reset();
    ScratchFixture::TearDown();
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

  // The listing through the command table, as the page asks for it, which
  // the handler remembers; pkexec's log starts afresh after it.
  Answer list() {
    const Answer listing = std::get<CommandJob>(handler_("list_ravlin_restorations", json::object()))();
    std::ofstream(kit().dir() / "pkexec.log", std::ios::trunc);
    return listing;
  }

  // The record of the deletions is `file`, with `fallback` for when the
  // data folder cannot take it.
  void use_removals(const fs::path& file, const fs::path& fallback) {
    removals_ = std::make_shared<RemovalRecord>(file, fallback);
    handler_ = command_handler(
        {query_backup_service, rollback_record(), memory_, removals_, RAVLIN_TEST_GATE, test_lock_name()});
  }

  // The handler gives back what polkit keeps through `give_back`.
  void give_back_through(std::function<GiveBack()> give_back) {
    SystemFacts facts{query_backup_service, rollback_record(), memory_, removals_, RAVLIN_TEST_GATE, test_lock_name()};
    facts.give_back_authorization = std::move(give_back);
    handler_ = command_handler(std::move(facts));
  }

  // The handler takes `names` for those of its last listing.
  void remember(const std::vector<std::string>& names) { memory_->listed(names); }

  // remove_backup through the command table, as the page asks for it, after
  // the listing unless `listing` is false; the events it tells on its way go
  // to `events` when given.
  Answer remove(const std::string& name, std::vector<json>* events = nullptr, bool listing = true) {
    if (listing) list();
    return run_removal("remove_backup", {{"name", name}}, events);
  }

  // remove_backups through the command table, as the page asks for it.
  Answer remove_many(const json& names, std::vector<json>* events = nullptr) {
    return run_removal("remove_backups", {{"names", names}}, events);
  }

  // A removal command's job, run to its answer; its events go to `events`
  // when given.
  Answer run_removal(const std::string& command, const json& args, std::vector<json>* events) {
    Dispatch dispatch = handler_(command, args);
    if (auto* answer = std::get_if<Answer>(&dispatch)) return *answer;
    const CommandJob& job = std::get<CommandJob>(dispatch);
    EXPECT_TRUE(job.must_finish()) << "a removal may be torn down";
    return job([&](const std::string& event, const json& payload) {
      if (events) events->push_back({{"event", event}, {"payload", payload}});
    });
  }

  const CommandHandler& handler() const { return handler_; }

  // The record of a rollback scheduled for the next boot.
  fs::path rollback_record() const { return scratch() / "state.records"; }

  // The record of the program's deletions, as its data folder holds it.
  fs::path removals() const { return scratch() / "removals.json"; }

  // A command without arguments through the command table, run to its answer.
  Answer command(const std::string& name, std::vector<json>* events = nullptr) {
    Dispatch dispatch = handler_(name, json::object());
    if (auto* answer = std::get_if<Answer>(&dispatch)) return *answer;
    return std::get<CommandJob>(dispatch)([&](const std::string& event, const json& payload) {
      if (events) events->push_back({{"event", event}, {"payload", payload}});
    });
  }

  // describe_backups through the command table, as the page asks for it.
  Answer describe(const json& names) {
    Dispatch dispatch = handler_("describe_backups", {{"names", names}});
    if (auto* answer = std::get_if<Answer>(&dispatch)) return *answer;
    const CommandJob& job = std::get<CommandJob>(dispatch);
    EXPECT_TRUE(job.beside_queue()) << "a description waits behind a deletion";
    EXPECT_FALSE(job.must_finish()) << "a description holds the program open";
    return job();
  }

 private:
  std::optional<NoSystemBus> no_bus_;
  std::optional<Kit> kit_;
  std::shared_ptr<BackupMemory> memory_ = std::make_shared<BackupMemory>();
  std::shared_ptr<RemovalRecord> removals_;
  CommandHandler handler_;
};

TEST_F(KitTest, ListingGivesTheRefsInTheOrderOstreePrintsThem) {
  // No repository: ostree fails, and says so only on standard error.
  EXPECT_EQ(list_backups(RAVLIN_TEST_GATE).answer, std::vector<std::string>{"false"});

  kit().make_repo({});
  EXPECT_EQ(list_backups(RAVLIN_TEST_GATE).answer, std::vector<std::string>{"true"});

  const std::vector<std::string> names = {"other", "deepin-snapshot-2024-02-01",
                                          "deepin-snapshot-2024-01-01", "zz", "a"};
  kit().make_repo(names);
  std::vector<std::string> expected{"true"};
  for (const std::string& ref : kit().refs()) expected.push_back(ref);
  EXPECT_EQ(list_backups(RAVLIN_TEST_GATE).answer, expected);
  EXPECT_TRUE(std::is_permutation(expected.begin() + 1, expected.end(), names.begin(), names.end()));

  EXPECT_EQ(kit().gate_steps(), std::vector<json>(3, json{"ostree", "refs", "--repo", "/osroot/repo"}));
}

TEST_F(KitTest, RemovalDeletesTheRefPrunesRemovesTheSnapshotAndUpdatesTheBootMenu) {
  const std::string name = "deepin-snapshot-2024-01-01";
  kit().make_repo({name, "deepin-snapshot-2024-02-01", "other"});
  const std::size_t objects_before = kit().object_count();
  std::vector<std::string> entries_left;
  for (const std::string& entry : Kit::entries_below(kit().snapshot_root())) {
    if (!entry.starts_with(name)) entries_left.push_back(entry);
  }
  kit().clear_logs();

  EXPECT_EQ(remove(name), removed);

  const std::vector<std::string> refs = kit().refs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()),
            (std::set<std::string>{"deepin-snapshot-2024-02-01", "other"}));
  EXPECT_LT(kit().object_count(), objects_before);
  EXPECT_TRUE(kit().fsck());
  // Gone with everything beneath it; its siblings stay.
  EXPECT_EQ(Kit::entries_below(kit().snapshot_root()), entries_left);
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_EQ(kit().gate_steps(), removal_steps(name));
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
    const std::vector<std::string> listing = list_backups(RAVLIN_TEST_GATE).answer;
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

// The gate checks each name by the same rule, as root.
const NameCase name_cases[] = {
    {"", false},
    {"-", false},
    {"-rf", false},
    {"--delete", false},
    {".", false},
    {"..", false},
    {"...", false},
    {".a", false},
    {"./a", false},
    {"../../etc", false},
    {"a/b", false},
    {"a/..", false},
    {"/", false},
    {"/a", false},
    {"a/", false},
    {"v23.0.4.20241130/x", false},
    {"deepin/snapshot/2024-01-01", false},
    {"a b", false},
    {" a", false},
    {"$(touch pwned)", false},
    {"`id`", false},
    {"*", false},
    {"a;b|c&d>e<f", false},
    {"'single' \"double\" \\", false},
    {"line\nbreak", false},
    {"tab\t", false},
    {"~", false},
    {"a:b", false},
    {"ü", false},
    {"备份", false},
    {"a", true},
    {"_", true},
    {"0", true},
    {"backup.2024-11-30", true},
    {"a..b", true},
    {"a-", true},
    {"A_z-0.9", true},
};

class BackupNameCheck : public ::testing::TestWithParam<NameCase> {};

TEST_P(BackupNameCheck, AcceptsOnlyNamesOfADirectoryBelowTheSnapshotRoot) {
  EXPECT_EQ(is_backup_name(GetParam().name), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Names, BackupNameCheck, ::testing::ValuesIn(name_cases));

// Every accepted name, a ref of the repository, goes through all four
// steps as one argument; a rejected one runs nothing.
TEST_F(KitTest, RejectedNamesRunNothingAndAcceptedOnesReachEveryStepAsOneArgument) {
  for (const NameCase& c : name_cases) {
    SCOPED_TRACE(json(c.name).dump());
    kit().clear_logs();
    if (c.accepted) kit().make_repo({c.name});
    remember({c.name});
    if (!c.accepted) {
      EXPECT_EQ(remove(c.name, nullptr, false), name_not_accepted);
      EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
      continue;
    }
    EXPECT_EQ(remove(c.name, nullptr, false), removed);
    EXPECT_EQ(kit().gate_steps(), removal_steps(c.name));
    EXPECT_FALSE(fs::exists(kit().snapshot(c.name)));
    EXPECT_EQ(kit().refs(), std::vector<std::string>{});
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

  EXPECT_EQ(remove("a\0b"s), name_not_accepted);
  remember({"a\0b"s});
  EXPECT_EQ(remove("a\0b"s, nullptr, false), name_not_accepted);

  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"a"});
  EXPECT_EQ(Kit::entries_below(kit().snapshot_root()), snapshot_before);
}

TEST_F(KitTest, WithoutPkexecNothingIsDeleted) {
  const fs::path empty = scratch() / "empty";
  fs::create_directory(empty);
  set_path(empty.string());
  remember({"a"});
  EXPECT_EQ(remove("a", nullptr, false), deletion_failed("pkexec could not be started (No such file or directory)"));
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
  std::vector<int> denied{};  // pkexec calls refused as not authorized
};

// Only a deletion that succeeded lets the other steps run; from there on each
// runs whatever the one before it did.
TEST_F(KitTest, LaterStepsRunOnlyOnceTheRefIsDeleted) {
  const std::string name = "deepin-snapshot-2024-01-01";
  const StepCase cases[] = {
      // pkexec's 126 and 127: the dialog dismissed, and not authorized.
      {"deletion dismissed", {1}, nullptr, deletion_failed("the authentication was dismissed"), 1, false, false, 0},
      {"deletion not authorized", {}, nullptr, deletion_failed("it was not authorized"), 1, false, false, 0, {1}},
      // ostree ran: a fresh listing is asked which refs are gone, and fails
      // the same way, so the run stays recorded for the next listing.
      {"deletion failed", {}, "exit 1",
       deletion_failed("the deletion was refused or failed (exit status 1)"), 2, false, false, 0},
      {"deletion killed", {}, "kill -s KILL $$",
       deletion_failed("the deletion ended by signal 9"), 2, false, false, 0},
      {"prune refused", {2}, nullptr, removed, 4, true, true, 1},
      {"snapshot removal refused", {3}, nullptr, removed, 4, true, false, 1},
      {"boot menu update refused", {4}, nullptr, removed, 4, true, true, 0},
      {"all but the deletion refused", {2, 3, 4}, nullptr, removed, 4, true, false, 0},
      {"boot menu update not authorized", {}, nullptr, removed, 4, true, true, 0, {4}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.label);
    Kit& kit = use_new_kit(c.label);
    kit.make_repo({name, "deepin-snapshot-2024-02-01"});
    kit.clear_logs();
    kit.refuse(c.refused);
    kit.deny(c.denied);
    // The gate lists the refs itself before it deletes any: that first run
    // is the real ostree's, and every run after it does as the case says.
    if (c.ostree != nullptr) {
      kit.write_system_program("/usr/bin/ostree", "count='" + (kit.dir() / "ostree.runs").string() + "'\n"
                               "echo run >>\"$count\"\n"
                               "[ \"$(wc -l <\"$count\")\" -eq 1 ] && exec /host/usr/bin/ostree \"$@\"\n" +
                               c.ostree);
    }
    const std::vector<std::string> snapshot_before = Kit::entries_below(kit.snapshot(name));

    std::vector<json> events;
    remember({name, "deepin-snapshot-2024-02-01"});
    EXPECT_EQ(remove(name, &events, false), c.answer);

    // Each step that ran, as it started and as it ended.
    std::vector<json> progress;
    const int steps_run = c.ref_deleted ? 4 : 1;
    for (int step = 1; step <= steps_run; ++step) {
      const bool refused = std::find(c.refused.begin(), c.refused.end(), step) != c.refused.end() ||
                           std::find(c.denied.begin(), c.denied.end(), step) != c.denied.end();
      const bool succeeded = !refused && !(step == 1 && c.ostree != nullptr);
      const json started = {{"name", name}, {"step", step}, {"phase", "start"}};
      json ended = {{"name", name}, {"step", step}, {"phase", "end"}, {"succeeded", succeeded}};
      if (step == 1) ended["gone"] = succeeded ? json{name} : json::array();
      progress.push_back({{"event", "removal-step"}, {"payload", started}});
      progress.push_back({{"event", "removal-step"}, {"payload", ended}});
    }
    EXPECT_EQ(events, progress);

    std::vector<json> steps = removal_steps(name);
    steps.resize(steps_run);
    if (c.ostree != nullptr) steps.push_back({"ostree", "refs", "--repo", "/osroot/repo"});
    EXPECT_EQ(kit.gate_steps(), steps);
    EXPECT_EQ(kit.gate_steps().size(), c.calls);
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
  const std::string name = "deepin-snapshot-2024-01-01";
  kit().make_repo({name});
  kit().clear_logs();
  kit().refuse({2, 4});
  std::vector<std::tuple<RemovalStep, bool, bool>> progress;
  const auto record = [&](const StepProgress& p) { progress.emplace_back(p.step, p.ended, p.succeeded); };

  SystemFacts facts;
  facts.gate = RAVLIN_TEST_GATE;
  facts.deletion_lock = test_lock_name();
  facts.memory->listed({name});
  const Removal removal = remove_backup(name, record, facts);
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
  facts.memory->listed({"../x"});
  EXPECT_TRUE(std::holds_alternative<NotRemoved>(remove_backup("../x", record, facts)));
  EXPECT_TRUE(progress.empty());
}

// Backups named as the service names them, oldest first, and one that it
// did not make.
const std::string v1 = "v23.0.1.20240318";
const std::string v2 = "v23.0.2.20240602";
const std::string v3 = "v23.0.3.20240927";
const std::string v4 = "v23.0.4.20241130";
const std::string unlisted = "deepin-snapshot-manual";

Answer kept(const std::string& why) { return Answer::reject("backup not deleted: " + why); }
const std::string active_reason = "it is the system's active version";
const std::string first_reason = "it is the system's first backup";
const std::string busy_reason = "the system's backup service is busy";
const std::string rollback_reason = "a system rollback is pending";

// A backup that the system keeps is refused before anything runs, with the
// first of the reasons that applies.
TEST_F(KitTest, BackupsTheSystemKeepsAreRefusedBeforeAnyStep) {
  kit().make_repo({v1, v2, v3, v4, unlisted});
  ServiceFacts normal;
  normal.active = v4;
  normal.unlisted = {unlisted};
  ServiceFacts busy = normal;
  busy.running = true;
  ServiceFacts first_active = normal;
  first_active.active = v1;
  ServiceFacts failing = busy;
  failing.mode = "error";
  const char* pending = R"({"CurrentState":2})";
  const struct {
    const char* label;
    const ServiceFacts& service;
    const char* record;  // the rollback record's text, or none
    const std::string& name;
    const std::string& reason;
  } cases[] = {
      {"active", normal, nullptr, v4, active_reason},
      {"first", normal, nullptr, v1, first_reason},
      {"active before first", first_active, nullptr, v1, active_reason},
      {"busy", busy, nullptr, v2, busy_reason},
      {"active before busy", busy, nullptr, v4, active_reason},
      {"first before busy", busy, nullptr, v1, first_reason},
      {"busy, a name it does not list", busy, nullptr, unlisted, busy_reason},
      {"rollback pending", normal, pending, v2, rollback_reason},
      {"rollback pending, a name it does not list", normal, pending, unlisted, rollback_reason},
      {"busy before rollback", busy, pending, v2, busy_reason},
      {"errors for answers: busy", failing, pending, v2, busy_reason},
  };
  ServiceBus bus(kit());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_service_facts(kit(), c.service);
    fs::remove(rollback_record());
    if (c.record != nullptr) std::ofstream(rollback_record()) << c.record;
    kit().clear_logs();

    std::vector<json> events;
    EXPECT_EQ(remove(c.name, &events), kept(c.reason));
    EXPECT_EQ(events, std::vector<json>{});
    EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  }
  const std::vector<std::string> refs = kit().refs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()), (std::set<std::string>{v1, v2, v3, v4, unlisted}));
}

// A backup that the service lists but does not protect, and one that it does
// not list, are deleted as any other.
TEST_F(KitTest, BackupsTheServiceDoesNotProtectAreDeleted) {
  kit().make_repo({v1, v2, v3, unlisted});
  ServiceFacts facts;
  facts.active = v3;
  facts.unlisted = {unlisted};
  write_service_facts(kit(), facts);
  std::ofstream(rollback_record()) << R"({"CurrentState":100})";
  ServiceBus bus(kit());
  for (const std::string& name : {v2, unlisted}) {
    SCOPED_TRACE(name);
    kit().clear_logs();
    EXPECT_EQ(remove(name), removed);
    EXPECT_EQ(kit().gate_steps(), removal_steps(name));
  }
  const std::vector<std::string> refs = kit().refs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()), (std::set<std::string>{v1, v3}));
}

// A service that is there but does not answer in whole refuses every
// deletion as busy; without a service at all the deletion goes on, and the
// oldest backup by the naming scheme stays.
TEST_F(KitTest, WithoutAWholeAnswerOfTheServiceNothingOrAllButTheOldestIsDeleted) {
  const struct {
    const char* mode;  // the stand-in's, or "none" for no bus
    const std::string& name;
    Answer answer;
  } cases[] = {
      {"none", v1, kept(first_reason)},
      {"none", v2, removed},
      {"silent", v2, kept(busy_reason)},
      {"error", v2, kept(busy_reason)},
      {"lying", v2, kept(busy_reason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.name);
    Kit& kit = use_new_kit(std::string(c.mode) + "-" + c.name);
    kit.make_repo({v1, v2, v4});
    ServiceFacts facts;
    facts.mode = c.mode;
    facts.active = v4;
    write_service_facts(kit, facts);
    std::optional<ServiceBus> bus;
    if (facts.mode != "none") bus.emplace(kit);

    EXPECT_EQ(remove(c.name), c.answer);
    const bool deleted = c.answer == removed;
    EXPECT_EQ(kit.gate_steps(), deleted ? removal_steps(c.name) : std::vector<json>{});
    const std::vector<std::string> refs = kit.refs();
    EXPECT_EQ(std::find(refs.begin(), refs.end(), c.name) == refs.end(), deleted);
  }
}

// The active version and the first backup of the service's last whole answer
// stay refused while the service quits and comes back, and while it stays
// away; a ref it did not make, listed last, is not its first backup.
TEST_F(KitTest, TheBackupsTheSystemStandsOnStayRefusedThroughTheServicesRestarts) {
  const std::string junk = "x.junk.ref";
  kit().make_repo({v1, v2, v3, v4, junk});
  ServiceFacts facts;
  facts.active = v4;
  write_service_facts(kit(), facts);
  ServiceBus bus(kit());
  EXPECT_EQ(remove(junk), removed) << "a junk ref is not the first backup";
  list();
  const auto next_call = [&] { return static_cast<int>(service_calls(kit()).size()) + 1; };

  // It quits as the check's first call arrives; the new one answers.
  facts.quit_on = {next_call()};
  write_service_facts(kit(), facts);
  EXPECT_EQ(remove(v4, nullptr, false), kept(active_reason));
  facts.quit_on = {next_call()};
  write_service_facts(kit(), facts);
  EXPECT_EQ(remove(v1, nullptr, false), kept(first_reason));

  // It quits twice in a row, then cannot start at all: what it last said in
  // whole still stands.
  facts.quit_on = {next_call(), next_call() + 1};
  write_service_facts(kit(), facts);
  EXPECT_EQ(remove(v4, nullptr, false), kept(active_reason));
  EXPECT_EQ(remove(v1, nullptr, false), kept(first_reason));
  kit().make_repo({"short"});
  facts.quit_on = {};
  write_service_facts(kit(), facts);
  for (const std::string& name : {v4, v1}) {
    SCOPED_TRACE(name);
    remember({v1, v2, v3, v4, "short"});
    EXPECT_EQ(remove(name, nullptr, false), kept(name == v4 ? active_reason : first_reason));
  }
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  remember({v1, v2, v3, v4, "short"});
  EXPECT_EQ(remove(v3, nullptr, false), removed) << "without the service, the others go";
}

// Only a backup name of the last listing is deleted: not a folder that
// holds refs, not a name it did not list, not one whose ref is already
// deleted, and not a listed ref that is no backup name.
TEST_F(KitTest, OnlyANameOfTheLastListingIsDeleted) {
  kit().make_repo({"a/b", "a/c", "d"});
  const struct {
    const char* label;
    std::string name;
    Answer refused;
  } cases[] = {
      {"a folder of refs", "a", deletion_failed("it is not in the list")},
      {"a name not listed", "e", deletion_failed("it is not in the list")},
      {"a listed ref that is no backup name", "a/b", name_not_accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(remove(c.name), c.refused);
    EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  }
  EXPECT_EQ(remove("d"), removed);
  EXPECT_EQ(remove("d", nullptr, false), deletion_failed("it is not in the list")) << "deleted once";
  const std::vector<std::string> refs = kit().refs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()), (std::set<std::string>{"a/b", "a/c"}));
  EXPECT_TRUE(fs::exists(kit().snapshot("a/c")));
}

// What the page learns of the backups it lists: which ones the system keeps
// and what the service says of each, of the names it asked about only.
TEST_F(KitTest, DescriptionsTellWhatTheServiceSaysOfTheListedBackups) {
  kit().make_backups({
      {v1, R"({"SubmissionTime":"1710720000","SystemVersion":"UOS-V23-2000-101","SubmissionType":2,)"
           R"("UUID":"9d0a1c5e","Note":"系统安装"})"},
      {v2, "Release v23.0.2"},
      {v3, R"({"SubmissionTime":"soon","SubmissionType":7,"Note":""})"},
      {v4, R"({"SubmissionTime":1732924800,"SubmissionType":0,"Note":" 系统更新 "})"},
      {unlisted},
  });
  ServiceFacts facts;
  facts.active = v4;
  facts.unlisted = {unlisted};
  const json details = {
      {v1, {{"time", 1710720000}, {"kind", 2}, {"version", "UOS-V23-2000-101"}, {"note", "系统安装"}}},
      {v2, {{"text", "Release v23.0.2"}}},
      {v3, json::object()},
      {v4, {{"time", 1732924800}, {"kind", 0}, {"note", "系统更新"}}},
  };
  const json listing = {unlisted, v1, v2, v3, v4};
  const auto answer = [](bool service, const json& active, const json& oldest, const json& details) {
    return Answer::resolve({{"service", service}, {"active", active}, {"oldest", oldest}, {"details", details}});
  };
  const struct {
    const char* label;
    const char* mode;  // the stand-in's, or "none" for no bus
    json names;
    Answer answer;
  } cases[] = {
      {"all", "normal", {unlisted, v1, v2, v3, v4, "not/in/the/repo"}, answer(true, v4, {v1}, details)},
      {"some", "normal", {v2, unlisted, v3},
       answer(true, nullptr, json::array(), {{v2, details[v2]}, {v3, details[v3]}})},
      {"none", "normal", json::array(), answer(true, nullptr, json::array(), json::object())},
      {"lying", "lying", listing, answer(true, nullptr, {v1}, json::object())},
      {"error", "error", listing, answer(false, nullptr, {v1}, json::object())},
      {"no bus", "none", listing, answer(false, nullptr, {v1}, json::object())},
      {"no bus, a shared smallest pair", "none", {v2, "v23.0.2.20240603"},
       answer(false, nullptr, {v2, "v23.0.2.20240603"}, json::object())},
  };
  std::optional<ServiceBus> bus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    facts.mode = c.mode;
    write_service_facts(kit(), facts);
    if (facts.mode == "none") {
      bus.reset();
    } else if (!bus) {
      bus.emplace(kit());
    }
    EXPECT_EQ(describe(c.names), c.answer);
  }
}

// Several backups in one run: each step once, for all of them, so that the
// system asks four times whatever their number; df tells what it freed.
TEST_F(KitTest, SeveralBackupsGoInOneRunOfTheFourSteps) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927",
                    v4 = "v23.0.4.20241130";
  kit().make_repo({v1, v2, v3, v4});
  list();
  kit().clear_logs();
  std::vector<json> events;

  const Answer answer = remove_many({v2, v3, v2, v4}, &events);

  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", v2, v3, v4},
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                      {"rm", "-rf", "/osroot/snapshot/" + v2, "/osroot/snapshot/" + v3,
                                       "/osroot/snapshot/" + v4},
                                      {"update-grub"},
                                  }));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{v1});
  EXPECT_EQ(Kit::entries_below(kit().snapshot_root()).front(), v1);
  for (const std::string& gone : {v2, v3, v4}) EXPECT_FALSE(fs::exists(kit().snapshot(gone))) << gone;
  EXPECT_TRUE(kit().fsck());
  EXPECT_EQ(kit().update_grub_runs(), 1u);

  ASSERT_TRUE(answer.value["freed"].is_number_unsigned()) << answer.value;
  EXPECT_GT(answer.value["freed"].get<std::uint64_t>(), 0u) << "the snapshot folders took space";
  EXPECT_EQ(answer.value["space"]["backups"]["target"], "/");
  EXPECT_EQ(answer.value["space"]["boot"]["target"], "/boot");

  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], (json{{"event", "removal-step"},
                             {"payload", {{"names", {v2, v3, v2, v4}}, {"step", 1}, {"phase", "start"}}}}));
  EXPECT_EQ(events[7]["payload"], (json{{"names", {v2, v3, v2, v4}}, {"step", 4}, {"phase", "end"}, {"succeeded", true}}));
}

// A run's first step is the whole run's: when pkexec refuses it, the answer
// says how, with no name, and nothing else runs.
TEST_F(KitTest, ARunWhoseFirstStepIsRefusedSaysWhetherTheDialogWasDismissed) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  const struct {
    const char* label;
    bool dismissed;       // 126; otherwise 127, pkexec writing `message`
    const char* message;  // null: "...: Not authorized"
    const char* reason;
  } cases[] = {
      {"dismissed (126)", true, nullptr, "backup not deleted: the authentication was dismissed"},
      {"not authorized (127)", false, nullptr, "backup not deleted: it was not authorized"},
      {"no agent (127)", false, "Error executing command as another user: No authentication agent found.\n",
       "backup not deleted: no authentication agent was found"},
      {"no polkit (127)", false, "Error getting authority: Could not connect: No such file or directory\n",
       "backup not deleted: polkit could not be reached"},
      {"cannot run (127)", false, "Cannot run program ostree: No such file or directory\n",
       "backup not deleted: the program could not be run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Kit& kit = use_new_kit(c.label);
    kit.make_repo({v1, v2, v3});
    list();
    if (c.dismissed) {
      kit.refuse({1});
    } else {
      kit.deny({1}, c.message ? c.message : "");
    }
    std::vector<json> events;
    EXPECT_EQ(remove_many({v2, v3}, &events), Answer::reject(c.reason));
    EXPECT_EQ(kit.gate_steps().size(), 1u);
    const std::vector<std::string> refs = kit.refs();
    EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()), (std::set<std::string>{v1, v2, v3}));
    EXPECT_TRUE(fs::exists(kit.snapshot(v2) / "info"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["payload"],
              (json{{"names", {v2, v3}}, {"step", 1}, {"phase", "end"}, {"succeeded", false}, {"gone", json::array()}}));
    EXPECT_FALSE(fs::exists(removals())) << "a run that deleted nothing left a record";
  }
}

TEST_F(KitTest, OneBackupInARunTakesTheStepsOfItsOwnDeletion) {
  const std::string name = "deepin-snapshot-2024-01-01";
  kit().make_repo({name, "other"});
  list();
  kit().clear_logs();
  ASSERT_TRUE(remove_many({name}).resolved);
  EXPECT_EQ(kit().gate_steps(), removal_steps(name));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"other"});
}

// One name refused refuses them all, and names it; nothing runs, not even df.
TEST_F(KitTest, ARunWithARefusedNameRunsNothing) {
  kit().make_repo({"a", "b"});
  list();
  const struct {
    const char* label;
    json names;
    const char* record;
    std::string reason;
  } cases[] = {
      {"no names", json::array(), nullptr, "backup not deleted: no backup was named"},
      {"a name not accepted", {"../b", "b"}, nullptr, "backup not deleted: ../b: the name is not accepted"},
      {"more names than listed", {"a", "b", "a"}, nullptr,
       "backup not deleted: more backups were named than are listed"},
      {"a name not listed", {"a", "c"}, nullptr, "backup not deleted: c: it is not in the list"},
      {"a rollback pending", {"a", "b"}, R"({"CurrentState":2})",
       "backup not deleted: a: a system rollback is pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(rollback_record());
    if (c.record != nullptr) std::ofstream(rollback_record()) << c.record;
    kit().clear_logs();
    std::ofstream(kit().dir() / "df.log", std::ios::trunc);
    EXPECT_EQ(remove_many(c.names), Answer::reject(c.reason));
    EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
    EXPECT_EQ(fs::file_size(kit().dir() / "df.log"), 0u) << "df ran for a run that was refused";
  }
  const std::vector<std::string> refs = kit().refs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()), (std::set<std::string>{"a", "b"}));
}

// A run whose df cannot be read still deletes; it only cannot tell the space.
TEST_F(KitTest, ARunWithoutAReadableDfTellsNoSpace) {
  kit().make_repo({"a", "b"});
  list();
  std::ofstream(kit().dir() / "df.json", std::ios::trunc) << R"({"mode": "garbage", "file_systems": {}})";
  const Answer removed = remove_many({"a"});
  ASSERT_TRUE(removed.resolved) << removed.value;
  EXPECT_EQ(removed.value["space"], nullptr);
  EXPECT_EQ(removed.value["freed"], nullptr);
  EXPECT_EQ(removed.value["deleted"], json{"a"});
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"b"});
}


// What the measuring step says a backup, or a set of them, frees is what
// their real deletion then frees of the kit's files (each file once, in
// blocks), but for the repository's own metadata (the commits' objects that
// the prune removes, the refs), which no checkout holds. Of the two pairs,
// one shares files of its own and the other none.
TEST_F(KitTest, TheSpaceMeasuredIsWhatTheDeletionFrees) {
  const auto contents = [](char c, std::size_t size) { return std::string(size, c); };
  const std::vector<std::pair<std::string, Kit::Tree>> backups{
      {"a", {{"usr/lib/os-release", "ID=deepin\n"}, {"usr/a", contents('a', 40000)}, {"usr/ab", contents('x', 90000)}}},
      {"b", {{"usr/lib/os-release", "ID=deepin\n"}, {"usr/b", contents('b', 20000)}, {"usr/ab", contents('x', 90000)}}},
      {"c", {{"usr/lib/os-release", "ID=deepin\n"}, {"usr/c", contents('c', 60000)}, {"etc/c", contents('C', 7000)}}},
      {"d", {{"usr/lib/os-release", "ID=deepin\n"}, {"usr/d", contents('d', 30000)}}},
  };
  const std::vector<std::vector<std::string>> cases{{"a"}, {"b"}, {"c"}, {"d"}, {"a", "b"}, {"c", "d"}};
  int run = 0;
  for (const auto& chosen : cases) {
    std::string label;
    for (const std::string& name : chosen) label += name;
    SCOPED_TRACE(label);
    use_new_kit("measured-" + std::to_string(++run));
    kit().make_checkouts(backups);
    list();

    auto measured = measure_space(RAVLIN_TEST_GATE);
    ASSERT_TRUE(std::holds_alternative<SpaceMeasure>(measured)) << std::get<std::string>(measured);
    const SpaceMeasure& measure = std::get<SpaceMeasure>(measured);
    std::vector<std::uint32_t> indexes;
    for (const std::string& name : chosen) {
      const auto at = std::find(measure.names.begin(), measure.names.end(), name);
      ASSERT_NE(at, measure.names.end()) << name << " was not measured";
      indexes.push_back(static_cast<std::uint32_t>(at - measure.names.begin()));
    }
    const FreedBytes freed = measure.sums.freed(indexes);
    const std::uint64_t expected = freed.contains(measure.disk) ? freed.at(measure.disk) : 0;
    EXPECT_GT(expected, 0u);

    const std::uint64_t before = used_below(kit().dir() / "osroot");
    const std::uint64_t metadata_before = used_below(kit().repo(), true);
    const Answer removed = remove_many(json(chosen));
    ASSERT_TRUE(removed.resolved) << removed.value;
    const auto signed_bytes = [](std::uint64_t bytes) { return static_cast<std::int64_t>(bytes); };
    const std::int64_t metadata_freed = signed_bytes(metadata_before) - signed_bytes(used_below(kit().repo(), true));
    EXPECT_EQ(signed_bytes(before) - signed_bytes(used_below(kit().dir() / "osroot")),
              signed_bytes(expected) + metadata_freed);
  }
}

// measure_space: with `unless_asking` and no authorization that polkit keeps
// (no session here) it runs nothing; asked, it gives each backup's figure,
// the groups whose sums are a selection's, and the listed backups that have
// no folder to measure.
TEST_F(KitTest, MeasureSpaceGivesEachBackupsFigureAndAsksOnlyWhenLetTo) {
  const std::string shared(30000, 's');
  kit().make_checkouts({{"a", {{"x", std::string(9000, 'a')}, {"s", shared}}},
                        {"b", {{"y", std::string(5000, 'b')}, {"s", shared}}},
                        {"c", {{"z", "c"}}}});
  fs::remove_all(kit().snapshot("c"));
  list();
  const auto run_measure = [&](const json& args) {
    Dispatch dispatch = handler()("measure_space", args);
    const CommandJob& job = std::get<CommandJob>(dispatch);
    EXPECT_TRUE(job.beside_queue()) << "a measuring waits behind a deletion";
    return job();
  };
  EXPECT_EQ(run_measure({{"unless_asking", true}}), Answer::resolve({{"measured", false}}));
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{}) << "pkexec was asked";

  const Answer answer = run_measure(json::object());
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{json({"measure-snapshots"})});
  const auto bytes = [](const fs::path& path) {
    struct stat entry {};
    EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
    return static_cast<std::uint64_t>(entry.st_blocks) * 512;
  };
  EXPECT_EQ(answer.value["measured"], true);
  EXPECT_EQ(answer.value["backups"]["a"],
            json({{"disk", bytes(kit().snapshot("a")) + bytes(kit().snapshot("a") / "x")}, {"boot", 0}}));
  EXPECT_EQ(answer.value["backups"]["b"],
            json({{"disk", bytes(kit().snapshot("b")) + bytes(kit().snapshot("b") / "y")}, {"boot", 0}}));
  EXPECT_TRUE(std::find(answer.value["groups"].begin(), answer.value["groups"].end(),
                        json({{"names", {"a", "b"}}, {"disk", bytes(kit().snapshot("a") / "s")}, {"boot", 0}})) !=
              answer.value["groups"].end())
      << answer.value["groups"];
  EXPECT_EQ(answer.value["missing"], json({"c"}));
}

// `values` in order; ostree lists refs in an order of its own.
template <class Values>
Values sorted(Values values) {
  std::sort(values.begin(), values.end());
  return values;
}

// What the later steps of a run that was cut short leave: the refs are gone,
// so the listing no longer holds the names, but their snapshot folders and
// the boot menu remain until the finish runs the steps left, once for all.
TEST_F(KitTest, WhatARunLeftUndoneIsToldAndFinishedOnce) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927",
                    v4 = "v23.0.4.20241130";
  kit().make_repo({v1, v2, v3, v4});
  list();
  kit().refuse({3, 4});  // the snapshot folders and the boot menu
  const Answer cut_short = remove_many({v2, v3});
  ASSERT_TRUE(cut_short.resolved) << cut_short.value;
  const json left = {{"names", {v2, v3}}, {"steps", {3, 4}}};
  EXPECT_EQ(cut_short.value["unfinished"], left);
  EXPECT_TRUE(fs::exists(removals())) << "the run left no record";
  kit().refuse({});

  // As after a new start: the listing finds the record, and tells it.
  EXPECT_EQ(sorted(list().value), (json{"true", v1, v4}));
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(left));
  std::vector<json> events;
  const Answer finished = command("finish_removal", &events);
  ASSERT_TRUE(finished.resolved) << finished.value;
  EXPECT_EQ(finished.value["unfinished"], nullptr);
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"rm", "-rf", "/osroot/snapshot/" + v2, "/osroot/snapshot/" + v3},
                                      {"update-grub"},
                                  }));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["payload"], (json{{"names", {v2, v3}}, {"step", 3}, {"phase", "start"}}));
  EXPECT_FALSE(fs::exists(kit().snapshot(v2)));
  EXPECT_FALSE(fs::exists(kit().snapshot(v3)));
  EXPECT_TRUE(fs::exists(kit().snapshot(v1)));
  EXPECT_FALSE(fs::exists(removals())) << "a finished run leaves nothing behind";
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(nullptr));
  EXPECT_EQ(command("finish_removal"), Answer::reject("cleanup not finished: nothing is left to finish"));
}

// A run killed during its second step: its record says so, its refs are
// gone. Names that the listing holds again are never touched.
TEST_F(KitTest, ARunKilledAfterItsFirstStepIsFinishedFromItsRecord) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927",
                    again = "v23.0.4.20241130";
  kit().make_repo({v1, v2, v3, again});
  kit().delete_refs({v2, v3});
  std::ofstream(removals()) << record_text({{{v2, v3, again},
                                             {StepState::succeeded, StepState::started, StepState::pending,
                                              StepState::pending}}});
  EXPECT_EQ(sorted(list().value), (json{"true", v1, again}));
  const json left = {{"names", {v2, v3}}, {"steps", {2, 3, 4}}};
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(left));

  const std::size_t objects = kit().object_count();
  ASSERT_TRUE(command("finish_removal").resolved);
  // The refs are listed again right before the snapshot folders go.
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"rm", "-rf", "/osroot/snapshot/" + v2, "/osroot/snapshot/" + v3},
                                      {"update-grub"},
                                  }));
  EXPECT_LT(kit().object_count(), objects) << "the prune freed nothing";
  EXPECT_FALSE(fs::exists(kit().snapshot(v2)));
  EXPECT_FALSE(fs::exists(kit().snapshot(v3)));
  EXPECT_TRUE(fs::exists(kit().snapshot(again)));
  EXPECT_EQ(sorted(kit().refs()), (std::vector<std::string>{v1, again}));
  EXPECT_TRUE(kit().fsck());
  EXPECT_FALSE(fs::exists(removals()));
}

// A step that waits for an earlier one (another program's, holding the
// system's step lock) tells the page so, once, and then runs.
TEST_F(KitTest, AStepThatWaitsForAnEarlierOneSaysSo) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602";
  kit().make_repo({v1, v2});
  list();
  kit().hold_update_grub();
  auto other = std::async(std::launch::async, [&] {
    return run_tool("pkexec", {RAVLIN_TEST_GATE, "update-grub"}, RunTie::outlives_us);
  });
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return kit().update_grub_held(); }))
      << "the other program's step never started";
  // Released by the word that the step waits, or else after a minute.
  std::promise<void> queued;
  std::future<void> heard = queued.get_future();
  auto release = std::async(std::launch::async, [&] {
    const bool said = heard.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    kit().release_update_grub();
    return said;
  });
  std::vector<json> events;
  const Dispatch dispatch = handler()("remove_backups", {{"names", {v2}}});
  const Answer removed = std::get<CommandJob>(dispatch)([&](const std::string& event, const json& payload) {
    events.push_back({{"event", event}, {"payload", payload}});
    if (event == "removal-step" && payload["phase"] == "queued") queued.set_value();
  });
  EXPECT_TRUE(release.get()) << "the deletion never said that its step waited";
  ASSERT_TRUE(removed.resolved) << removed.value;
  EXPECT_EQ(removed.value["unfinished"], nullptr);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"], json({{"names", {v2}}, {"step", 1}, {"phase", "start"}}));
  EXPECT_EQ(events[1]["payload"], json({{"names", {v2}}, {"step", 1}, {"phase", "queued"}}));
  EXPECT_EQ(events[2]["payload"]["phase"], "end");
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the other step never ended";
  EXPECT_TRUE(std::get<Finished>(other.get()).success());
  EXPECT_EQ(kit().refs(), std::vector<std::string>{v1});
}

// A backup made anew under a recorded name while a finish runs (here while
// its prune waits for a password) keeps its folder: the refs are listed
// again right before the snapshot folders are removed.
TEST_F(KitTest, ABackupMadeAnewDuringAFinishKeepsItsFolder) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  kit().delete_refs({v2, v3});
  std::ofstream(removals()) << record_text({{{v2, v3},
                                             {StepState::succeeded, StepState::pending, StepState::pending,
                                              StepState::pending}}});
  list();
  kit().hold({2});  // the prune, after the finish's own listing
  auto finishing = std::async(std::launch::async, [&] { return command("finish_removal"); });
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return kit().held(2) != 0; })) << "the prune was never asked for";
  kit().make_repo({v3});
  std::ofstream(kit().snapshot(v3) / "made-anew") << "\n";
  kit().release(2);
  ASSERT_EQ(finishing.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the finish never ended";
  const Answer finished = finishing.get();
  ASSERT_TRUE(finished.resolved) << finished.value;
  EXPECT_EQ(finished.value["set_aside"], json({{{"name", v3}, {"reason", "listed"}}}));
  EXPECT_EQ(finished.value["deleted"], json({v2}));
  EXPECT_EQ(kit().gate_steps().at(3), json({"rm", "-rf", "/osroot/snapshot/" + v2}));
  EXPECT_FALSE(fs::exists(kit().snapshot(v2)));
  EXPECT_TRUE(fs::exists(kit().snapshot(v3) / "made-anew"));
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(nullptr));
}

// A finish is refused, with nothing run, as a deletion would be.
TEST_F(KitTest, AFinishIsRefusedWhenTheSystemIsAtWorkOrNothingIsLeft) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602";
  kit().make_repo({v1, v2});
  kit().delete_refs({v2});
  const std::string record =
      record_text({{{v2}, {StepState::succeeded, StepState::succeeded, StepState::failed, StepState::pending}}});
  EXPECT_EQ(command("finish_removal"), Answer::reject("cleanup not finished: nothing is left to finish"))
      << "before any listing";

  std::ofstream(removals()) << record;
  list();
  std::ofstream(rollback_record()) << R"({"CurrentState":1})";
  EXPECT_EQ(command("finish_removal"), Answer::reject("cleanup not finished: a system rollback is pending"));
  fs::remove(rollback_record());
  ServiceFacts facts;
  facts.running = true;
  write_service_facts(kit(), facts);
  {
    ServiceBus bus(kit());
    EXPECT_EQ(command("finish_removal"), Answer::reject("cleanup not finished: the system's backup service is busy"));
  }
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  EXPECT_EQ(read_file(removals()), record) << "a refused finish changed the record";
}

// What runs as root is never found on our PATH, which any program of the
// user can change: with an ostree, an rm and an update-grub planted first on
// it, a listing and a deletion run the system's own, through the gate.
TEST_F(KitTest, AProgramPlantedOnPathNeverRunsAsRoot) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602";
  kit().make_repo({v1, v2});
  const fs::path planted = scratch() / "planted", marks = scratch() / "marks";
  fs::create_directory(planted);
  fs::create_directory(marks);
  for (const char* program : {"ostree", "rm", "update-grub"}) {
    write_script(planted / program, "#!/bin/sh\ntouch '" + (marks / program).string() + "'\n");
  }
  set_path(planted.string() + ":" + std::getenv("PATH"));
  ASSERT_EQ(list().value, json({"true", v1, v2}));
  const Answer removed = remove_many({v2});
  ASSERT_TRUE(removed.resolved) << removed.value;
  EXPECT_EQ(removed.value["unfinished"], nullptr);
  EXPECT_EQ(kit().refs(), std::vector<std::string>{v1});
  EXPECT_FALSE(fs::exists(kit().snapshot(v2)));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_EQ(Kit::entries_below(marks), std::vector<std::string>{}) << "a planted program ran";
}

// A record that cannot be read does nothing but wait aside for a person.
TEST_F(KitTest, AGarbledRecordIsSetAside) {
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  std::ofstream(removals()) << R"({"runs": [{"names": ["v23.0.2.20240602"], "steps": [)";
  EXPECT_EQ(sorted(list().value), (json{"true", "v23.0.1.20240318", "v23.0.2.20240602"}));
  const fs::path aside = scratch() / "removals.json.unreadable-1";
  EXPECT_EQ(command("unfinished_removal"),
            Answer::resolve({{"names", json::array()}, {"steps", json::array()}, {"unreadable", aside.string()}}));
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(nullptr)) << "said more than once";
  EXPECT_FALSE(fs::exists(removals()));
  EXPECT_TRUE(fs::exists(aside));
  ASSERT_TRUE(remove_many({"v23.0.2.20240602"}).resolved) << "the deletions work on as without it";
}

// The service may start a job of its own while step 1's dialog is open: the
// prune and the boot menu then wait for it, and meanwhile the program may end.
TEST_F(KitTest, TheSecondStepWaitsWhileTheServiceIsAtWork) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  // A service that is there but does not answer may be too busy to: it
  // holds the run up as one at work does, as it would before the first step.
  const struct {
    const char* label;
    std::optional<bool> running;
    std::string mode;
  } cases[] = {
      {"says it is at work", true, "normal"},
      {"does not answer", false, "silent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Kit& kit = use_new_kit("w" + std::to_string(&c - cases));
    kit.make_repo({v1, v2, v3});
    ServiceFacts facts;
    facts.active = v3;
    write_service_facts(kit, facts);
    ServiceBus bus(kit);
    list();
    kit.hold({1});

    std::mutex mutex;
    std::vector<json> events;
    auto removal = std::async(std::launch::async, [&] {
      Dispatch dispatch = handler()("remove_backups", {{"names", {v2}}});
      return std::get<CommandJob>(dispatch)([&](const std::string& event, const json& payload) {
        std::lock_guard lock(mutex);
        events.push_back({{"event", event}, {"payload", payload}});
      });
    });
    const auto heard = [&](const json& wanted) {
      std::lock_guard lock(mutex);
      return std::find(events.begin(), events.end(), wanted) != events.end();
    };
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return kit.held(1) != 0; }))
        << "the deletion never asked for its first step";
    facts.running = c.running;
    facts.mode = c.mode;
    write_service_facts(kit, facts);
    kit.release(1);
    const json waiting = {{"event", "removal-step"}, {"payload", {{"names", {v2}}, {"step", 2}, {"phase", "wait"}}}};
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return heard(waiting); }))
        << "the prune did not wait for the service";
    EXPECT_TRUE(heard({{"event", kMayEndEvent}, {"payload", true}})) << "the program may not end while it waits";
    EXPECT_EQ(kit.gate_steps().size(), 1u) << "the prune ran beside the service's job";

    facts.running = false;
    facts.mode = "normal";
    write_service_facts(kit, facts);
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the deletion never ended";
    const Answer answer = removal.get();
    ASSERT_TRUE(answer.resolved) << answer.value;
    EXPECT_EQ(kit.gate_steps().size(), 4u);
    std::lock_guard lock(mutex);
    const auto at = [&](const json& wanted) { return std::find(events.begin(), events.end(), wanted) - events.begin(); };
    EXPECT_LT(at(waiting), at({{"event", kMayEndEvent}, {"payload", false}}));
    EXPECT_LT(at({{"event", kMayEndEvent}, {"payload", false}}),
              at({{"event", "removal-step"}, {"payload", {{"names", {v2}}, {"step", 2}, {"phase", "start"}}}}));
  }
}

// The service deleted a backup itself after the list was shown: a deletion
// of it is refused with nothing run, and it leaves the list.
TEST_F(KitTest, ABackupTheServiceNoLongerListsIsNotDeleted) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  ServiceFacts facts;
  facts.active = v3;
  write_service_facts(kit(), facts);
  ServiceBus bus(kit());
  list();
  ASSERT_TRUE(describe({v1, v2, v3}).resolved);
  kit().delete_refs({v2});

  EXPECT_EQ(remove_many({v2}), Answer::reject("backup not deleted: " + v2 + ": it no longer exists"));
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  EXPECT_EQ(remove_many({v2}), Answer::reject("backup not deleted: " + v2 + ": it is not in the list"));
}

// Two backups that share the smallest pair: the service keeps one of them,
// and which one cannot be told, so neither is deleted, with or without it.
TEST_F(KitTest, EveryBackupThatTiesForTheOldestIsKept) {
  const std::string tie1 = "v23.0.1.20240101", tie2 = "v23.0.1.20240301", v2 = "v23.0.2.20240602";
  kit().make_repo({tie1, tie2, v2});
  ServiceFacts facts;
  facts.active = v2;
  write_service_facts(kit(), facts);
  for (const bool with_service : {false, true}) {
    SCOPED_TRACE(with_service ? "with the service" : "without it");
    std::optional<ServiceBus> bus;
    if (with_service) bus.emplace(kit());
    list();
    for (const std::string& name : {tie1, tie2}) {
      EXPECT_EQ(remove_many({name}), Answer::reject("backup not deleted: " + name + ": it is the system's first backup"));
    }
    const Answer described = describe({tie1, tie2, v2});
    EXPECT_EQ(sorted(described.value["oldest"]), (json{tie1, tie2}));
  }
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
}


// A record that a run killed during its second step would leave for `names`.
std::string killed_during_prune(const std::vector<std::string>& names) {
  return record_text({{names, {StepState::succeeded, StepState::started, StepState::pending, StepState::pending}}});
}

// The record is any program's to write: a finish acts only on a name that
// the system, asked afresh, says is a half-deleted backup. Any other name is
// set aside with its reason, beside the record, and nothing runs for it.
TEST_F(KitTest, AFinishActsOnlyOnWhatTheSystemSaysIsLeft) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927",
                    v4 = "v23.0.4.20241130", v5 = "v23.0.5.20241201";
  const struct {
    const char* label;
    std::string name;                 // recorded beside v3, which is truly half deleted
    std::vector<std::string> refs;    // besides v1 to v5
    bool service;                     // the backup service runs, v5 its active version
    std::vector<std::string> gone_before;  // refs deleted before the listing (v3 always)
    std::vector<std::string> gone_after;   // refs deleted behind the program's back after it
    std::vector<std::string> made_after;   // refs made anew after it
    const char* reason;               // null: finished with v3
  } cases[] = {
      {"a folder in the active version", v5 + "/usr", {}, false, {}, {}, {}, "not a backup name"},
      {"a path out through a link", v2 + "/var/run/sentinel", {}, false, {}, {}, {}, "not a backup name"},
      {"a folder above a listed backup", "deepin", {"deepin/snapshot"}, false, {}, {}, {}, "holds or is inside a listed backup"},
      {"listed again", v4, {}, false, {v4}, {}, {v4}, "listed"},
      {"the active version", v5, {}, true, {}, {v5}, {}, "the system's active version"},
      {"the first backup", v1, {}, true, {}, {v1}, {}, "the system's first backup"},
      {"half deleted too", v4, {}, false, {v4}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A short folder: the bus's socket lies in it.
    Kit& kit = use_new_kit("k" + std::to_string(&c - cases));
    for (const fs::path& file : fs::directory_iterator(scratch())) {
      if (file.filename().string().starts_with("removals.json")) fs::remove(file);
    }
    std::vector<std::string> refs{v1, v2, v3, v4, v5};
    refs.insert(refs.end(), c.refs.begin(), c.refs.end());
    kit.make_repo(refs);
    fs::create_directories(kit.snapshot(c.name));
    std::ofstream(kit.snapshot(c.name) / "keep") << "kept";
    std::vector<std::string> gone_before{v3};
    gone_before.insert(gone_before.end(), c.gone_before.begin(), c.gone_before.end());
    kit.delete_refs(gone_before);
    std::ofstream(removals()) << killed_during_prune({c.name, v3});
    std::optional<ServiceBus> bus;
    if (c.service) {
      ServiceFacts facts;
      facts.active = v5;
      write_service_facts(kit, facts);
      bus.emplace(kit);
    }
    list();
    // A name that is no backup name leaves the record as the listing reads
    // it, and the page is told; the others, once the system is asked afresh.
    const bool read_aside = c.reason != nullptr && c.reason == "not a backup name"s;
    const json aside_entry = c.reason ? json{{{"name", c.name}, {"reason", c.reason}}} : json::array();
    EXPECT_EQ(command("unfinished_removal").value["set_aside"], read_aside ? aside_entry : json());
    if (c.service) {
      ASSERT_EQ(describe(json::array()).value["service"], true);
    }
    if (!c.gone_after.empty()) kit.delete_refs(c.gone_after);
    if (!c.made_after.empty()) kit.make_repo(c.made_after);

    const Answer finished = command("finish_removal");
    ASSERT_TRUE(finished.resolved) << finished.value;
    const std::vector<std::string> done = c.reason ? std::vector<std::string>{v3} : std::vector<std::string>{c.name, v3};
    EXPECT_EQ(finished.value["deleted"], json(done));
    EXPECT_EQ(finished.value["set_aside"], read_aside ? json::array() : aside_entry);
    std::vector<json> rm{"rm", "-rf"};
    for (const std::string& name : done) rm.push_back("/osroot/snapshot/" + name);
    EXPECT_EQ(kit.gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      json(rm),
                                      {"update-grub"},
                                  }));
    EXPECT_FALSE(fs::exists(kit.snapshot(v3)));
    EXPECT_EQ(fs::exists(kit.snapshot(c.name) / "keep"), c.reason != nullptr);
    EXPECT_FALSE(fs::exists(removals())) << "what was set aside stayed in the record";
    if (c.reason) {
      // Beside the record, for a person: the name, why, and what its run recorded.
      const json aside = json::parse(read_file(scratch() / "removals.json.set-aside-1"));
      EXPECT_EQ(aside["set_aside"], json({{{"name", c.name},
                                           {"reason", c.reason},
                                           {"steps", {"succeeded", "started", "pending", "pending"}}}}));
    }
  }
}

// ostree may delete some of the refs it is given and then fail: those whose
// refs are gone, as a fresh listing tells, go on through the later steps in
// the same run; the others stay, and the answer says which and why.
TEST_F(KitTest, AFirstStepThatFailsPartWayFinishesWhatItDeleted) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  list();
  kit().stop_deletions_after_the_first_ref();
  std::vector<json> events;
  const Answer removed = remove_many({v2, v3}, &events);
  ASSERT_TRUE(removed.resolved) << removed.value;
  EXPECT_EQ(removed.value["deleted"], json{v2});
  EXPECT_EQ(removed.value["kept"], json{v3});
  EXPECT_EQ(removed.value["kept_reason"], "the deletion was refused or failed (exit status 1)");
  EXPECT_EQ(removed.value["unfinished"], nullptr);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["payload"],
            (json{{"names", {v2, v3}}, {"step", 1}, {"phase", "end"}, {"succeeded", false}, {"gone", {v2}}}));
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", v2, v3},
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                      {"rm", "-rf", "/osroot/snapshot/" + v2},
                                      {"update-grub"},
                                  }));
  EXPECT_FALSE(fs::exists(kit().snapshot(v2)));
  EXPECT_TRUE(fs::exists(kit().snapshot(v3)));
  EXPECT_EQ(sorted(kit().refs()), (std::vector<std::string>{v1, v3}));
  EXPECT_FALSE(fs::exists(removals()));
  // The one kept may be deleted again.
  fs::remove(kit().bin() / "ostree");
  ASSERT_TRUE(remove_many({v3}).resolved);
}

// One deletion at a time on the whole system: while another process holds
// the lock, a deletion, a finish and a dismissal are refused at once, and
// nothing runs or is written.
TEST_F(KitTest, WhileAnotherRunHoldsTheLockNothingRuns) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  kit().delete_refs({v3});
  const std::string record = killed_during_prune({v3});
  std::ofstream(removals()) << record;
  list();
  std::optional<LockHolder> holder;
  holder.emplace(test_lock_name());
  EXPECT_EQ(remove_many({v2}), Answer::reject("backup not deleted: another deletion is running"));
  EXPECT_EQ(command("finish_removal"), Answer::reject("cleanup not finished: another deletion is running"));
  EXPECT_EQ(command("dismiss_removal"), Answer::reject("cleanup not dismissed: another deletion is running"));
  holder.reset();
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  EXPECT_EQ(read_file(removals()), record);
  // Free again the moment its holder ended.
  ASSERT_TRUE(remove_many({v2}).resolved);
}

// What polkit keeps for the process is given back once a deletion or a
// finish ends, however it ends; a listing keeps it for the deletion after
// it, and what runs nothing privileged gives nothing back.
TEST_F(KitTest, ADeletionOrAFinishGivesBackWhatPolkitKeepsHoweverItEnds) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  std::size_t given_back = 0;
  give_back_through([&] {
    ++given_back;
    return GiveBack{};
  });
  std::optional<LockHolder> holder;
  struct Case {
    const char* what;
    std::function<Answer()> run;
    bool resolved;
    std::size_t given_back;  // from the start of the case on
  };
  const Case cases[] = {
      {"a listing", [&] { return list(); }, true, 0},
      {"a deletion", [&] { return remove_many({v3}); }, true, 1},
      {"a deletion of a name not listed", [&] { return remove("v23.0.9.20250101"); }, false, 1},
      {"a deletion whose authentication is dismissed",
       [&] {
         list();
         kit().refuse({1});
         const Answer answer = remove(v2, nullptr, false);
         kit().refuse({});
         return answer;
       },
       false, 1},
      {"a deletion while another holds the lock",
       [&] {
         holder.emplace(test_lock_name());
         const Answer answer = remove_many({v2});
         holder.reset();
         return answer;
       },
       false, 1},
      {"a finish with nothing left", [&] { return command("finish_removal"); }, false, 1},
      {"a dismissal", [&] { return command("dismiss_removal"); }, false, 0},
      {"asking what is left", [&] { return command("unfinished_removal"); }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = given_back;
    const Answer answer = c.run();
    EXPECT_EQ(answer.resolved, c.resolved) << answer.value;
    EXPECT_EQ(given_back - before, c.given_back);
  }
}

// A boot menu update that always fails: each finish says which step failed
// and why, and the offer stays until it is dismissed; what was offered is
// then written aside, and nothing is offered again.
TEST_F(KitTest, AFinishThatFailsSaysWhyAndCanBeDismissed) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602";
  kit().make_repo({v1, v2});
  list();
  kit().write_system_program("/usr/sbin/update-grub", "echo 'grub-mkconfig: error' >&2\nexit 1");
  const Answer removed = remove_many({v2});
  ASSERT_TRUE(removed.resolved) << removed.value;
  const json left = {{"names", {v2}}, {"steps", {4}}};
  const json failed = json{{{"step", 4}, {"reason", "exit status 1"}}};
  EXPECT_EQ(removed.value["failed"], failed);
  EXPECT_EQ(removed.value["unfinished"], left);
  const Answer finished = command("finish_removal");
  ASSERT_TRUE(finished.resolved) << finished.value;
  EXPECT_EQ(finished.value["failed"], failed);
  EXPECT_EQ(finished.value["unfinished"], left);

  // The dismissed file holds what was offered: not a listed backup that the
  // record names too, whose folder is no one's to remove by hand.
  std::vector<RecordedRun> runs = read_record(read_file(removals()))->runs;
  runs.push_back({{v1}, {StepState::started, StepState::failed, StepState::failed, StepState::failed}});
  std::ofstream(removals(), std::ios::trunc) << record_text(runs, 100);
  EXPECT_EQ(command("dismiss_removal"),
            Answer::resolve({{"aside", {(scratch() / "removals.json.dismissed-1").string()}}}));
  EXPECT_EQ(read_record(read_file(scratch() / "removals.json.dismissed-1"))->runs,
            (std::vector<RecordedRun>{
                {{v2}, {StepState::succeeded, StepState::succeeded, StepState::succeeded, StepState::pending}}}));
  EXPECT_FALSE(fs::exists(removals()));
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(nullptr));
  list();
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve(nullptr)) << "offered again after a restart";
  EXPECT_EQ(command("dismiss_removal"), Answer::reject("cleanup not dismissed: nothing is left to finish"));
}

// A step's effect reaches the disk (sync) before the record says that it
// succeeded: at each sync the record still has the step as started.
TEST_F(KitTest, EachStepIsFlushedBeforeTheRecordSaysItSucceeded) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  list();
  const fs::path log = scratch() / "sync.log";
  kit().write_program("sync", "cat '" + removals().string() + "' >>'" + log.string() + "'; echo '---' >>'" +
                                  log.string() + "'");
  ASSERT_TRUE(remove_many({v2}).resolved);
  std::vector<std::optional<RecordRead>> seen;
  std::string text = read_file(log);
  for (std::size_t end; (end = text.find("---\n")) != std::string::npos; text.erase(0, end + 4)) {
    seen.push_back(read_record(text.substr(0, end)));
  }
  ASSERT_EQ(seen.size(), 4u) << "one sync a step";
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(seen[step - 1] && seen[step - 1]->runs.size() == 1u);
    const RecordedRun& run = seen[step - 1]->runs.front();
    for (int before = 1; before < step; ++before) EXPECT_EQ(run.steps[before - 1], StepState::succeeded);
    EXPECT_EQ(run.steps[step - 1], StepState::started);
  }
  EXPECT_FALSE(fs::exists(removals()));

  // A flush that fails leaves its step started: it is left, and offered.
  kit().write_program("sync", "exit 1");
  const Answer unflushed = remove_many({v3});
  ASSERT_TRUE(unflushed.resolved) << unflushed.value;
  EXPECT_EQ(unflushed.value["unfinished"], json({{"names", {v3}}, {"steps", {2, 3, 4}}}));
  EXPECT_EQ(read_record(read_file(removals()))->runs,
            (std::vector<RecordedRun>{{{v3}, {StepState::started, StepState::started, StepState::started,
                                              StepState::started}}}));
}

// When the data folder cannot take the record, the deletion runs with it in
// the runtime folder and says so; when neither can, nothing runs and the
// refusal says why.
TEST_F(KitTest, ARecordTheDataFolderCannotTakeGoesToTheRuntimeFolder) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  kit().make_repo({v1, v2, v3});
  const fs::path data = scratch() / "data", runtime = scratch() / "runtime";
  fs::create_directories(data);
  // A file that cannot be replaced: what would become it is a folder.
  fs::create_directories(data / "removals.json.new" / "x");
  use_removals(data / "removals.json", runtime / "ravlin" / "removals.json");
  list();
  kit().refuse({4});
  const Answer removed = remove_many({v2});
  ASSERT_TRUE(removed.resolved) << removed.value;
  EXPECT_EQ(removed.value["record"],
            json({{"path", (runtime / "ravlin" / "removals.json").string()}, {"reason", "Is a directory"}}));
  EXPECT_EQ(removed.value["unfinished"], json({{"names", {v2}}, {"steps", {4}}}));
  EXPECT_TRUE(fs::exists(runtime / "ravlin" / "removals.json"));
  EXPECT_EQ(command("unfinished_removal"), Answer::resolve({{"names", {v2}}, {"steps", {4}}}));

  // Neither: nothing runs.
  fs::remove_all(runtime);
  std::ofstream(runtime) << "not a folder";
  std::ofstream(kit().dir() / "pkexec.log", std::ios::trunc);
  EXPECT_EQ(remove_many({v3}),
            Answer::reject("backup not deleted: the record of the deletion could not be written: Is a directory"));
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
}

}  // namespace
}  // namespace ravlin::testing
