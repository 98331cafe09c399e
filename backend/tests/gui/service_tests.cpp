// What the system's backup service tells, as the program's own window shows
// it and as its deletions heed it: the stand-in service on the kit's own bus,
// answering from the kit's real OSTree repository.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "kit_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

const std::vector<std::string> kBackups = {"v23.0.1.20240318", "v23.0.2.20240602", "v23.0.3.20240927",
                                           "v23.0.4.20241130"};

class ServiceWindowTest : public KitShellFixture {
 protected:
  // Shows the list of kBackups, as ostree lists them, and starts the call
  // numbers of pkexec afresh.
  void load_list(const std::vector<testing::Kit::Backup>& backups = {}) {
    if (backups.empty()) {
      kit().make_repo(kBackups);
    } else {
      kit().make_backups(backups);
    }
    const std::size_t count = backups.empty() ? kBackups.size() : backups.size();
    // What the page hears of the descriptions, in order.
    evaluate("window.heard = [];"
             "window.ravlin.event.listen('backups-marked', (event) => window.heard.push(['marks', event.payload]));"
             "window.ravlin.event.listen('backup-described', (event) => window.heard.push(['details', "
             "event.payload.name])); true");
    evaluate("document.getElementById('authorize-btn').click()");
    wait_for("document.getElementById('backups-list').children.length === " + std::to_string(count));
    kit().clear_logs();
  }

  // The list's item ids, in the order shown.
  json shown_order() {
    return evaluate("Array.from(document.getElementById('backups-list').children, (li) => li.id)");
  }

  void click(const std::string& name) {
    evaluate("document.getElementById(" + js_string(name) + ").click()");
  }

  // Deletes `name` through the page and waits until its answer is in.
  void delete_through_page(const std::string& name) {
    click(name);
    evaluate("document.getElementById('confirmation').click()");
    wait_for("document.getElementById('backups_count_msg').textContent.startsWith('正在删除') === false && "
             "document.getElementById('confirmation').disabled");
  }

  std::string message() {
    return evaluate("document.getElementById('backups_count_msg').textContent").get<std::string>();
  }

  // Each item as [name, mark, details as seen], by name.
  json items() {
    return evaluate(R"js((() => {
      const seen = )js" + std::string(kSeenText) + R"js(;
      return Array.from(document.getElementById('backups-list').children, (li) => [
        li.id, li.querySelector('.backup-mark')?.textContent ?? '', seen(li.querySelector('.backup-details'))]).sort();
    })())js");
  }

  // The repository's refs, by name.
  std::vector<std::string> refs() {
    std::vector<std::string> refs = kit().refs();
    std::sort(refs.begin(), refs.end());
    return refs;
  }

  bool listed(const std::string& name) {
    return evaluate("document.getElementById(" + js_string(name) + ") !== null") == true;
  }
};

// The list shows what the service tells of each backup; its active version
// and first backup are refused by the page, and by the backend when asked
// directly, and nothing runs for them. The others are deleted.
TEST_F(ServiceWindowTest, DetailsShowAndTheBackupsTheSystemStandsOnStay) {
  start_service({.active = "v23.0.4.20241130"});
  load_list({{"v23.0.1.20240318",
              R"({"SubmissionTime":"1710748800","SystemVersion":"UOS-V23-2000-107","SubmissionType":2,)"
              R"("UUID":"00000000-0000-0000-0000-000000000000","Note":"安装"})"},
             {"v23.0.2.20240602", "Release v23.0.2"},
             {"v23.0.3.20240927", R"({"SubmissionTime":"1727424000","SubmissionType":0,"Note":"系统更新"})"},
             {"v23.0.4.20241130"}});
  wait_until_described();
  EXPECT_EQ(shown_order(), json({"v23.0.4.20241130", "v23.0.3.20240927", "v23.0.2.20240602", "v23.0.1.20240318"}))
      << "newest first";
  EXPECT_EQ(items(), json({
                         {"v23.0.1.20240318", "最早的备份", "2024-03-18 08:00 · 安装时 · UOS-V23-2000-107 · 安装"},
                         {"v23.0.2.20240602", "", "Release v23.0.2"},
                         {"v23.0.3.20240927", "", "2024-09-27 08:00 · 系统更新前 · 系统更新"},
                         {"v23.0.4.20241130", "当前版本", ""},
                     }));
  EXPECT_EQ(message(), "系统内查到有 4 个备份");

  // The page does not offer them.
  const struct {
    const char* name;
    const char* page_says;
    const char* backend_says;
  } protected_backups[] = {
      {"v23.0.4.20241130", "v23.0.4.20241130 是系统的当前版本，不能删除",
       "backup not deleted: it is the system's active version"},
      {"v23.0.1.20240318", "v23.0.1.20240318 是系统最早的备份，不能删除",
       "backup not deleted: it is the system's first backup"},
  };
  for (const auto& backup : protected_backups) {
    SCOPED_TRACE(backup.name);
    click(backup.name);
    EXPECT_EQ(message(), backup.page_says);
    EXPECT_EQ(evaluate("document.getElementById('confirmation').disabled"), true);
    // Nor does the backend delete them, whoever asks.
    EXPECT_EQ(invoke("remove_backup", {{"name", backup.name}}),
              json({{"resolved", false}, {"value", backup.backend_says}}));
  }
  EXPECT_TRUE(kit().gate_steps().empty());
  EXPECT_EQ(refs(), kBackups);

  delete_through_page("v23.0.2.20240602");
  EXPECT_FALSE(listed("v23.0.2.20240602"));
  EXPECT_EQ(message(), "系统内查到有 3 个备份");
  EXPECT_EQ(refs(), std::vector<std::string>({"v23.0.1.20240318", "v23.0.3.20240927", "v23.0.4.20241130"}));
  EXPECT_FALSE(fs::exists(kit().snapshot("v23.0.2.20240602")));
  EXPECT_EQ(kit().gate_steps().size(), 4u);
}

// While the service is busy, or a rollback waits for the next boot, no
// backup is deleted; once that is over, the deletion goes through.
TEST_F(ServiceWindowTest, NothingIsDeletedWhileTheServiceWorksOrARollbackIsPending) {
  start_service({.active = "v23.0.4.20241130", .running = true});
  load_list();
  wait_until_described();

  const struct {
    const char* condition;
    std::function<void()> begin, end;
    const char* message;
  } conditions[] = {
      {"busy", [] {}, [&] { testing::write_service_facts(kit(), {.active = "v23.0.4.20241130", .running = false}); },
       "删除未完成，该备份仍然保留：系统备份服务正忙，请稍后再试"},
      {"rollback pending", [&] { std::ofstream(rollback_record()) << R"({"CurrentState": 2})"; },
       [&] { fs::remove(rollback_record()); }, "删除未完成，该备份仍然保留：系统还原正在等待执行"},
  };
  for (const auto& c : conditions) {
    SCOPED_TRACE(c.condition);
    c.begin();
    delete_through_page("v23.0.3.20240927");
    EXPECT_EQ(message(), c.message);
    EXPECT_TRUE(listed("v23.0.3.20240927"));
    EXPECT_TRUE(kit().gate_steps().empty());
    EXPECT_EQ(refs(), kBackups);
    c.end();
  }

  delete_through_page("v23.0.3.20240927");
  EXPECT_FALSE(listed("v23.0.3.20240927"));
  EXPECT_EQ(message(), "系统内查到有 3 个备份");
  EXPECT_EQ(refs(), std::vector<std::string>({"v23.0.1.20240318", "v23.0.2.20240602", "v23.0.4.20241130"}));
}

// A service that is missing, never answers, fails or lies costs at most its
// bound: the window takes input all along, and a backup it does not protect is
// deleted as without it.
struct Failure {
  const char* name;
  const char* mode;  // null: no service on the bus at all
  bool notice;       // the page says the active version is unknown
  bool deleted;      // a backup the service would not protect is deleted (else refused as busy)
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class ServiceFailureTest : public ServiceWindowTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ServiceFailureTest, TheWindowStaysResponsiveAndDeletionsWork) {
  const Failure& failure = GetParam();
  if (failure.mode) start_service({.mode = failure.mode, .active = "v23.0.4.20241130"});
  load_list();

  // Input is taken while the description is on its way.
  click("v23.0.2.20240602");
  EXPECT_EQ(evaluate("document.getElementById('v23.0.2.20240602').className"), "list-element-selcted");
  wait_until_described();
  const std::string count = "系统内查到有 4 个备份";
  EXPECT_EQ(message(), failure.notice ? count + "；未能连接系统备份服务，无法得知当前版本" : count);
  // Nothing false is shown: no details, and the first backup by the names
  // alone.
  EXPECT_EQ(items(), json({{"v23.0.1.20240318", "最早的备份", ""},
                           {"v23.0.2.20240602", "", ""},
                           {"v23.0.3.20240927", "", ""},
                           {"v23.0.4.20241130", "", ""}}));

  delete_through_page("v23.0.2.20240602");
  if (!failure.deleted) {
    // There, but not answering in whole: it may be too busy to.
    EXPECT_EQ(message(), "删除未完成，该备份仍然保留：系统备份服务正忙，请稍后再试");
    EXPECT_TRUE(listed("v23.0.2.20240602"));
    EXPECT_TRUE(kit().gate_steps().empty());
    EXPECT_EQ(refs(), kBackups);
    return;
  }
  EXPECT_FALSE(listed("v23.0.2.20240602"));
  EXPECT_EQ(message(), "系统内查到有 3 个备份");
  EXPECT_EQ(refs(), std::vector<std::string>({"v23.0.1.20240318", "v23.0.3.20240927", "v23.0.4.20241130"}));
  EXPECT_EQ(kit().gate_steps().size(), 4u);
  // Without the service, the backend itself keeps the oldest by its name.
  EXPECT_EQ(invoke("remove_backup", {{"name", "v23.0.1.20240318"}}),
            json({{"resolved", false}, {"value", "backup not deleted: it is the system's first backup"}}));
  EXPECT_EQ(kit().gate_steps().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceFailureTest,
                         ::testing::Values(Failure{"none", nullptr, true, true},
                                           Failure{"silent", "silent", true, false},
                                           Failure{"failing", "error", true, false},
                                           Failure{"lying", "lying", false, false}),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// One old backup whose plain subject the service cannot describe holds up
// none of the others: the marks come first, then every other description,
// all before the answer that waits for the old one's bound.
TEST_F(ServiceWindowTest, OneOldBackupHidesNoOtherDescription) {
  std::vector<testing::Kit::Backup> backups;
  json expected_items = json::array();
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "v23.0." + std::to_string(i) + ".2024010" + std::to_string(i);
    backups.push_back({name, R"({"SubmissionType":1,"Note":"备份 )" + std::to_string(i) + R"("})"});
    const std::string mark = i == 1 ? "最早的备份" : i == 9 ? "当前版本" : "";
    expected_items.push_back({name, mark, "手动备份 · 备份 " + std::to_string(i)});
  }
  backups.push_back({"v23.0.0.20230101", std::nullopt, "Release 23"});  // named older, but not described
  expected_items.push_back({"v23.0.0.20230101", "", ""});
  // It is the oldest by its name: the first backup.
  expected_items[0][1] = "";
  expected_items[9][1] = "最早的备份";
  start_service({.active = "v23.0.9.20240109"});
  load_list(backups);
  wait_until_described();

  json sorted = expected_items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(items(), sorted);
  const json heard = evaluate("window.heard");
  ASSERT_EQ(heard.size(), 10u) << heard.dump();
  EXPECT_EQ(heard[0][0], "marks") << "the marks came after a description";
  EXPECT_EQ(heard[0][1], json({{"service", true}, {"active", "v23.0.9.20240109"}, {"oldest", {"v23.0.0.20230101"}}}));
  std::set<std::string> described;
  for (std::size_t i = 1; i < heard.size(); ++i) described.insert(heard[i][1].get<std::string>());
  EXPECT_EQ(described.size(), 9u);
  EXPECT_FALSE(described.contains("v23.0.0.20230101"));
}

// The list shows the names of the naming scheme newest first, then the others
// as ostree lists them; a ref the service did not make, listed last, is not
// its first backup; a name that is not a line of the listing, such as a
// folder of refs, is refused with nothing run; and the backups the system
// stands on stay refused while the service quits and comes back.
TEST_F(ServiceWindowTest, TheListsOrderAndWhatTheBackendDeletes) {
  const std::vector<std::string> unlisted = {"deepin/a/b", "deepin/a/c"};  // the service leaves them out
  start_service({.active = "v23.0.10.20240101", .unlisted = unlisted});
  load_list({{"v23.0.10.20240101"}, {"v23.1.2.20250101"}, {"x.junk.ref"}, {"deepin/a/b"}, {"deepin/a/c"},
             {"v23.0.4.20241130"}, {"v23.0.9.20231201"}});
  wait_until_described();
  json order = shown_order();
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(json(std::vector<json>(order.begin(), order.begin() + 4)),
            json({"v23.1.2.20250101", "v23.0.10.20240101", "v23.0.9.20231201", "v23.0.4.20241130"}));
  // The others as ostree lists them.
  std::vector<std::string> others;
  for (const std::string& ref : kit().refs()) {
    if (ref.find('/') != std::string::npos || ref == "x.junk.ref") others.push_back(ref);
  }
  EXPECT_EQ(json(std::vector<json>(order.begin() + 4, order.end())), json(others));

  const auto refused = [](const std::string& reason) {
    return json({{"resolved", false}, {"value", "backup not deleted: " + reason}});
  };
  for (const char* name : {"deepin", "v23.0.5.20240101"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke("remove_backup", {{"name", name}}), refused("it is not in the list"));
  }
  // A listed ref that is no backup name, and a folder of refs.
  for (const char* name : {"deepin/a/b", "deepin/a"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke("remove_backup", {{"name", name}}), refused("the name is not accepted"));
  }
  EXPECT_TRUE(kit().gate_steps().empty());

  // The service quits as the check's first call arrives, then once more
  // as the next check's two calls do: what it said in whole still stands.
  const auto next_call = [&] { return static_cast<int>(testing::service_calls(kit()).size()) + 1; };
  for (const std::vector<int>& quits : {std::vector<int>{0}, std::vector<int>{0, 1}}) {
    std::vector<int> quit_on;
    for (const int offset : quits) quit_on.push_back(next_call() + offset);
    testing::write_service_facts(kit(), {.active = "v23.0.10.20240101", .unlisted = unlisted, .quit_on = quit_on});
    EXPECT_EQ(invoke("remove_backup", {{"name", "v23.0.10.20240101"}}), refused("it is the system's active version"));
    testing::write_service_facts(kit(),
                                 {.active = "v23.0.10.20240101", .unlisted = unlisted, .quit_on = {next_call()}});
    EXPECT_EQ(invoke("remove_backup", {{"name", "v23.0.4.20241130"}}), refused("it is the system's first backup"));
  }
  EXPECT_TRUE(kit().gate_steps().empty());

  delete_through_page("x.junk.ref");
  EXPECT_FALSE(listed("x.junk.ref"));
  EXPECT_EQ(kit().gate_steps().size(), 4u);
}

}  // namespace
}  // namespace ravlin::test
