// The shell's own features on the bridge object, through the real bridge.

#include <fstream>

#include "commands.hpp"
#include "shell_fixture.hpp"

using nlohmann::json;
using namespace std::string_literals;

namespace ravlin::test {
namespace {

// Runs the window with the program's real command handler, so that feature calls and ordinary
// commands can be tried side by side.
class FeaturesTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The page has to be loaded before a test calls window.ravlin, so each test starts only after
    // the wait.
    open(handle_command);
    wait_until_loaded();
  }

  // How a call on the bridge object settled: {"resolved": ..., "value": ...}.
  json call(const std::string& expression) {
    // A rejection is caught and returned as data, so a test can compare its text. An undefined
    // result becomes null, because undefined has no JSON form and the value would drop out of the
    // answer.
    return call_async("try { return { resolved: true, value: (await " + expression +
                      ") ?? null }; }\n"
                      "catch (error) { return { resolved: false, value: error }; }");
  }
};

// Records the arguments of each start, one JSON array a line, and exits with
// the status in the file "status" beside it (0 when there is none).
std::string recording_opener() {
  // Each argument is ended by a NUL, which no argument can contain, and each start by a newline.
  // So "open" and a target are logged as open, NUL, target, NUL, newline, and a target split at a
  // space would show an extra NUL. The files are found through $0, in the script's own folder.
  return R"sh(dir=$(dirname "$0")
printf '%s\0' "$@" >> "$dir/calls"
printf '\n' >> "$dir/calls"
exit "$(cat "$dir/status" 2>/dev/null || echo 0)")sh";
}

// A missing file reads as the empty string, which is how a test sees that the opener was never
// started.
std::string read_calls(const StandIn& opener) {
  std::ifstream in(opener.dir() / "calls", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(FeaturesTest, OpensALinkWithTheTargetAsOneArgument) {
  StandIn xdg_open("xdg-open", recording_opener());
  // The space, quotes, & and $f would be split or expanded if a shell read the target as part of a
  // command line.
  EXPECT_EQ(call("window.ravlin.open('https://example.org/a b?c=\"d\"&e=$f')"),
            json({{"resolved", true}, {"value", nullptr}}));
  // The s suffix keeps the whole literal; as a plain C string it would end at the first NUL.
  EXPECT_EQ(read_calls(xdg_open), "https://example.org/a b?c=\"d\"&e=$f\0\n"s);
}

TEST_F(FeaturesTest, OpensWithANamedOpenerFromTheKnownList) {
  StandIn gio("gio", recording_opener());
  EXPECT_EQ(call("window.ravlin.open('mailto:me@example.org', 'gio')")["resolved"], true);
  // gio needs its own "open" word before the target, whereas xdg-open takes the target alone.
  EXPECT_EQ(read_calls(gio), "open\0mailto:me@example.org\0\n"s);
}

TEST_F(FeaturesTest, RefusedLinksStartNothing) {
  StandIn xdg_open("xdg-open", recording_opener());
  // The refusal quotes the pattern itself, so a change of the pattern changes this text too.
  const std::string pattern_refusal =
      "failed to open: Scoped command argument at position 0 was found, but failed regex validation "
      "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
  const struct {
    const char* call;
    std::string refusal;
  } cases[] = {
      {"window.ravlin.open('file:///etc/passwd')", pattern_refusal},
      {"window.ravlin.open('javascript:alert(1)')", pattern_refusal},
      {"window.ravlin.open('https:///x')", pattern_refusal},
      {"window.ravlin.open('https://example.org', 'sh')", "failed to open: sh is not a known opener"},
      {"window.ravlin.open('https://example.org', '/usr/bin/xdg-open')",
       "failed to open: /usr/bin/xdg-open is not a known opener"},
      {"window.ravlin.feature('open', { target: 5 })",
       "failed to open: expected a target text and, optionally, an opener name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call), json({{"resolved", false}, {"value", c.refusal}})) << c.call;
  }
  // Covers all the cases at once: a single start of xdg-open by any of them would have left a line
  // here.
  EXPECT_EQ(read_calls(xdg_open), "");
}

TEST_F(FeaturesTest, AFailingOpenerRejects) {
  StandIn xdg_open("xdg-open", recording_opener());
  // The recording script reads this file and exits with its number, and the rejection must name
  // both the opener and that status.
  std::ofstream(xdg_open.dir() / "status") << "4";
  EXPECT_EQ(call("window.ravlin.open('https://example.org/x')"),
            json({{"resolved", false}, {"value", "failed to open: xdg-open ended with exit status 4"}}));
}

TEST_F(FeaturesTest, TheWindowAnswersWhileAnOpenerRuns) {
  // Two seconds keep the opener running while the checks below are made; a much shorter sleep
  // could let it finish first.
  StandIn xdg_open("xdg-open", "sleep 2");
  // The call is not awaited: its outcome is left in window.opened, which stays undefined until the
  // opener has exited.
  evaluate("window.opened = undefined; window.ravlin.open('https://example.org/x').then(v => { window.opened = 'yes'; }); true");
  // A command goes on the command thread meanwhile, and the page keeps answering.
  EXPECT_EQ(invoke("no such command")["resolved"], false);
  // Still undefined after the command was answered, so the answer did not wait for the opener.
  EXPECT_EQ(evaluate("window.opened === undefined"), true);
  // The open must also resolve in the end, not merely stay out of the way.
  ASSERT_TRUE(run_until([&] { return evaluate("window.opened") == "yes"; }));
}

TEST_F(FeaturesTest, ApplicationInformationAndNotificationPermission) {
  // The shell version is compared with the constant and so follows it, while the name, version and
  // window size are written out and must be changed here along with the program.
  const struct {
    const char* call;
    json value;
  } cases[] = {
      {"window.ravlin.app.getName()", "Snapshot Sweeper"},
      {"window.ravlin.app.getVersion()", "0.1.2"},
      {"window.ravlin.app.getShellVersion()", shell::kShellVersion},
      {"window.ravlin.notification.isPermissionGranted()", false},
      {"window.ravlin.notification.requestPermission()", "denied"},
      {"window.ravlin.window.title()", ""},
      {"window.ravlin.window.isResizable()", false},
      {"window.ravlin.window.isDecorated()", true},
      {"window.ravlin.window.innerSize()", {{"width", 700}, {"height", 500}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call), json({{"resolved", true}, {"value", c.value}})) << c.call;
  }
}

TEST_F(FeaturesTest, EventsReachTheListenersOfThePage) {
  // Only the first of the three events counts: 'other' has no listener, and the second 'ping'
  // comes after stop() has removed the one there was. So the list is [1].
  const json heard = call_async(
      "const heard = [];\n"
      "const stop = await window.ravlin.event.listen('ping', e => heard.push(e.payload));\n"
      "await window.ravlin.event.emit('ping', 1);\n"
      "await window.ravlin.event.emit('other', 2);\n"
      "stop();\n"
      "await window.ravlin.event.emit('ping', 3);\n"
      "return heard;");
  EXPECT_EQ(heard, json({1}));
}

// WebKit opens a file dropped on the window in place of the page; the page
// must stay and hear of the file instead.
TEST_F(FeaturesTest, ADroppedFileIsReportedAndThePageStays) {
  // The kept mark lives in the page's global object and would be gone if another document had
  // replaced the page.
  evaluate("window.kept = true; window.drops = []; "
           "window.ravlin.event.listen('file-drop', e => window.drops.push(e.payload)); true");
  // Loading the file's address starts the same kind of navigation as a drop, without needing a
  // real drag.
  webkit_web_view_load_uri(shell().web_view(), "file:///tmp/dropped%20file.txt");
  ASSERT_TRUE(run_until([&] { return evaluate("window.drops.length") == 1; }));
  // The payload has a plain path: the file scheme is gone and %20 is decoded to a space.
  EXPECT_EQ(evaluate("window.drops[0]"), json({{"paths", {"/tmp/dropped file.txt"}}}));
  EXPECT_EQ(evaluate("window.kept"), true);
  EXPECT_STREQ(webkit_web_view_get_uri(shell().web_view()), "ravlin://app/index.html");
}

TEST_F(FeaturesTest, FeaturesThatAreOffOrNotPartOfTheProgramAreRefused) {
  // A known feature is refused with the reason for its group, while an unknown name such as
  // no.such.thing gets the bare text without a reason.
  const struct {
    const char* call;
    const char* refusal;
  } cases[] = {
      {"window.ravlin.window.setTitle('x')", "feature window.setTitle is not enabled: changing the window is not enabled"},
      {"window.ravlin.window.setSize({ width: 10, height: 10 })",
       "feature window.setSize is not enabled: changing the window is not enabled"},
      {"window.ravlin.window.close()", "feature window.close is not enabled: changing the window is not enabled"},
      {"window.ravlin.window.hide()", "feature window.hide is not enabled: changing the window is not enabled"},
      {"window.ravlin.app.hide()", "feature app.hide is not enabled: showing and hiding the application is not enabled"},
      {"window.ravlin.notification.sendNotification({ title: 'x' })",
       "feature notification.show is not enabled: showing notifications is not enabled"},
      {"window.ravlin.feature('shell.execute', { program: 'sh' })",
       "feature shell.execute is not enabled: running programs is not enabled"},
      {"window.ravlin.feature('fs.readTextFile', { path: '/etc/passwd' })",
       "feature fs.readTextFile is not enabled: the file system is not part of this program"},
      {"window.ravlin.feature('http.fetch', {})",
       "feature http.fetch is not enabled: the HTTP client is not part of this program"},
      {"window.ravlin.feature('dialog.open', {})", "feature dialog.open is not enabled: dialogs are not part of this program"},
      {"window.ravlin.feature('clipboard.readText', {})",
       "feature clipboard.readText is not enabled: the clipboard is not part of this program"},
      {"window.ravlin.feature('process.exit', {})",
       "feature process.exit is not enabled: process exit and restart are not part of this program"},
      {"window.ravlin.feature('no.such.thing')", "feature no.such.thing is not enabled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call), json({{"resolved", false}, {"value", c.refusal}})) << c.call;
  }
  // The window is as it was.
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell().window())));
  // The title is still empty although setTitle('x') was called, so the refusal came without the
  // change being made.
  EXPECT_STREQ(gtk_window_get_title(shell().window()), "");
}

// Reads the settings from the live web view, so it checks what the window really runs with.
TEST_F(FeaturesTest, DeveloperToolsAndPageClipboardAccessAreOff) {
  WebKitSettings* settings = webkit_web_view_get_settings(shell().web_view());
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  EXPECT_FALSE(webkit_settings_get_javascript_can_access_clipboard(settings));
  // No prototype freezing: the page may still extend its own objects.
  EXPECT_EQ(evaluate("Object.isFrozen(Object.prototype)"), false);
}

}  // namespace
}  // namespace ravlin::test
