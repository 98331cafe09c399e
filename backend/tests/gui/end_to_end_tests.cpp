// The whole tool as a person uses it: real pointer clicks through the X
// server on the program's window, real commands, and the real ostree on a
// repository in a stand-in kit.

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
  // Moves the pointer to the middle of the element and presses the first button.
  void click(const std::string& selector) {
    const json box = call_async(
        "const box = document.querySelector(JSON.parse(input)).getBoundingClientRect();\n"
        "return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];",
        selector);
    ASSERT_TRUE(box.is_array()) << selector;
    const ToolRun run = run_tool("xdotool", {"mousemove", "--sync", "--window", std::to_string(window_id_),
                                             box[0].dump(), box[1].dump(), "click", "1"});
    ASSERT_TRUE(std::holds_alternative<Finished>(run) && std::get<Finished>(run).success()) << "xdotool failed";
  }

  void wait_for(const std::string& condition) {
    ASSERT_TRUE(run_until([&] { return evaluate(condition) == true; })) << condition;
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
  kit().make_repo({"deepin/snapshot/2024-03-18", "deepin/snapshot/2024-06-02", "deepin/snapshot/2024-09-27"});
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())); }));
  window_id_ = x11_window_id(shell().window());

  click("#authorize-btn");
  wait_for("getComputedStyle(document.getElementById('autherized-container')).display === 'flex'");
  // In the order ostree lists them.
  const std::vector<std::string> before = kit().refs();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(page(), json({{"items", before}, {"message", "系统内查到有 3 个备份"}, {"confirmDisabled", true}}));

  click("[id='deepin/snapshot/2024-06-02']");
  wait_for("!document.getElementById('confirmation').disabled");
  click("#confirmation");
  wait_for("document.getElementById('backups-list').children.length === 2");

  std::vector<std::string> after = before;
  std::erase(after, "deepin/snapshot/2024-06-02");
  EXPECT_EQ(page(), json({{"items", after}, {"message", "系统内查到有 2 个备份"}, {"confirmDisabled", true}}));
  EXPECT_EQ(kit().refs(), after);
  EXPECT_TRUE(kit().fsck());
  EXPECT_FALSE(fs::exists(kit().snapshot("deepin/snapshot/2024-06-02")));
  EXPECT_TRUE(fs::exists(kit().snapshot("deepin/snapshot/2024-09-27")));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_EQ(kit().pkexec_calls().size(), 5u);  // the listing and the four removal steps
}

}  // namespace
}  // namespace ravlin::test
