// The listing in the program's own window, through the bridge and the real
// commands, against the stand-in kit's pkexec: one that pkexec refuses says
// why under the start button, in the page's language, and the button, still
// under the keyboard focus, asks again.

#include <string>

#include "kit_fixture.hpp"

using nlohmann::json;

namespace ravlin::test {
namespace {

struct RefusalCase {
  const char* label;
  const char* language;  // the page's
  bool dismissed;        // the dialog dismissed (126); otherwise 127
  const char* said;      // under the start button
  const char* message = nullptr;  // what pkexec writes for its 127; null: "...: Not authorized"
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class ListingRefusalTest : public KitShellFixture, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  std::string page_language() const override { return GetParam().language; }
};

TEST_P(ListingRefusalTest, ARefusedListingSaysWhyAndTheStartButtonAsksAgain) {
  const RefusalCase& c = GetParam();
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  if (c.dismissed) {
    kit().refuse({1});
  } else {
    kit().deny({1}, c.message ? c.message : "");
  }
  const char* const welcome = R"js(({
    status: document.getElementById('welcome-status').textContent,
    focused: document.activeElement.id,
    start_enabled: !document.getElementById('authorize-btn').disabled,
    list_shown: getComputedStyle(document.getElementById('autherized-container')).display === 'flex',
  }))js";

  press_key(GDK_KEY_Tab);
  wait_for("document.activeElement.id === 'authorize-btn'");
  press_key(GDK_KEY_Return);
  wait_for("document.getElementById('welcome-status').textContent !== ''");
  EXPECT_EQ(evaluate(welcome),
            json({{"status", c.said}, {"focused", "authorize-btn"}, {"start_enabled", true}, {"list_shown", false}}));
  EXPECT_EQ(kit().gate_steps(), std::vector<json>{json({"ostree", "refs", "--repo", "/osroot/repo"})});

  // The second call is let through.
  press_key(GDK_KEY_Return);
  wait_for("document.getElementById('backups-list').children.length === 2");
  const json shown = evaluate(welcome);
  EXPECT_EQ(shown["status"], "");
  EXPECT_EQ(shown["list_shown"], true);
  EXPECT_EQ(kit().gate_steps().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ListingRefusalTest,
    ::testing::Values(RefusalCase{"ChineseDismissed", "zh-CN", true, "未能查找备份：你取消了身份验证"},
                      RefusalCase{"ChineseNotAuthorized", "zh-CN", false, "未能查找备份：未获授权"},
                      RefusalCase{"EnglishDismissed", "en", true,
                                  "Could not look for backups: you cancelled the authentication"},
                      RefusalCase{"EnglishNotAuthorized", "en", false,
                                  "Could not look for backups: it was not authorized"},
                      // pkexec's other failures with 127, by what it writes.
                      RefusalCase{"ChineseNoAgent", "zh-CN", false, "未能查找备份：没有可用的身份验证代理",
                                  "Error executing command as another user: No authentication agent found.\n"},
                      RefusalCase{"EnglishNoPolkit", "en", false, "Could not look for backups: polkit could not be reached",
                                  "Error getting authority: Could not connect: No such file or directory\n"},
                      RefusalCase{"ChineseCannotRun", "zh-CN", false, "未能查找备份：无法运行所需的程序",
                                  "Cannot run program ostree: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ravlin::test
