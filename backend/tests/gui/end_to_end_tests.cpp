// The whole tool as a person uses it: real pointer clicks or key presses
// through the X server on the program's window, real commands, and the real
// ostree on a repository in a stand-in kit.

#include <cstdio>
#include <filesystem>

#include "ops/tool_run.hpp"
#include "kit_fixture.hpp"
#include "x11_window.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

class EndToEndTest : public KitShellFixture {
 protected:
  bool needs_own_display() const override { return true; }

  // Moves the pointer to the middle of the element and presses the first
  // button, with the key `held` (as xdotool names it) held down, if any.
  void click(const std::string& selector, const std::string& held = "") {
    const json box = call_async(
        "const box = document.querySelector(JSON.parse(input)).getBoundingClientRect();\n"
        "return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];",
        selector);
    ASSERT_TRUE(box.is_array()) << selector;
    std::vector<std::string> args{"mousemove", "--sync", "--window", std::to_string(window_id_), box[0].dump(),
                                  box[1].dump()};
    if (held.empty()) {
      args.insert(args.end(), {"click", "1"});
    } else {
      args.insert(args.end(), {"keydown", held, "click", "1", "keyup", held});
    }
    xdotool(args);
  }

  // Presses keys on the focused window, as xdotool names them.
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"key", "--delay", "50"};
    args.insert(args.end(), names.begin(), names.end());
    xdotool(args);
  }

  void focus_window() { xdotool({"windowfocus", "--sync", std::to_string(window_id_)}); }


  // xdotool may wait for a pointer move or a focus change that never comes:
  // 20 s at most.
  static void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> bounded{"20", "xdotool"};
    bounded.insert(bounded.end(), args.begin(), args.end());
    const ToolRun run = run_tool("timeout", bounded);
    const auto* finished = std::get_if<Finished>(&run);
    ASSERT_TRUE(finished && finished->success())
        << "xdotool " << ::testing::PrintToString(args) << " did not complete within 20 s: "
        << (finished ? finished->standard_error : "not started");
  }

  // The focused element: its id, whether the keyboard focus ring is drawn
  // ("solid" outline under :focus-visible), and its selection state.
  json focused() {
    return evaluate(R"js((() => {
      const element = document.activeElement;
      return { id: element.id, ring: element.matches(':focus-visible') && getComputedStyle(element).outlineStyle,
               selected: element.getAttribute('aria-selected') };
    })())js");
  }

  void save(const std::string& file) {
    call_async("await document.fonts.ready; return true;");
    save_snapshot(fs::path(RAVLIN_ARTIFACT_DIR) / file);
  }

  json page() {
    return evaluate(R"js(({
      items: Array.from(document.getElementById('backups-list').children, (li) => li.textContent),
      message: document.getElementById('backups_count_msg').textContent,
      confirmDisabled: document.getElementById('confirmation').disabled,
    }))js");
  }

  unsigned long window_id_ = 0;
};

TEST_F(EndToEndTest, FromTheStartButtonToADeletionThatOstreeCarriedOut) {
  kit().make_repo({"deepin-snapshot-2024-03-18", "deepin-snapshot-2024-06-02", "deepin-snapshot-2024-09-27"});
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())); }));
  window_id_ = x11_window_id(shell().window());

  click("#authorize-btn");
  wait_for("getComputedStyle(document.getElementById('autherized-container')).display === 'flex'");
  wait_until_described();
  // In the order ostree lists them; without the backup service, the page says so once.
  const std::vector<std::string> before = kit().refs();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(page(), json({{"items", before},
                          {"message", "系统内查到有 3 个备份；未能连接系统备份服务，无法得知当前版本"},
                          {"confirmDisabled", true}}));

  click("[id='deepin-snapshot-2024-06-02']");
  wait_for("!document.getElementById('confirmation').disabled");
  // A click focuses the item but draws no focus ring: the pointer look is the styles' own.
  EXPECT_EQ(focused(), json({{"id", "deepin-snapshot-2024-06-02"}, {"ring", false}, {"selected", "true"}}));
  EXPECT_EQ(evaluate("getComputedStyle(document.activeElement).outlineStyle"), "none");
  save("end-to-end-pointer-selected.png");
  click("#confirmation");
  // The item leaves once its ref is deleted; the run goes on to its end.
  wait_for("document.getElementById('backups-list').children.length === 2 && "
           "!document.getElementById('backups_count_msg').textContent.startsWith('正在删除')");

  std::vector<std::string> after = before;
  std::erase(after, "deepin-snapshot-2024-06-02");
  EXPECT_EQ(page(), json({{"items", after}, {"message", "系统内查到有 2 个备份"}, {"confirmDisabled", true}}));
  EXPECT_EQ(kit().refs(), after);
  EXPECT_TRUE(kit().fsck());
  EXPECT_FALSE(fs::exists(kit().snapshot("deepin-snapshot-2024-06-02")));
  EXPECT_TRUE(fs::exists(kit().snapshot("deepin-snapshot-2024-09-27")));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_EQ(kit().gate_steps().size(), 5u);  // the listing and the four removal steps
}

// Tab reaches the start button, each item in list order and the confirm
// button; Enter or Space on an item selects it, Enter on the button deletes.
TEST_F(EndToEndTest, FromTheStartButtonToADeletionByKeysAlone) {
  kit().make_repo({"deepin-snapshot-2024-03-18", "deepin-snapshot-2024-06-02", "deepin-snapshot-2024-09-27"});
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())); }));
  window_id_ = x11_window_id(shell().window());
  focus_window();
  EXPECT_EQ(evaluate("document.getElementById('backups-list').getAttribute('role')"), "listbox");

  keys({"Tab"});
  wait_for("document.activeElement.id === 'authorize-btn'");
  keys({"Return"});
  wait_for("getComputedStyle(document.getElementById('autherized-container')).display === 'flex'");
  wait_until_described();
  const std::vector<std::string> before = kit().refs();
  ASSERT_EQ(before.size(), 3u);

  // Through the items in list order; none is selected yet, each shows the ring.
  for (const std::string& name : before) {
    SCOPED_TRACE(name);
    keys({"Tab"});
    wait_for("document.activeElement.id === " + json(name).dump());
    EXPECT_EQ(focused(), json({{"id", name}, {"ring", "solid"}, {"selected", "false"}}));
    EXPECT_EQ(evaluate("document.activeElement.getAttribute('role')"), "option");
  }
  keys({"shift+Tab"});
  wait_for("document.activeElement.id === " + json(before[1]).dump());
  keys({"space"});
  wait_for("!document.getElementById('confirmation').disabled");
  EXPECT_EQ(focused(), json({{"id", before[1]}, {"ring", "solid"}, {"selected", "true"}}));
  EXPECT_EQ(evaluate("document.activeElement.className"), "list-element-selcted");
  save("end-to-end-keyboard-selected.png");

  // Enter selects as well, and moves the selection.
  keys({"shift+Tab", "Return"});
  wait_for("document.activeElement.id === " + json(before[0]).dump() + " && "
           "document.activeElement.getAttribute('aria-selected') === 'true'");
  EXPECT_EQ(evaluate("document.getElementById(" + json(before[1]).dump() + ").getAttribute('aria-selected')"),
            "false");
  keys({"Tab"});
  wait_for("document.activeElement.id === " + json(before[1]).dump());
  // Past the last item and the measure button (nothing is measured without polkit).
  keys({"space", "Tab", "Tab", "Tab"});
  wait_for("document.activeElement.id === 'confirmation'");
  keys({"Return"});
  // The item leaves once its ref is deleted; the run goes on to its end.
  wait_for("document.getElementById('backups-list').children.length === 2 && "
           "!document.getElementById('backups_count_msg').textContent.startsWith('正在删除')");

  std::vector<std::string> after = before;
  std::erase(after, before[1]);
  EXPECT_EQ(page(), json({{"items", after}, {"message", "系统内查到有 2 个备份"}, {"confirmDisabled", true}}));
  EXPECT_EQ(kit().refs(), after);
  EXPECT_TRUE(kit().fsck());
  EXPECT_FALSE(fs::exists(kit().snapshot(before[1])));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_EQ(kit().gate_steps().size(), 5u);  // the listing and the four removal steps
}

// A number of bytes as the page shows it: decimal units, one decimal.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " 字节";
  const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// What the page shows that deleting a pair of backups frees, and then,
// worked out from the measure taken before, another pair and the one left,
// is what their real deletion then frees of the kit's files (each file
// once, in blocks), but for the repository's own metadata, which no
// checkout holds. The first pair shares a file; the second shares none.
TEST_F(EndToEndTest, TheFiguresShownAreWhatTheDeletionFrees) {
  const auto contents = [](char c, std::size_t size) { return std::string(size, c); };
  const std::string release = "ID=deepin\n";
  kit().make_checkouts({
      {"a", {{"usr/lib/os-release", release}, {"usr/a", contents('a', 40000)}, {"usr/ab", contents('x', 90000)}}},
      {"b", {{"usr/lib/os-release", release}, {"usr/b", contents('b', 20000)}, {"usr/ab", contents('x', 90000)}}},
      {"c", {{"usr/lib/os-release", release}, {"usr/c", contents('c', 60000)}, {"etc/c", contents('C', 7000)}}},
      {"d", {{"usr/lib/os-release", release}, {"usr/d", contents('d', 30000)}}},
      {"e", {{"usr/lib/os-release", release}, {"usr/e", contents('e', 12000)}, {"etc/e", contents('y', 5000)}}},
  });
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())); }));
  window_id_ = x11_window_id(shell().window());
  click("#authorize-btn");
  wait_for("document.getElementById('backups-list').children.length === 5");
  wait_until_described();
  // polkit keeps nothing here: the button asks (the kit's pkexec answers).
  click("#measure-space");
  wait_for("Array.from(document.querySelectorAll('#backups-list > li'), (li) => "
           "li.querySelector('.backup-freed')?.textContent ?? '').every((text) => text.startsWith('可释放 '))");
  EXPECT_EQ(evaluate("document.getElementById('measure-space').hidden"), true);

  // Picks `names` through the page and reads what the line or the item says
  // they free; deletes them through the page; gives what it said, and what
  // the deletion freed of the kit's files, less the repository's metadata.
  const auto shown_and_freed = [&](const std::vector<std::string>& names) {
    click("[id='" + names[0] + "']");
    for (std::size_t i = 1; i < names.size(); ++i) click("[id='" + names[i] + "']", "ctrl");
    wait_for("document.querySelectorAll('#backups-list > .list-element-selcted').length === " +
             std::to_string(names.size()));
    const std::string shown =
        names.size() > 1 ? evaluate("document.getElementById('backups_count_msg').textContent").get<std::string>()
                         : evaluate("document.querySelector('[id=\"" + names[0] + "\"] .backup-freed').textContent")
                               .get<std::string>();
    const auto used = [&] {
      return static_cast<std::int64_t>(testing::used_below(kit().dir() / "osroot")) -
             static_cast<std::int64_t>(testing::used_below(kit().repo(), true));
    };
    const std::int64_t before = used();
    const std::size_t left = evaluate("document.getElementById('backups-list').children.length").get<std::size_t>() -
                             names.size();
    click("#confirmation");
    wait_for("document.getElementById('backups-list').children.length === " + std::to_string(left) +
             " && !document.getElementById('backups_count_msg').textContent.startsWith('正在删除')");
    const std::int64_t freed = before - used();
    EXPECT_GT(freed, 0);
    return std::pair{shown, static_cast<std::uint64_t>(std::max<std::int64_t>(freed, 0))};
  };
  const std::string notice = "；未能连接系统备份服务，无法得知当前版本";

  const auto [sharing, sharing_freed] = shown_and_freed({"a", "b"});
  EXPECT_EQ(sharing, "删除所选 2 个备份可释放 " + size_text(sharing_freed) + notice);
  // The run was whole: the others keep their figures, worked out.
  const auto [apart, apart_freed] = shown_and_freed({"c", "d"});
  EXPECT_EQ(apart, "删除所选 2 个备份可释放 " + size_text(apart_freed) + notice);
  const auto [alone, alone_freed] = shown_and_freed({"e"});
  EXPECT_EQ(alone, "可释放 " + size_text(alone_freed));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{});
  EXPECT_TRUE(kit().fsck());
}

}  // namespace
}  // namespace ravlin::test
