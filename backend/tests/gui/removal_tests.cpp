// A deletion as the page follows it, in the program's own window with the
// stand-in kit and the real ostree: each step shows while its pkexec call is
// held open, as an authentication dialog would hold it, and a close request
// waits for the deletion's last step.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "kit_fixture.hpp"
#include "x11_window.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

const char* const kCloseRefused = "删除进行中，请等待完成后再关闭窗口";
const char* const kStepNames[] = {"删除备份引用", "清理系统仓库", "删除快照目录", "更新启动菜单"};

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
// once its ref is deleted, and the outcome offers to finish the later steps
// that did not succeed.
TEST_F(RemovalTest, EachStepShowsAndTheOutcomeNamesWhatWasNotDone) {
  const struct {
    const char* name;
    std::vector<int> refused;  // steps 2 to 4
    std::string unfinished;
    bool snapshot_kept;
  } cases[] = {
      {"deepin/snapshot/2024-01-01", {}, "", false},
      {"deepin/snapshot/2024-02-01", {3}, "上次删除未完成：deepin/snapshot/2024-02-01 的引用已删除，还需删除快照目录",
       true},
      // What the run before left undone is told with what this one left.
      {"deepin/snapshot/2024-03-01", {2, 4},
       "上次删除未完成：deepin/snapshot/2024-02-01、deepin/snapshot/2024-03-01 的引用已删除，"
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
      wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(c.unfinished));
      EXPECT_TRUE(finish_offered());
    }
    EXPECT_EQ(evaluate("window.removalSteps"), expected_events);

    const std::vector<std::string> refs = kit().refs();
    EXPECT_EQ(std::find(refs.begin(), refs.end(), c.name), refs.end()) << "the ref is still there";
    EXPECT_EQ(fs::exists(kit().snapshot(c.name)), c.snapshot_kept) << "the snapshot folder";
    EXPECT_EQ(kit().pkexec_calls().size(), 4u);
  }
}

// While a deletion runs, closing the window would leave its later steps
// undone for good: the window stays, says why with the step under way and its
// time, and closes once it is over.
TEST_F(RemovalTest, ACloseRequestWaitsForTheDeletionToEnd) {
  const std::string name = "deepin/snapshot/2024-06-02";
  load_list({"deepin/snapshot/2024-03-18", name});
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
  EXPECT_EQ(kit().pkexec_calls().size(), 4u);
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"deepin/snapshot/2024-03-18"});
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

  wait_for("document.getElementById('backups_count_msg').textContent === " +
           js_string("上次删除未完成：" + v3 + "、" + v4 + " 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单"));
  ASSERT_TRUE(finish_offered());
  kit().hold({1});
  evaluate("document.getElementById('finish-cleanup').click()");
  wait_until_held(1);
  wait_for_progress("正在完成清理：第 2/4 步，清理系统仓库");
  EXPECT_TRUE(shell().finishing()) << "the window may close while the finish runs";
  EXPECT_FALSE(finish_offered()) << "the finish is offered while it runs";
  kit().release(1);

  wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(count_text(2)));
  EXPECT_FALSE(finish_offered());
  EXPECT_EQ(kit().pkexec_calls(), (std::vector<json>{
                                      {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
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
// one waits aside for a person, and deletions work on as without it.
class RecordLeftAsideTest : public RemovalTest {
 protected:
  // Lists `names` with `record` in the data folder; nothing may be offered.
  void list_with_record(const std::vector<std::string>& names, const std::string& record) {
    kit().make_repo(names);
    std::ofstream(removal_record()) << record;
    show_list(names.size());
    EXPECT_EQ(call_async("return await window.ravlin.invoke('unfinished_removal');"), nullptr);
    EXPECT_FALSE(finish_offered());
    EXPECT_TRUE(message().starts_with(count_text(static_cast<int>(names.size())))) << message();
    EXPECT_FALSE(fs::exists(removal_record()));
    EXPECT_EQ(kit().pkexec_calls(), std::vector<json>{});
    for (const std::string& name : names) EXPECT_TRUE(fs::exists(kit().snapshot(name))) << name;
  }
};

TEST_F(RecordLeftAsideTest, ABackupListedAgainIsNeverTouched) {
  const std::string name = "deepin/snapshot/2024-06-02";
  list_with_record({"deepin/snapshot/2024-03-18", name},
                   record_text({{{name}, {StepState::succeeded, StepState::started, StepState::pending,
                                          StepState::pending}}}));
}

TEST_F(RecordLeftAsideTest, AGarbledRecordIsSetAside) {
  const std::string garbled = R"({"runs": [{"names": ["../../etc"], "steps": ["succeeded", "started", "pending", "pending"]}]})";
  const std::string kept = "deepin/snapshot/2024-03-18", name = "deepin/snapshot/2024-06-02";
  list_with_record({kept, name}, garbled);
  const fs::path aside = removal_record().string() + ".unreadable-1";
  ASSERT_TRUE(fs::exists(aside)) << "the record was not set aside";
  std::ifstream in(aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbled);

  start_deletion(name);
  wait_for("document.getElementById('backups_count_msg').textContent === " + js_string(count_text(1)));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{kept});
  EXPECT_FALSE(fs::exists(kit().snapshot(name)));
  EXPECT_FALSE(fs::exists(removal_record())) << "a whole run left its record";
}

}  // namespace
}  // namespace ravlin::test
