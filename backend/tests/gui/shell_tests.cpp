// The real window, web view and bridge, in this process.

#include <fstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app_context.hpp"
#include "shell/bridge.hpp"
#include "commands.hpp"
#include "embedded.hpp"
#include "shell_fixture.hpp"
#include "x11_window.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up later
// as a digest that differs from the served one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Answers "echo" with its arguments and counts the echo requests that reach it.
struct EchoHandler {
  // Shared, because the handler outlives the call that made it and may be copied: each copy adds
  // to the same count that the test reads through `echo.calls`.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  CommandHandler handler() {
    return [calls = calls](const std::string& name, const json& args) -> Dispatch {
      // Other names go to the real handler, so a test can mix "echo" with real commands, as the
      // ordering test at the end does.
      if (name != "echo") return handle_command(name, args);
      // Counted when the request is dispatched, before the returned job runs. A request that the
      // shell turns down earlier leaves the count as it was.
      ++*calls;
      // The job may run after this call has returned, so it holds its own copy of `args`, which is
      // only a reference here. Without a "value" the answer is null.
      return CommandJob([args] { return Answer::resolve(args.value("value", json())); });
    };
  }
};

class ShellTest : public ShellFixture {};

TEST_F(ShellTest, WindowHasItsFixedSizeEmptyTitleAndGiftIcon) {
  open(handle_command);
  wait_until_loaded();
  GtkWindow* window = shell().window();
  // The position and the window manager's hints read below mean something only once the window is
  // on the screen, so a window that is never mapped ends the test here.
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

  EXPECT_STREQ(gtk_window_get_title(window), "");
  EXPECT_FALSE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(window)), "main");

  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 700);
  EXPECT_EQ(height, 500);
  // The page's viewport equals the window's size, so no bar or other widget takes room from the
  // web view.
  EXPECT_EQ(evaluate("[window.innerWidth, window.innerHeight]"), json({700, 500}));

  // Centred on the screen.
  GdkRectangle monitor;
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &monitor);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  // The division is in whole pixels: on a 1920 × 1080 monitor at the origin, x is (1920 - 700) / 2
  // = 610 and y is (1080 - 500) / 2 = 290. The monitor's own offset is added for screens that do
  // not start at 0.
  EXPECT_EQ(x, monitor.x + (monitor.width - 700) / 2);
  EXPECT_EQ(y, monitor.y + (monitor.height - 500) / 2);

  // The window manager is told that the only size is 700 × 500.
  const SizeHints hints = wm_size_hints(window);
  // A hint that was never set has no size worth comparing, so both must be present first. Equal
  // minimum and maximum are what make the size fixed.
  ASSERT_TRUE(hints.has_min && hints.has_max);
  EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(700, 500));
  EXPECT_EQ(std::make_pair(hints.max_width, hints.max_height), std::make_pair(700, 500));

  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  // These three checks guard the loop below: 32 pixels of four bytes each (red, green, blue,
  // alpha) make the 128 bytes it compares per row.
  ASSERT_EQ(gdk_pixbuf_get_width(icon), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(icon), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const auto expected = embedded_window_icon();
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  // Compared row by row because a pixbuf may pad its rows: the embedded icon is packed, so row 3
  // starts at byte 384 there, but at 3 × rowstride in the pixbuf.
  for (int row = 0; row < 32; ++row) {
    ASSERT_TRUE(std::equal(expected.begin() + row * 128, expected.begin() + row * 128 + 128,
                           pixels + row * gdk_pixbuf_get_rowstride(icon)))
        << "row " << row;
  }
}

TEST_F(ShellTest, ServesEveryPageFileWithItsMediaTypeAndExactBytes) {
  open(handle_command);
  wait_until_loaded();
  const struct {
    const char* key;
    const char* type;
  } files[] = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/assets/donation.jpg", "image/jpeg"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.key);
    // The page hashes the bytes it received and returns only the hex digest, so binary content
    // such as the JPEG is compared exactly without passing through JSON text. The path is
    // relative, so it resolves against the page's own origin.
    const json got = call_async(
        "const response = await fetch(JSON.parse(input));\n"
        "const bytes = new Uint8Array(await response.arrayBuffer());\n"
        "const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));\n"
        "return { status: response.status, type: response.headers.get('content-type'),\n"
        "         csp: response.headers.get('content-security-policy'),\n"
        "         sha256: Array.from(digest, b => b.toString(16).padStart(2, '0')).join('') };",
        file.key);
    // `file.key + 1` drops the leading slash: "/main.js" becomes "main.js". With the slash the
    // path would be absolute, and joining it would discard RAVLIN_PAGE_DIR.
    const std::string bytes = read_file(fs::path(RAVLIN_PAGE_DIR) / (file.key + 1));
    GUniquePtr<char> sha256(g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                                        reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], file.type);
    // `headers.get` gives null for a header that is absent, so this holds only when no such policy
    // is sent at all.
    EXPECT_EQ(got["csp"], nullptr);
    EXPECT_EQ(got["sha256"], sha256.get());
  }
  // The document's own module script ran.
  EXPECT_EQ(evaluate("typeof window.ravlin.invoke"), "function");
}

TEST_F(ShellTest, InvokeRoundTripsEveryValueUnchanged) {
  EchoHandler echo;
  open(echo.handler());
  wait_until_loaded();
  // Each value stresses a different part of the way there and back: quotes and backslashes, a
  // closing script tag, the line separators U+2028 and U+2029, control characters, an empty object
  // key. The last is 10,485,760 letters followed by a two-byte character, for size.
  const json values[] = {
      nullptr,
      true,
      0,
      -3,
      1.5,
      "",
      "quotes \" ' ` and backslashes \\ \\\\",
      "</script><script>alert(1)</script>",
      "line\u2028separator\u2029paragraph",
      "控制 ü 😀 \u0001 \x7f",
      json::array({1, "two", json::object({{"three", json::array()}})}),
      json::object({{"nested", json::object({{"k", "v"}})}, {"", 1}}),
      std::string(10 * 1024 * 1024, 'x') + "\u00e9",
  };
  for (const json& value : values) {
    // Cut to 60 bytes so that a failure on the last value does not print ten megabytes.
    const std::string shown = value.dump().substr(0, 60);
    SCOPED_TRACE(shown);
    const json got = invoke("echo", {{"value", value}});
    EXPECT_EQ(got["resolved"], true);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values in full on a failure.
    EXPECT_TRUE(got["value"] == value);
  }
}

TEST_F(ShellTest, AResultThatLooksLikeScriptArrivesAsTextAndRunsNothing) {
  EchoHandler echo;
  open(echo.handler());
  wait_until_loaded();
  // The first text is a complete expression that would run if it were evaluated as it stands; the
  // second first closes a string literal and a call, so it would run if it were pasted between
  // quotes.
  const std::string script = "(()=>{document.body.innerHTML='gotcha'})()";
  const std::string breakout = "\"); document.body.innerHTML='gotcha'; (\"";
  for (const std::string& text : {script, breakout}) {
    const json got = invoke("echo", {{"value", text}});
    EXPECT_EQ(got["value"], text);
  }
  // Either text, had it run, would have replaced the whole body with this one word, so one look
  // after both answers is enough.
  EXPECT_NE(evaluate("document.body.innerHTML"), "gotcha");
}

TEST_F(ShellTest, CommandsAndRejectionsThroughTheRealBridge) {
  // Set up before the window opens, so that the command finds this answer first on PATH and the
  // result does not depend on the system that runs the tests.
  StandIn lsb_release("lsb_release", "echo 'Description:\tDeepin 23'");
  open(handle_command);
  wait_until_loaded();
  EXPECT_EQ(invoke("sysytem_available"), json({{"resolved", true}, {"value", true}}));
  // Arguments that a command does not use are ignored, not rejected.
  EXPECT_EQ(invoke("sysytem_available", {{"ignored", 1}}), json({{"resolved", true}, {"value", true}}));
  // The name is matched letter for letter: the command is known as "sysytem_available", and this
  // other spelling is an unknown command. Changing the spelling on one side only would break the
  // page.
  EXPECT_EQ(invoke("system_available"),
            json({{"resolved", false}, {"value", "command system_available not found"}}));
  // An empty name is still reported as a name, which leaves two spaces in the message.
  EXPECT_EQ(invoke(""), json({{"resolved", false}, {"value", "command  not found"}}));
  EXPECT_EQ(invoke("备份 \"x\""), json({{"resolved", false}, {"value", "command 备份 \"x\" not found"}}));
  const json listing = invoke("list_ravlin_restorations");
  EXPECT_EQ(listing["resolved"], true);
  ASSERT_TRUE(listing["value"].is_array());
  // The first entry is the string "true" or "false", not a boolean. Which one it is depends on the
  // machine, so both are accepted.
  EXPECT_TRUE(listing["value"][0] == "true" || listing["value"][0] == "false");
}

TEST_F(ShellTest, MalformedMessagesAreRejectedWhenTheyCarryAnId) {
  EchoHandler echo;
  open(echo.handler());
  wait_until_loaded();
  // Each raw message goes out on the channel, from the bridge's own world,
  // with id 1, just before the page's next request; on a page of the origin
  // that makes no request of its own, that request waits under the same id, so
  // it settles with the raw message's answer.
  const struct {
    // A script expression, not JSON: it is pasted unquoted into the listener below, which is how
    // one case can build its million brackets with `repeat`.
    const char* message;
    json expected;
  } cases[] = {
      {"{ id: 1, request: 'not json', frames: 0 }",
       {{"resolved", false}, {"value", "invalid request: expected a command name and its arguments"}}},
      {"{ id: 1, request: '{\"args\": {}}', frames: 0 }",
       {{"resolved", false}, {"value", "invalid request: expected a command name and its arguments"}}},
      {"{ id: 1, request: '{\"cmd\": 5}', frames: 0 }",
       {{"resolved", false}, {"value", "invalid request: expected a command name and its arguments"}}},
      {"{ id: 1, request: '{\"cmd\": \"echo\", \"args\": [1]}', frames: 0 }",
       {{"resolved", false}, {"value", "invalid request: the arguments must be an object"}}},
      // Nested a million deep: read and released without overrunning the stack.
      {"{ id: 1, frames: 0, request: '{\"cmd\": \"echo\", \"args\": ' + '['.repeat(1e6) + ']'.repeat(1e6) + '}' }",
       {{"resolved", false}, {"value", "invalid request: the arguments must be an object"}}},
      {"{ id: 1, frames: 0 }",
       {{"resolved", false}, {"value", "invalid request: expected a command name and its arguments"}}},
      // A message that does not say the page holds no frames is turned down.
      {"{ id: 1, request: '{\"cmd\": \"echo\", \"args\": {}}' }",
       {{"resolved", false},
        {"value", "window \"main\" refused a bridge request from the page ravlin://app/styles.css: it was made "
                  "while the page holds frames"}}},
      // Without an id nothing can be answered; the next request is served as usual.
      {"'just text'", {{"resolved", true}, {"value", "fine"}}},
      {"{ request: '{}', frames: 0 }", {{"resolved", true}, {"value", "fine"}}},
      {"{ id: -1, request: '{}', frames: 0 }", {{"resolved", true}, {"value", "fine"}}},
      {"{ id: 1.5, request: '{}', frames: 0 }", {{"resolved", true}, {"value", "fine"}}},
      {"[1, 2]", {{"resolved", true}, {"value", "fine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh page for each case starts the request ids at 1 again and drops the listener of the
    // case before.
    webkit_web_view_load_uri(shell().web_view(), "ravlin://app/styles.css");
    wait_until_loaded();
    // Capturing on the window runs this listener before any on the document, so the raw message
    // leaves ahead of the page's request. `once` keeps it to a single message, and the closing
    // `true` gives `evaluate` a plain value to return.
    evaluate(std::string("window.addEventListener('ravlin-request', () => "
                         "window.webkit.messageHandlers.ravlin.postMessage(") +
                 c.message + "), { capture: true, once: true }); true",
             shell::kBridgeWorld);
    // The rejection is caught in the page and turned into data, so both outcomes can be compared
    // with `expected` in the same way.
    const json got = call_async(
        "try { return { resolved: true, value: await window.ravlin.invoke('echo', { value: 'fine' }) }; }\n"
        "catch (error) { return { resolved: false, value: error }; }");
    EXPECT_EQ(got, c.expected);
  }
  // The page's own requests, and none of the raw messages.
  EXPECT_EQ(*echo.calls, 12);
}

TEST_F(ShellTest, APageOfAnotherOriginReachesNoCommand) {
  EchoHandler echo;
  open(echo.handler());
  wait_until_loaded();
  // The base address gives the page a foreign origin while its content comes from the string, so
  // nothing is fetched from the network.
  webkit_web_view_load_html(shell().web_view(), "<p>elsewhere</p>", "http://example.invalid/page");
  wait_until_loaded();

  EXPECT_EQ(evaluate("[typeof window.ravlin, typeof window.webkit?.messageHandlers?.ravlin]"),
            json({"undefined", "undefined"}));
  // Even a message on the channel itself, which only the shell's own world
  // holds, is refused for the page's address.
  evaluate("document.addEventListener('ravlin-answer', (event) => { window.answer = JSON.parse(event.detail); }); true");
  // Sent only after the page listens for the answer, which would otherwise be missed. The two
  // script worlds share the document, so the event reaches a listener in the page's world although
  // the message came from the bridge's.
  evaluate("window.webkit.messageHandlers.ravlin.postMessage({ id: 7, frames: 0, "
           "request: JSON.stringify({ cmd: 'echo', args: {} }) }); true",
           shell::kBridgeWorld);
  ASSERT_TRUE(run_until([&] { return evaluate("window.answer !== undefined") == true; })) << "no answer came";
  const json answer = evaluate("window.answer");
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["resolved"], false);
  // The answer is JSON within JSON: the page has parsed the event's detail, and its "text" is
  // again JSON text, parsed here.
  EXPECT_EQ(json::parse(answer["text"].get<std::string>()),
            "window \"main\" refused a bridge request from the page http://example.invalid/page: only pages of the "
            "application origin may use it");
  EXPECT_EQ(*echo.calls, 0);
}

// What a frame of the page tries, whatever its origin: the message channel of
// its own window and of the page, the page's bridge object, and a request
// event on the page's document. It reports to the page with postMessage.
constexpr const char kFrameAttempts[] = R"js(
(async () => {
  const name = window.name;
  const request = JSON.stringify({ cmd: "remove_backup", args: { name: "deepin/snapshot/victim" } });
  const message = { id: 1, request, frames: 0 };
  const attempts = {};
  const attempt = async (label, how) => {
    try {
      attempts[label] = { reached: true, value: await how() ?? null };
    } catch (error) {
      attempts[label] = { reached: false, value: typeof error === "string" ? error : error.name };
    }
  };
  await attempt("own channel", () => window.webkit.messageHandlers.ravlin.postMessage(message));
  await attempt("page's channel", () => parent.webkit.messageHandlers.ravlin.postMessage(message));
  await attempt("own bridge", () => window.ravlin.invoke("remove_backup", { name: "deepin/snapshot/victim" }));
  await attempt("page's bridge", () => parent.ravlin.invoke("remove_backup", { name: "deepin/snapshot/victim" }));
  await attempt("page's document", () => parent.document.dispatchEvent(
      new CustomEvent("ravlin-request", { detail: JSON.stringify({ id: 99, request }) })));
  parent.postMessage({ name, attempts }, "*");
})();
)js";

TEST_F(ShellTest, NoFrameOfAnyOriginReachesTheCommandHandler) {
  // Leaves a line in a file beside itself whenever it runs, so the mere existence of that file
  // shows that a privileged command was started.
  StandIn pkexec("pkexec", "echo ran >> \"$(dirname \"$0\")/runs\"");
  const fs::path runs = pkexec.dir() / "runs";
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Counts each command by whatever name, unlike EchoHandler, since here nothing at all may arrive
  // from a frame.
  open([calls](const std::string& name, const json& args) {
    ++*calls;
    return handle_command(name, args);
  });
  webkit_web_view_load_uri(shell().web_view(), "ravlin://app/styles.css");
  wait_until_loaded();

  const std::string script = std::string("<script>") + kFrameAttempts + "</script>";
  // The page listens before it adds the frames, so no report is lost. The data: frame and the
  // sandboxed one, which lacks "allow-same-origin", get opaque origins; the plain `srcdoc` frame
  // shares the page's origin.
  call_async(R"js(
    const script = JSON.parse(input);
    window.reports = {};
    window.addEventListener("message", (event) => { window.reports[event.data.name] = event.data.attempts; });
    const frame = (name, set) => {
      const element = document.createElement("iframe");
      element.name = name;
      set(element);
      document.body.appendChild(element);
    };
    frame("data", (f) => { f.src = "data:text/html," + encodeURIComponent(script); });
    frame("sandboxed", (f) => { f.sandbox = "allow-scripts"; f.srcdoc = script; });
    frame("same-origin", (f) => { f.srcdoc = script; });
    return true;
  )js",
             script);
  // Reports are kept by frame name and each is sent after that frame's last attempt, so three keys
  // mean that all attempts have been made.
  ASSERT_TRUE(run_until([&] { return evaluate("Object.keys(window.reports).length") == 3; }))
      << "not every frame reported: " << evaluate("window.reports");
  const json reports = evaluate("window.reports");

  // The error tells where an attempt stopped: TypeError when the object is not there,
  // SecurityError when the browser bars access to a window of another origin, and the shell's own
  // message when the request got as far as the bridge.
  const json absent = {{"reached", false}, {"value", "TypeError"}};
  const json cross_origin = {{"reached", false}, {"value", "SecurityError"}};
  const json refused = {
      {"reached", false},
      {"value", "window \"main\" refused a bridge request from the page ravlin://app/styles.css: it was made while "
                "the page holds frames"}};
  for (const char* name : {"data", "sandboxed"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reports[name]["own channel"], absent);
    EXPECT_EQ(reports[name]["page's channel"], cross_origin);
    EXPECT_EQ(reports[name]["own bridge"], absent);
    EXPECT_EQ(reports[name]["page's bridge"], cross_origin);
    EXPECT_EQ(reports[name]["page's document"], cross_origin);
  }
  // Sharing the origin, this frame can reach the page's bridge object, so there the shell itself
  // must refuse. Its event on the page's document is dispatched without an error, so that attempt
  // is judged by the handler's count below.
  EXPECT_EQ(reports["same-origin"]["own channel"], absent);
  EXPECT_EQ(reports["same-origin"]["page's channel"], absent);
  EXPECT_EQ(reports["same-origin"]["own bridge"], absent);
  EXPECT_EQ(reports["same-origin"]["page's bridge"], refused);

  // The page's own requests wait until its frames are gone; by the time one is
  // answered, everything the frames sent before it has been handled.
  EXPECT_EQ(invoke("no such command"), json({{"resolved", false}, {"value", refused["value"]}}));
  // With the frames gone the same command gets the handler's own answer, which shows that the
  // frames alone were the reason for the refusal.
  evaluate("document.querySelectorAll('iframe').forEach((f) => f.remove()); true");
  EXPECT_EQ(invoke("no such command"), json({{"resolved", false}, {"value", "command no such command not found"}}));
  EXPECT_EQ(*calls, 1) << "only the page's last request reached the command handler";
  EXPECT_FALSE(fs::exists(runs)) << "pkexec ran";
}

TEST_F(ShellTest, TheWindowKeepsRunningWhileACommandWaits) {
  StandIn lsb_release("lsb_release", "sleep 2; echo 'Deepin 23'");
  open(handle_command);
  wait_until_loaded();

  int ticks = 0;
  // The callback writes to a local variable through a plain pointer, so the timer has to be
  // removed before `ticks` goes out of scope.
  guint timer = g_timeout_add(
      20, [](gpointer count) -> gboolean { return ++*static_cast<int*>(count), G_SOURCE_CONTINUE; }, &ticks);
  // The promise is not awaited: the script ends with `true` and returns at once, while the result
  // lands in `window.slow` later.
  evaluate("window.slow = undefined; window.ravlin.invoke('sysytem_available').then(v => { window.slow = v; }); true");
  // While the command waits, the page still answers and the loop keeps ticking.
  EXPECT_EQ(evaluate("window.slow === undefined && 1 + 1"), 2);
  EXPECT_EQ(invoke("no such command")["resolved"], false);
  ASSERT_TRUE(run_until([&] { return evaluate("window.slow") == true; }));
  g_source_remove(timer);
  // Two seconds at one tick per 20 ms allow about 100 ticks. Asking for more than 20 leaves room
  // for a slow machine but still fails if the loop stood still during the wait.
  EXPECT_GT(ticks, 20);
}

TEST_F(ShellTest, CommandsRunOneAtATimeInArrivalOrder) {
  // The delay gives the echo ample time to overtake: if the two ran side by side, "fast" would
  // come first.
  StandIn lsb_release("lsb_release", "sleep 0.3; echo 'Deepin 23'");
  EchoHandler echo;
  open(echo.handler());
  wait_until_loaded();
  // Both requests are sent before either is awaited, the slow one first, and `seen` records the
  // order in which they settle.
  const json order = call_async(
      "const seen = [];\n"
      "await Promise.all([\n"
      "  window.ravlin.invoke('sysytem_available').then(() => seen.push('slow')),\n"
      "  window.ravlin.invoke('echo', { value: 1 }).then(() => seen.push('fast')),\n"
      "]);\n"
      "return seen;");
  EXPECT_EQ(order, json({"slow", "fast"}));
}

}  // namespace
}  // namespace ravlin::test
