// Several backups deleted in one run, in the program's own window with the
// stand-in kit, the real ostree, the stand-in backup service and the kit's
// df: picked by pointer or by keyboard, checked together before anything
// runs, and the free space shown before and how much it grew after.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "kit_fixture.hpp"
#include "ops/disk_space.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

// Newest first, as the list shows them: the first is the active version, the
// last the system's first backup.
const std::vector<std::string> kBackups = {"v23.0.5.20241201", "v23.0.4.20241130", "v23.0.3.20240927",
                                           "v23.0.2.20240602", "v23.0.1.20240318"};
const std::vector<std::string> kSwept = {kBackups[1], kBackups[2], kBackups[3]};

class SweepTest : public KitShellFixture {
 protected:
  void SetUp() override {
    KitShellFixture::SetUp();
    if (HasFatalFailure()) return;
    kit().make_repo(kBackups);
    write_disk_space();
    start_service({.active = kBackups[0]});
  }

  void load_list() {
    evaluate("document.getElementById('authorize-btn').click()");
    wait_for("document.getElementById('backups-list').children.length === " + std::to_string(kBackups.size()));
    wait_until_described();
    kit().clear_logs();
  }

  std::string message() {
    return evaluate("document.getElementById('backups_count_msg').textContent").get<std::string>();
  }

  // A click on the item of `name`, with Ctrl or Shift held when asked.
  void click(const std::string& name, const char* held = "") {
    evaluate("document.getElementById(" + js_string(name) + ").dispatchEvent(new MouseEvent('click', "
             "{ bubbles: true, ctrlKey: '" + std::string(held) + "' === 'ctrl', shiftKey: '" + held +
             "' === 'shift' })); true");
  }

  // A key pressed on the focused element, with Ctrl held when asked.
  void press(const std::string& key, bool ctrl = false) {
    evaluate("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, "
             "key: " + js_string(key) + ", ctrlKey: " + (ctrl ? "true" : "false") + " })); true");
  }

  std::string focused() { return evaluate("document.activeElement.id").get<std::string>(); }

  json selected() {
    return evaluate("Array.from(document.querySelectorAll('#backups-list > .list-element-selcted'), (li) => li.id)");
  }

  // Confirms the deletion and waits until the page has its answer.
  void confirm() {
    evaluate("document.getElementById('confirmation').click()");
    wait_for("!document.getElementById('backups_count_msg').textContent.startsWith('正在删除')");
  }

  std::set<std::string> refs() {
    const std::vector<std::string> refs = kit().refs();
    return {refs.begin(), refs.end()};
  }

  // The three of kSwept went in one run of the four steps.
  void expect_one_run() {
    EXPECT_EQ(kit().gate_steps(),
              (std::vector<json>{
                  {"ostree", "refs", "--repo", "/osroot/repo", "--delete", kSwept[0], kSwept[1], kSwept[2]},
                  {"ostree", "prune", "--repo", "/osroot/repo", "--refs-only"},
                  {"rm", "-rf", "/osroot/snapshot/" + kSwept[0], "/osroot/snapshot/" + kSwept[1],
                   "/osroot/snapshot/" + kSwept[2]},
                  {"update-grub"},
              }));
    EXPECT_EQ(refs(), (std::set<std::string>{kBackups[0], kBackups[4]}));
    for (const std::string& name : kSwept) EXPECT_FALSE(fs::exists(kit().snapshot(name))) << name;
    EXPECT_TRUE(kit().fsck());
    EXPECT_EQ(evaluate("Array.from(document.getElementById('backups-list').children, (li) => li.id)"),
              json({kBackups[0], kBackups[4]}));
    EXPECT_TRUE(message().starts_with("系统内查到有 2 个备份；可用空间 ")) << message();
  }
};

TEST_F(SweepTest, ThreePickedByPointerGoInOneRun) {
  load_list();
  click(kSwept[0]);
  click(kSwept[2], "shift");
  EXPECT_EQ(selected(), json(kSwept));
  click(kSwept[1], "ctrl");
  EXPECT_EQ(selected(), json({kSwept[0], kSwept[2]}));
  click(kSwept[1], "ctrl");
  EXPECT_EQ(selected(), json(kSwept));
  EXPECT_EQ(message(), "已选择 3 个备份；可用空间 64.0 GB，/boot 可用 1.5 GB");
  fs::create_directories(RAVLIN_ARTIFACT_DIR);
  save_snapshot(fs::path(RAVLIN_ARTIFACT_DIR) / "sweep-three-selected.png");
  // A pick of a backup the system stands on, in any way, leaves nothing armed.
  click(kBackups[4], "shift");
  EXPECT_EQ(selected(), json::array());
  EXPECT_EQ(message(), kBackups[4] + " 是系统最早的备份，不能删除");
  click(kSwept[2]);
  click(kSwept[0], "shift");
  EXPECT_EQ(selected(), json(kSwept));

  confirm();
  expect_one_run();
  save_snapshot(fs::path(RAVLIN_ARTIFACT_DIR) / "sweep-three-deleted.png");
}

TEST_F(SweepTest, ThreePickedByKeyboardGoInOneRun) {
  load_list();
  evaluate("document.getElementById(" + js_string(kBackups[0]) + ").focus(); true");
  press("ArrowDown");
  EXPECT_EQ(focused(), kSwept[0]);
  press("Enter");
  press("ArrowDown");
  press(" ", true);
  press("ArrowDown");
  press(" ", true);
  EXPECT_EQ(focused(), kSwept[2]);
  EXPECT_EQ(selected(), json(kSwept));
  press(" ", true);
  EXPECT_EQ(selected(), json({kSwept[0], kSwept[1]})) << "Ctrl+Space takes one out again";
  press(" ", true);
  press("ArrowDown");
  press("ArrowDown");
  EXPECT_EQ(focused(), kBackups[4]) << "Down stops at the last item";
  press("ArrowUp");
  EXPECT_EQ(focused(), kSwept[2]);

  confirm();
  expect_one_run();
}

// The run is checked as a whole before anything runs: one backup that may
// not go keeps them all, and the page names it; what holds for the whole
// system (the service at work, a rollback waiting) names none.
TEST_F(SweepTest, ARefusedBackupAmongThemRunsNothing) {
  const struct {
    const char* label;
    testing::ServiceFacts facts;
    bool rollback_pending;
    std::string shown;
  } cases[] = {
      {"now the active version", {.active = kSwept[1]}, false,
       "删除未完成，这些备份仍然保留：" + kSwept[1] + "，它是系统的当前版本"},
      {"the service busy", {.active = kBackups[0], .running = true}, false,
       "删除未完成，这些备份仍然保留：系统备份服务正忙，请稍后再试"},
      {"a rollback pending", {.active = kBackups[0]}, true, "删除未完成，这些备份仍然保留：系统还原正在等待执行"},
  };
  load_list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_service_facts(kit(), c.facts);
    if (c.rollback_pending) {
      std::ofstream(rollback_record()) << R"({"CurrentState": 2})";
    } else {
      fs::remove(rollback_record());
    }
    click(kSwept[0]);
    click(kSwept[2], "shift");
    confirm();
    EXPECT_EQ(message(), c.shown);
    EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
    EXPECT_EQ(refs().size(), kBackups.size());
  }

  // A name the listing did not give, asked for directly.
  EXPECT_EQ(invoke("remove_backups", {{"names", {kSwept[0], "v23.0.9.20250101"}}}),
            json({{"resolved", false}, {"value", "backup not deleted: v23.0.9.20250101: it is not in the list"}}));
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
}

// The first step is the whole run's: when pkexec refuses it, they all stay,
// and the page says how it was refused.
TEST_F(SweepTest, AFirstStepRefusedKeepsThemAllAndSaysHow) {
  const struct {
    const char* label;
    std::vector<int> refused;  // as a dismissed dialog (126)
    std::vector<int> denied;   // as not authorized (127)
    const char* shown;
  } cases[] = {
      {"dialog dismissed", {1}, {}, "删除未完成，这些备份仍然保留：你取消了身份验证"},
      {"not authorized", {}, {1}, "删除未完成，这些备份仍然保留：未获授权"},
  };
  load_list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kit().clear_logs();
    kit().refuse(c.refused);
    kit().deny(c.denied);
    click(kSwept[0]);
    click(kSwept[2], "shift");
    confirm();
    EXPECT_EQ(message(), c.shown);
    EXPECT_EQ(kit().gate_steps().size(), 1u);
    EXPECT_EQ(refs().size(), kBackups.size());
    EXPECT_EQ(selected(), json(kSwept)) << "the backups stay selected for another try";
  }
}

// The text of the page for `bytes`, in decimal units with one decimal, or
// nothing when it is not in kilobytes or megabytes, as a small run frees.
double shown_kilobytes(const std::string& text) {
  static const std::regex grew("；可用空间增加了 ([0-9]+\\.[0-9]) (kB|MB)$");
  std::smatch match;
  if (!std::regex_search(text, match, grew)) return -1;
  return std::stod(match[1]) * (match[2] == "MB" ? 1000 : 1);
}

// /boot is told apart from the file system of the backups by its device: one
// bound at /boot from a folder of that file system is counted once, in the
// free space and in what the run freed.
TEST_F(SweepTest, TheFreeSpaceShowsBeforeAndWhatTheRunFreedAfter) {
  const struct {
    const char* label;
    const char* boot_source;
    std::string shown;  // the free space before, and after the count of those left
  } cases[] = {
      {"/boot a file system of its own", "/dev/vda2", "；可用空间 64.0 GB，/boot 可用 1.5 GB"},
      {"/boot bound from the same file system", "/dev/vda3", "；可用空间 64.0 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_disk_space("normal", c.boot_source);
    webkit_web_view_load_uri(shell().web_view(), shell::Shell::address_of("index.html").c_str());
    wait_until_loaded();
    load_list();
    const std::optional<DiskSpace> before = read_disk_space();
    ASSERT_TRUE(before) << "the kit's df gave no readable answer";
    // The free space is asked for beside the listing, and may come after it.
    wait_for("document.getElementById('backups_count_msg').textContent.includes('可用空间')");
    EXPECT_EQ(message(), "系统内查到有 5 个备份" + c.shown);

    click(kSwept[0]);
    confirm();
    const std::optional<DiskSpace> after = read_disk_space();
    ASSERT_TRUE(after);
    const double freed = static_cast<double>(after->backups.available - before->backups.available) / 1000;
    const double shown = shown_kilobytes(message());
    EXPECT_NEAR(shown, freed, 0.05) << message();
    EXPECT_TRUE(message().starts_with("系统内查到有 4 个备份" + c.shown + "；可用空间增加了 "))
        << message();
    kit().make_repo({kSwept[0]});
  }
}

// A df that fails or tells nonsense shows no figure at all, before or after.
TEST_F(SweepTest, AFailingOrLyingDfShowsNoSpace) {
  for (const char* mode : {"fail", "garbage", "lying"}) {
    SCOPED_TRACE(mode);
    write_disk_space(mode);
    webkit_web_view_load_uri(shell().web_view(), shell::Shell::address_of("index.html").c_str());
    wait_until_loaded();
    load_list();
    wait_for("document.getElementById('backups-list').getAttribute('aria-busy') === 'false'");
    EXPECT_EQ(message(), "系统内查到有 " + std::to_string(refs().size()) + " 个备份");
    click(kSwept[0]);
    confirm();
    EXPECT_EQ(message(), "系统内查到有 " + std::to_string(refs().size()) + " 个备份");
    kit().make_repo({kSwept[0]});
  }
}

}  // namespace
}  // namespace ravlin::test
