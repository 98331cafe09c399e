// What the system's backup service tells, as the program's own window shows
// it and as its deletions heed it: the stand-in service on the kit's own bus,
// answering from the kit's real OSTree repository.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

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
  void load_list() {
    kit().make_repo(kBackups);
    evaluate("document.getElementById('authorize-btn').click()");
    wait_for("document.getElementById('backups-list').children.length === " + std::to_string(kBackups.size()));
    kit().clear_logs();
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

  // Each item as [name, mark, details], by name.
  json items() {
    return evaluate(R"js(Array.from(document.getElementById('backups-list').children, (li) => [
      li.id, li.querySelector('.backup-mark')?.textContent ?? '',
      li.querySelector('.backup-details')?.textContent ?? '']).sort())js");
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
  start_service({.active = "v23.0.4.20241130",
                 .descriptions = {
                     {"v23.0.1.20240318",
                      R"({"SubmissionTime":"1710748800","SystemVersion":"UOS-V23-2000-107","SubmissionType":2,)"
                      R"("UUID":"00000000-0000-0000-0000-000000000000","Note":"安装"})"},
                     {"v23.0.2.20240602", "Release v23.0.2"},
                     {"v23.0.3.20240927", R"({"SubmissionTime":"1727424000","SubmissionType":0,"Note":"系统更新"})"},
                 }});
  load_list();
  wait_until_described();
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
  EXPECT_TRUE(kit().pkexec_calls().empty());
  EXPECT_EQ(refs(), kBackups);

  delete_through_page("v23.0.2.20240602");
  EXPECT_FALSE(listed("v23.0.2.20240602"));
  EXPECT_EQ(message(), "系统内查到有 3 个备份");
  EXPECT_EQ(refs(), std::vector<std::string>({"v23.0.1.20240318", "v23.0.3.20240927", "v23.0.4.20241130"}));
  EXPECT_FALSE(fs::exists(kit().snapshot("v23.0.2.20240602")));
  EXPECT_EQ(kit().pkexec_calls().size(), 4u);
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
    EXPECT_TRUE(kit().pkexec_calls().empty());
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
  bool notice;       // the page says the active version is unknown, and marks the first backup by its name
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
  // Nothing false is shown: no details, and without an answer, the first
  // backup by the names alone.
  const std::string first = failure.notice ? "最早的备份" : "";
  EXPECT_EQ(items(), json({{"v23.0.1.20240318", first, ""},
                           {"v23.0.2.20240602", "", ""},
                           {"v23.0.3.20240927", "", ""},
                           {"v23.0.4.20241130", "", ""}}));

  delete_through_page("v23.0.2.20240602");
  EXPECT_FALSE(listed("v23.0.2.20240602"));
  EXPECT_EQ(message(), "系统内查到有 3 个备份");
  EXPECT_EQ(refs(), std::vector<std::string>({"v23.0.1.20240318", "v23.0.3.20240927", "v23.0.4.20241130"}));
  EXPECT_EQ(kit().pkexec_calls().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceFailureTest,
                         ::testing::Values(Failure{"none", nullptr, true}, Failure{"silent", "silent", true},
                                           Failure{"failing", "error", true}, Failure{"lying", "lying", false}),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravlin::test
