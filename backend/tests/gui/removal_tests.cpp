// A deletion as the page follows it, in the program's own window with the
// stand-in kit and the real ostree: each step shows while its pkexec call is
// held open, as an authentication dialog would hold it, and a close request
// waits for the deletion's last step.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <errno.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "kit_fixture.hpp"
#include "x11_window.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

const char* const kCloseRefused = "删除进行中，请等待完成后再关闭窗口";
const char* const kStepNames[] = {"删除备份引用", "清理系统仓库", "删除快照目录", "更新启动菜单"};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message line holds `text` (as part of what it says).
std::string says(const std::string& text) {
  return "document.getElementById('backups_count_msg').textContent.includes(" + js_string(text) + ")";
}

// The offer's own line shows `text`, what is left undone.
std::string offers(const std::string& text) {
  return "(() => { const offer = document.getElementById('cleanup-offer');"
         " return !offer.hidden && offer.textContent === " + js_string(text) + "; })()";
}

std::string count_text(int count) {
  if (count == 0) return "没有查到备份文件，您的系统非常清洁！！";
  return "系统内查到有 " + std::to_string(count) + " 个备份";
}

class RemovalTest : public KitShellFixture {
 protected:
  void TearDown() override {
    // A held pkexec would keep the command thread past the test.
    for (int call = 1; call <= 4; ++call) kit().release(call);
    KitShellFixture::TearDown();
  }

  // Shows the list of `names` and starts the call numbers of pkexec afresh.
  void load_list(const std::vector<std::string>& names) {
    kit().make_repo(names);
    show_list(names.size());
  }

  // Lists the kit's backups, `count` of them, and starts the call numbers of
  // pkexec afresh.
  void show_list(std::size_t count) {
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())); }))
        << "the window was never shown";
    evaluate("window.removalSteps = [];"
             "window.ravlin.event.listen('removal-step', (event) => window.removalSteps.push(event.payload)); true");
    evaluate("document.getElementById('authorize-btn').click()");
    wait_for("document.getElementById('backups-list').children.length === " + std::to_string(count));
    wait_until_described();
    kit().clear_logs();
  }

  void start_deletion(const std::string& name) {
    evaluate("document.getElementById(" + js_string(name) + ").click()");
    evaluate("document.getElementById('confirmation').click()");
  }

  // Waits for the progress line `text`, followed by how long the step has
  // been running ("（已用时 0:07）"); returns those seconds.
  int wait_for_progress(const std::string& text, int at_least = 0) {
    const std::regex elapsed("（已用时 ([0-9]+):([0-9]{2})）");
    int seconds = -1;
    const bool shown = run_until([&] {
      const std::string shown = message();
      std::smatch match;
      if (!shown.starts_with(text)) return false;
      const std::string rest = shown.substr(text.size());
      if (!std::regex_match(rest, match, elapsed)) return false;
      seconds = std::stoi(match[1]) * 60 + std::stoi(match[2]);
      return seconds >= at_least;
    });
    EXPECT_TRUE(shown) << "the message never read " << text << " with at least " << at_least
                       << " s of time spent, but " << message();
    return seconds;
  }

  void wait_until_held(int call) {
    ASSERT_TRUE(run_until([&] { return kit().held(call) != 0; })) << "pkexec call " << call << " never came";
  }

  std::string message() {
    return evaluate("document.getElementById('backups_count_msg').textContent").get<std::string>();
  }

  // Whether the offer to finish what a deletion left undone is there to press.
  bool finish_offered() {
    return evaluate("(() => { const button = document.getElementById('finish-cleanup');"
                    " return !button.hidden && !button.disabled; })()") == true;
  }

  bool listed(const std::string& name) {
    return evaluate("document.getElementById(" + js_string(name) + ") !== null") == true;
  }

  bool destroyed_ = false;  // the window's
};

// The count message names each step as it starts; the backup leaves the list
// once its ref is deleted, and the outcome says the count while the offer's
// own line names the later steps that did not succeed.
TEST_F(RemovalTest, EachStepShowsAndTheOutcomeNamesWhatWasNotDone) {
  const struct {
    const char* name;
    std::vector<int> refused;  // steps 2 to 4
    std::string unfinished;
    bool snapshot_kept;
  } cases[] = {
      {"deepin-snapshot-2024-01-01", {}, "", false},
      {"deepin-snapshot-2024-02-01", {3}, "上次删除未完成：deepin-snapshot-2024-02-01 的引用已删除，还需删除快照目录",
       true},
      // What the run before left undone is told with what this one left.
      {"deepin-snapshot-2024-03-01", {2, 4},
       "上次删除未完成：deepin-snapshot-2024-02-01、deepin-snapshot-2024-03-01 的引用已删除，"
       "还需清理系统仓库、删除快照目录、更新启动菜单",
       false},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  load_list(names);

  int left = static_cast<int>(names.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit().clear_logs();
    kit().hold({1, 2, 3, 4});
    kit().refuse(c.refused);
    evaluate("window.removalSteps = []");
    start_deletion(c.name);

    json expected_events = json::array();
    for (int step = 1; step <= 4; ++step) {
      wait_until_held(step);
      const std::string progress =
          "正在删除 " + std::string(c.name) + "：第 " + std::to_string(step) + "/4 步，" + kStepNames[step - 1];
      wait_for_progress(progress);
      // The time spent counts on while the step waits for its authentication.
      if (&c == &cases[0] && step == 1) wait_for_progress(progress, 1);
      EXPECT_EQ(listed(c.name), step == 1) << "at step " << step;
      kit().release(step);
      const bool refused = std::find(c.refused.begin(), c.refused.end(), step) != c.refused.end();
      expected_events.push_back({{"names", {c.name}}, {"step", step}, {"phase", "start"}});
      json ended = {{"names", {c.name}}, {"step", step}, {"phase", "end"}, {"succeeded", !refused}};
      if (step == 1) ended["gone"] = {c.name};
      expected_events.push_back(std::move(ended));
    }
    --left;
    if (c.unfinished.empty()) {
      wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(count_text(left)));
      EXPECT_FALSE(finish_offered());
    } else {
      wait_for(offers(c.unfinished));
      EXPECT_TRUE(evaluate(says(count_text(left))) == true) << message();
      // Each step that did not succeed, and why.
      for (int step : c.refused) {
        EXPECT_TRUE(evaluate(says("第 " + std::to_string(step) + "/4 步（" + kStepNames[step - 1] +
                                  "）未完成：你取消了身份验证")) == true)
            << message();
      }
      EXPECT_TRUE(finish_offered());
    }
    EXPECT_EQ(evaluate("window.removalSteps"), expected_events);

    const std::vector<std::string> refs = kit().refs();
    EXPECT_EQ(std::find(refs.begin(), refs.end(), c.name), refs.end()) << "the ref is still there";
    EXPECT_EQ(fs::exists(kit().snapshot(c.name)), c.snapshot_kept) << "the snapshot folder";
    EXPECT_EQ(kit().gate_steps().size(), 4u);
  }
}

// While a deletion runs, closing the window would leave its later steps
// undone for good: the window stays, says why with the step under way and its
// time, and closes once it is over.
TEST_F(RemovalTest, ACloseRequestWaitsForTheDeletionToEnd) {
  const std::string name = "deepin-snapshot-2024-06-02";
  load_list({"deepin-snapshot-2024-03-18", name});
  g_signal_connect(shell().window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                     *static_cast<bool*>(flag) = true;
                   }),
                   &destroyed_);
  const bool& destroyed = destroyed_;
  kit().hold({1});
  start_deletion(name);
  wait_until_held(1);
  ASSERT_TRUE(shell().finishing());

  request_close(shell().window());
  const std::string refused = std::string(kCloseRefused) + "；正在删除 " + name + "：第 1/4 步，删除备份引用";
  wait_for_progress(refused);
  // A second later the window is still there, and a second request changes nothing.
  EXPECT_FALSE(run_until([&] { return destroyed; }, std::chrono::seconds(1))) << "the window closed mid-deletion";
  request_close(shell().window());
  EXPECT_FALSE(run_until([&] { return destroyed; }, std::chrono::milliseconds(200)));
  wait_for_progress(refused);

  kit().release(1);
  wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(count_text(1)));
  EXPECT_FALSE(destroyed);
  EXPECT_FALSE(shell().finishing());
  EXPECT_EQ(kit().gate_steps().size(), 4u);
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"deepin-snapshot-2024-03-18"});
  EXPECT_FALSE(fs::exists(kit().snapshot(name)));
  EXPECT_EQ(kit().update_grub_runs(), 1u);

  request_close(shell().window());
  EXPECT_TRUE(run_until([&] { return destroyed; }, std::chrono::seconds(10)))
      << "the window did not close after the deletion";
}


// A run killed after its first step, as the record in the data folder tells
// the next start: the page names the backups half deleted and what is left,
// and the finish runs it, once for all of them, through the same prompts.
TEST_F(RemovalTest, WhatAKilledRunLeftIsOfferedAndFinished) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927",
                    v4 = "v23.0.4.20241130";
  kit().make_repo({v1, v2, v3, v4});
  kit().delete_refs({v3, v4});
  std::ofstream(removal_record()) << record_text(
      {{{v3, v4}, {StepState::succeeded, StepState::started, StepState::pending, StepState::pending}}});
  show_list(2);

  wait_for(offers("上次删除未完成：" + v3 + "、" + v4 + " 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单"));
  ASSERT_TRUE(finish_offered());
  kit().hold({2});
  evaluate("document.getElementById('finish-cleanup').click()");
  wait_until_held(2);
  wait_for_progress("正在完成清理：第 2/4 步，清理系统仓库");
  EXPECT_TRUE(shell().finishing()) << "the window may close while the finish runs";
  EXPECT_FALSE(finish_offered()) << "the finish is offered while it runs";
  kit().release(2);

  wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(count_text(2)));
  EXPECT_FALSE(finish_offered());
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"rm", "-rf", "/osroot/snapshot/" + v3, "/osroot/snapshot/" + v4},
                                      {"update-grub"},
                                  }));
  EXPECT_FALSE(fs::exists(kit().snapshot(v3)));
  EXPECT_FALSE(fs::exists(kit().snapshot(v4)));
  EXPECT_TRUE(fs::exists(kit().snapshot(v1)));
  EXPECT_FALSE(fs::exists(removal_record()));
  EXPECT_TRUE(listed(v1) && listed(v2));
}


// A record whose backups are all listed again (their refs were made anew), or
// one that cannot be read, offers nothing and touches nothing; an unreadable
// one waits aside for a person, the page says where, once, and deletions
// work on as without it.
class RecordLeftAsideTest : public RemovalTest {
 protected:
  // Lists `names` with `record` in the data folder; nothing may be offered,
  // and the message says `said` before the count.
  void list_with_record(const std::vector<std::string>& names, const std::string& record, const std::string& said) {
    kit().make_repo(names);
    std::ofstream(removal_record()) << record;
    show_list(names.size());
    wait_for("document.getElementById('backups_count_msg').textContent.startsWith(" +
             js_string(said + count_text(static_cast<int>(names.size()))) + ")");
    EXPECT_EQ(call_async("return await window.ravlin.invoke('unfinished_removal');"), nullptr);
    EXPECT_FALSE(finish_offered());
    EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
    for (const std::string& name : names) EXPECT_TRUE(fs::exists(kit().snapshot(name))) << name;
  }
};

TEST_F(RecordLeftAsideTest, ABackupListedAgainIsNeverTouched) {
  const std::string name = "deepin-snapshot-2024-06-02";
  const std::string record =
      record_text({{{name}, {StepState::succeeded, StepState::started, StepState::pending, StepState::pending}}});
  list_with_record({"deepin-snapshot-2024-03-18", name}, record, "");
  EXPECT_EQ(read_text(removal_record()), record) << "a listing wrote the record";
}

TEST_F(RecordLeftAsideTest, AGarbledRecordIsSetAside) {
  const std::string garbled = R"({"runs": [{"names": ["a"], "steps": ["succeeded", "started", "pending", "pending"]})";
  const std::string kept = "deepin-snapshot-2024-03-18", name = "deepin-snapshot-2024-06-02";
  const fs::path aside = removal_record().string() + ".unreadable-1";
  list_with_record({kept, name}, garbled, "删除记录无法读取，已移至 " + aside.string() + "；");
  EXPECT_FALSE(fs::exists(removal_record()));
  ASSERT_TRUE(fs::exists(aside)) << "the record was not set aside";
  std::ifstream in(aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbled);

  start_deletion(name);
  wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(count_text(1)));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{kept});
  EXPECT_FALSE(fs::exists(kit().snapshot(name)));
  EXPECT_FALSE(fs::exists(removal_record())) << "a whole run left its record";
}


// A record that any program of the user could have written, against the real
// repository: the finish asks the system afresh and acts only on the truly
// half-deleted backup (v3); every other name is set aside with its reason,
// nothing runs for it, and the page says which and why.
class RecordCheckTest : public RemovalTest {
 protected:
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927",
                    v4 = "v23.0.4.20241130", v5 = "v23.0.5.20241201";

  struct SetAside {
    std::string name;
    std::string reason;  // as the page says it
  };

  // Lists the kit (its refs `refs`, v3's deleted) with a record of `names`
  // and v3 killed during the prune, lets `meanwhile` change the system, and
  // finishes: only v3 is finished, each of `set_aside` is said and untouched.
  // Names that are no backup names (`read_aside`) leave the record as the
  // listing reads it, and are said as the list shows.
  void finish_with(const std::vector<std::string>& names, std::size_t listed,
                   const std::function<void()>& meanwhile, const std::vector<SetAside>& set_aside,
                   const std::vector<SetAside>& read_aside = {}) {
    std::vector<std::string> recorded = names;
    recorded.push_back(v3);
    std::ofstream(removal_record()) << record_text(
        {{recorded, {StepState::succeeded, StepState::started, StepState::pending, StepState::pending}}});
    show_list(listed);
    wait_for("document.getElementById('finish-cleanup').hidden === false");
    for (const SetAside& each : read_aside) {
      EXPECT_TRUE(run_until([&] { return evaluate(says("删除记录中的 " + each.name + " 未处理（" + each.reason + "）")) == true; }))
          << each.name << " was not said to be set aside as the list showed: " << message();
    }
    meanwhile();
    evaluate("document.getElementById('finish-cleanup').click()");
    wait_for("document.getElementById('finish-cleanup').hidden === true");
    for (const SetAside& each : set_aside) {
      EXPECT_TRUE(run_until([&] { return evaluate(says("删除记录中的 " + each.name + " 未处理（" + each.reason + "）")) == true; }))
          << each.name << " was not said to be set aside for " << each.reason << ": " << message();
    }
    // The refs are listed again right before the snapshot folders go.
    EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                        {"ostree", "refs", "--repo", "/osroot/repo"},
                                        {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                        {"ostree", "refs", "--repo", "/osroot/repo"},
                                        {"rm", "-rf", "/osroot/snapshot/" + v3},
                                        {"update-grub"},
                                    }));
    EXPECT_FALSE(fs::exists(kit().snapshot(v3)));
    EXPECT_FALSE(fs::exists(removal_record()));
    int file = 1;
    for (const auto* told : {&read_aside, &set_aside}) {
      if (told->empty()) continue;
      const json aside =
          json::parse(std::ifstream(data_folder() / ("removals.json.set-aside-" + std::to_string(file++))));
      EXPECT_EQ(aside["set_aside"].size(), told->size()) << aside;
    }
  }
};

TEST_F(RecordCheckTest, PathsAndNamesAroundListedBackupsAreSetAside) {
  kit().make_repo({v1, v2, v3, v4, v5, "deepin/snapshot"});
  kit().delete_refs({v3, v2});
  // Inside a snapshot, var/run is a link out of /osroot.
  const fs::path outside = data_folder().parent_path() / "outside";
  fs::create_directories(outside / "sentinel");
  fs::create_directories(kit().snapshot(v1) / "var");
  fs::create_symlink(outside, kit().snapshot(v1) / "var" / "run");
  fs::create_directories(kit().snapshot(v5) / "usr");
  finish_with({v5 + "/usr", v1 + "/var/run/sentinel", "deepin", v2}, 4, [&] { kit().make_repo({v2}); },
              {{"deepin", "包含或位于列出的备份之内"}, {v2, "仍在备份列表中"}},
              {{v5 + "/usr", "不是备份名称"}, {v1 + "/var/run/sentinel", "不是备份名称"}});
  EXPECT_TRUE(fs::exists(kit().snapshot(v5) / "usr"));
  EXPECT_TRUE(fs::exists(outside / "sentinel"));
  EXPECT_TRUE(fs::exists(kit().snapshot("deepin/snapshot")));
}

TEST_F(RecordCheckTest, TheActiveVersionAndTheFirstBackupAreSetAside) {
  kit().make_repo({v1, v2, v3, v4, v5});
  kit().delete_refs({v3});
  testing::ServiceFacts facts;
  facts.active = v5;
  start_service(facts);
  // The service said which it stands on; then their refs went behind the
  // program's back, and the record names them.
  finish_with({v5, v1}, 4, [&] { kit().delete_refs({v5, v1}); },
              {{v5, "系统的当前版本"}, {v1, "系统最早的备份"}});
  EXPECT_TRUE(fs::exists(kit().snapshot(v5)));
  EXPECT_TRUE(fs::exists(kit().snapshot(v1)));
}

// ostree deletes the first of two refs and fails: that one's folder and the
// boot menu are done in the same run, the other stays listed, and the page
// says which is which.
TEST_F(RemovalTest, AFirstStepThatFailsPartWayFinishesWhatItDeleted) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  load_list({v1, v2, v3});
  kit().stop_deletions_after_the_first_ref();
  // Newest first: v3, then v2.
  evaluate("document.getElementById(" + js_string(v3) + ").click()");
  evaluate("document.getElementById(" + js_string(v2) + ").dispatchEvent(new MouseEvent('click', {ctrlKey: true, bubbles: true}))");
  evaluate("document.getElementById('confirmation').click()");
  wait_for(says("已删除 " + v3 + "；" + v2 + " 仍然保留：删除被拒绝或失败（退出状态 1）"));
  EXPECT_FALSE(listed(v3));
  EXPECT_TRUE(listed(v2));
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{
                                      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", v3, v2},
                                      {"ostree", "refs", "--repo", "/osroot/repo"},
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                                      {"rm", "-rf", "/osroot/snapshot/" + v3},
                                      {"update-grub"},
                                  }));
  EXPECT_FALSE(fs::exists(kit().snapshot(v3)));
  EXPECT_TRUE(fs::exists(kit().snapshot(v2)));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_FALSE(fs::exists(removal_record()));
  EXPECT_FALSE(finish_offered());
}

// A boot menu update that always fails: the finish says which step failed
// and why, the offer stays, and "不再提示" (asked once more) writes what was
// offered aside for good and empties the record.
TEST_F(RemovalTest, AnOfferThatCannotBeFinishedCanBeDismissed) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602";
  load_list({v1, v2});
  kit().write_system_program("/usr/sbin/update-grub", "echo 'grub-mkconfig: error' >&2\nexit 1");
  start_deletion(v2);
  const std::string failed = "第 4/4 步（更新启动菜单）未完成：退出状态 1";
  wait_for(says(failed));
  ASSERT_TRUE(finish_offered());
  kit().clear_logs();
  evaluate("document.getElementById('finish-cleanup').click()");
  ASSERT_TRUE(run_until([&] { return kit().gate_steps().size() == 2; })) << "the finish never ran update-grub";
  wait_for("document.getElementById('finish-cleanup').disabled === false");
  EXPECT_TRUE(evaluate(says(failed)) == true) << message();
  EXPECT_EQ(kit().gate_steps(), (std::vector<json>{{"ostree", "refs", "--repo", "/osroot/repo"}, {"update-grub"}}));

  evaluate("document.getElementById('dismiss-cleanup').click()");
  wait_for(says("再按一次"));
  EXPECT_TRUE(fs::exists(removal_record())) << "dismissed without being asked again";
  evaluate("document.getElementById('dismiss-cleanup').click()");
  wait_for("document.getElementById('finish-cleanup').hidden === true");
  wait_for(says("removals.json.dismissed-1"));
  EXPECT_FALSE(fs::exists(removal_record()));
  // What was offered: the prune and the snapshot folder were done.
  EXPECT_EQ(read_record(read_text(data_folder() / "removals.json.dismissed-1"))->runs,
            (std::vector<RecordedRun>{
                {{v2}, {StepState::succeeded, StepState::succeeded, StepState::succeeded, StepState::pending}}}));
  EXPECT_TRUE(evaluate("document.getElementById('dismiss-cleanup').hidden") == true);
}

// Two windows (two processes, as without a session bus): while one deletes,
// the other's deletion is refused at once, and nothing of it runs.
TEST_F(RemovalTest, WhileAnotherWindowDeletesADeletionIsRefused) {
  const std::string v1 = "v23.0.1.20240318", v2 = "v23.0.2.20240602", v3 = "v23.0.3.20240927";
  load_list({v1, v2, v3});
  // The other window's run, under way.
  const testing::LockHolder other(testing::test_lock_name());
  start_deletion(v2);
  wait_for(says("删除未开始：另一个删除正在进行"));
  EXPECT_TRUE(listed(v2));
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  EXPECT_FALSE(fs::exists(removal_record()));
}

// A data folder that cannot take the record (read-only, or its file system
// full) does not block the deletion: the record goes to the runtime folder,
// and the outcome says so. Mounting needs root.
TEST_F(RemovalTest, AFullOrReadOnlyDataFolderPutsTheRecordInTheRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const struct {
    const char* label;
    std::string reason;
    std::function<void(const fs::path&)> mount;
  } cases[] = {
      {"read-only", "只读文件系统",
       [](const fs::path& folder) {
         ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
         ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
       }},
      {"full", "设备上没有空间",
       [](const fs::path& folder) {
         ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
         std::ofstream fill(folder / "fill");
         const std::string block(4096, 'x');
         for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
       }},
  };
  const std::vector<std::string> names = {"v23.0.1.20240318", "v23.0.2.20240602", "v23.0.3.20240927"};
  load_list(names);
  std::size_t left = names.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.mount(data_folder());
    struct Unmount {
      fs::path folder;
      ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{data_folder()};
    kit().clear_logs();
    kit().refuse({4});  // the boot menu: something is left, in the record
    const std::string name = names[left - 1];
    start_deletion(name);
    wait_for(says("删除记录暂存于 " + removal_fallback().string() + "（数据文件夹无法写入：" + c.reason + "）"));
    --left;
    EXPECT_FALSE(listed(name));
    EXPECT_EQ(kit().gate_steps().size(), 4u);
    EXPECT_TRUE(fs::exists(removal_fallback()));
    EXPECT_TRUE(finish_offered());
    fs::remove(removal_fallback());
  }
}

}  // namespace
}  // namespace ravlin::test
