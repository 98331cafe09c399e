// The page in the real web view, against a stand-in backend whose answers each
// test chooses, and which can hold an answer back while the test looks at the
// page. Clicks are made by the page's own click() and dispatchEvent().

#include <cairo.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app_context.hpp"
#include "page_language.hpp"
#include "shell_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

const char* const kCleanSystem = "没有查到备份文件，您的系统非常清洁！！";
const char* const kNotDeleted = "删除未完成，该备份仍然保留";

// Keeps a command on the command thread until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Events that a command's job tells the page ahead of its answer: [event, payload] each.
using Told = std::vector<std::pair<std::string, json>>;

// Answers the page's commands as the test has set them and records every
// request. "barrier" answers at once and goes unrecorded: its answer reaches
// the page after every answer to the requests made before it.
class Backend {
 public:
  void answer(const std::string& command, Answer answer, Told told = {}) {
    state_->replies[command] = {std::move(answer), nullptr, std::move(told)};
  }

  // Runs `command` beside the queue of the others, as the program runs
  // "disk_space": its answer may come after theirs.
  void run_beside(const std::string& command) { state_->beside.insert(command); }

  std::shared_ptr<Gate> hold(const std::string& command, Answer answer, Told told = {}) {
    auto gate = std::make_shared<Gate>();
    state_->replies[command] = {std::move(answer), gate, std::move(told)};
    state_->gates.push_back(gate);
    return gate;
  }

  // Whether the answer to `command` is held back until the test opens its gate.
  bool held(const std::string& command) const {
    const auto reply = state_->replies.find(command);
    return reply != state_->replies.end() && reply->second.gate && !reply->second.gate->is_open();
  }

  void open_all_gates() {
    for (auto& gate : state_->gates) gate->open();
  }

  std::vector<json> requests(const std::string& command) const {
    std::vector<json> args;
    for (const auto& [name, arguments] : state_->requests) {
      if (name == command) args.push_back(arguments);
    }
    return args;
  }

  CommandHandler handler() {
    return [state = state_](const std::string& name, const json& args) -> Dispatch {
      if (name == "barrier") return CommandJob([] { return Answer::resolve(nullptr); });
      state->requests.emplace_back(name, args);
      const auto reply = state->replies.find(name);
      if (reply == state->replies.end()) return Answer::reject("command " + name + " not found");
      const Reply& chosen = reply->second;
      auto work = [answer = chosen.answer, gate = chosen.gate, told = chosen.told](const EventSink& events) {
        if (gate) gate->wait();
        for (const auto& [event, payload] : told) events(event, payload);
        return answer;
      };
      if (state->beside.contains(name)) return CommandJob(std::move(work), CommandJob::BesideQueue{});
      return CommandJob(std::move(work), false);
    };
  }

 private:
  struct Reply {
    Answer answer;
    std::shared_ptr<Gate> gate;
    Told told;
  };
  // Touched only on the main thread: the handler runs there, the jobs copy what they need.
  struct State {
    std::map<std::string, Reply> replies;
    std::vector<std::pair<std::string, json>> requests;
    std::vector<std::shared_ptr<Gate>> gates;
    std::set<std::string> beside;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

json listing(const std::vector<std::string>& names) {
  json result = json::array({"true"});
  for (const auto& name : names) result.push_back(name);
  return result;
}

fs::path artifact_dir() {
#ifdef RAVLIN_ARTIFACT_DIR
  return RAVLIN_ARTIFACT_DIR;
#else
  // This file lies in backend/tests/gui/ of the repository.
  return (fs::path(__FILE__).parent_path() / "../../../artifacts").lexically_normal();
#endif
}

class PageTest : public ShellFixture {
 protected:
  void SetUp() override {
    // Dates show in local time: the web process takes the zone from here.
    setenv("TZ", "UTC", 1);
    ShellFixture::SetUp();
  }

  void TearDown() override {
    if (hearing_ != 0) g_signal_remove_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), hearing_);
    // A held command would otherwise keep the command thread past the test.
    backend.open_all_gates();
    ShellFixture::TearDown();
  }

  // Opens the window on the program's page and waits for its availability
  // request. Deletions complete unless a test says otherwise.
  void start(Answer availability = Answer::resolve(true)) { start(std::move(availability), app_context()); }
  // The same on another configuration, which the window keeps for its life.
  void start(Answer availability, const shell::AppContext& context) {
    context_ = context;
    backend.answer("sysytem_available", std::move(availability));
    backend.answer("remove_backups", Answer::resolve(nullptr));
    backend.answer("unfinished_removal", Answer::resolve(nullptr));
    // The service answers and stands on no backup, unless a case says otherwise.
    backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
    // polkit keeps no authorization: nothing is measured until the button asks.
    backend.answer("measure_space", Answer::resolve({{"measured", false}}));
    open(backend.handler(), *context_);
    wait_until_loaded();
    wait_for_requests("sysytem_available", 1);
  }

  // Loads the page afresh in the same window, for the next case of a table.
  void reload(Answer availability) {
    const std::size_t asked = backend.requests("sysytem_available").size();
    backend.answer("sysytem_available", std::move(availability));
    webkit_web_view_load_uri(shell().web_view(), shell::Shell::address_of("index.html").c_str());
    wait_until_loaded();
    wait_for_requests("sysytem_available", asked + 1);
  }

  void wait_for_requests(const std::string& command, std::size_t count) {
    ASSERT_TRUE(run_until([&] { return backend.requests(command).size() >= count; }))
        << "the page did not send " << command;
  }

  // Returns once the page has handled every answer to its requests so far.
  void settle() { ASSERT_EQ(invoke("barrier")["resolved"], true); }

  void click_start() { evaluate("document.getElementById('authorize-btn').click()"); }
  void click_confirm() { evaluate("document.getElementById('confirmation').click()"); }
  void click_finish() { evaluate("document.getElementById('finish-cleanup').click()"); }
  void click_dismiss() { evaluate("document.getElementById('dismiss-cleanup').click()"); }
  // A script's expression for the item of this name: the start of its words,
  // before any mark or details.
  static std::string item_named(const std::string& name) {
    return "Array.from(document.getElementById('backups-list').children)"
           ".find(li => (li.querySelector('.backup-text')?.firstChild?.data ?? '') === " +
           js_string(name) + ")";
  }

  // Clicks the item of this name: the start of its text, before any details.
  void click_item(const std::string& name) { evaluate(item_named(name) + ".click()"); }
  // The same with Shift ("shift") or Ctrl ("ctrl") held.
  void click_item_holding(const std::string& name, const std::string& held) {
    evaluate(item_named(name) + ".dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, "
             "shiftKey: " + (held == "shift" ? "true" : "false") + ", ctrlKey: " + (held == "ctrl" ? "true" : "false") +
             " })); true");
  }
  // Selects these backups: the first by a click, the others added with Ctrl.
  void pick_all(const std::vector<std::string>& names) {
    click_item(names.at(0));
    for (std::size_t i = 1; i < names.size(); ++i) click_item_holding(names[i], "ctrl");
  }

  // Presses the start button with the given names listed and waits for the
  // list screen, and for the service's answer unless the test holds it back.
  void load_list(const std::vector<std::string>& names) {
    backend.answer("list_ravlin_restorations", Answer::resolve(listing(names)));
    click_start();
    wait_for("getComputedStyle(document.getElementById('autherized-container')).display === 'flex'");
    if (!backend.held("describe_backups")) settle();
  }

  // Deletes the named item and waits until the page has taken the answer in.
  void delete_item(const std::string& text) {
    const std::size_t asked = backend.requests("remove_backups").size();
    click_item(text);
    click_confirm();
    wait_for_requests("remove_backups", asked + 1);
    settle();
  }

  std::vector<std::string> removed_names() const {
    std::vector<std::string> names;
    for (const json& args : backend.requests("remove_backups")) {
      for (const json& name : args.value("names", json::array({"(no names)"}))) names.push_back(name);
    }
    return names;
  }

  // What the system's backup service told of the listed backups, as the
  // backend answers "describe_backups".
  static json described(bool service, json active, json oldest, json details = json::object()) {
    return {{"service", service}, {"active", active}, {"oldest", oldest}, {"details", details}};
  }

  void wait_until_described() {
    wait_for("document.getElementById('backups-list').getAttribute('aria-busy') === 'false'");
  }

  // Each item as [its name (the start of its text), its mark, its details].
  json item_parts() {
    return evaluate(R"js((() => {
      const seen = )js" + std::string(kSeenText) + R"js(;
      return Array.from(document.getElementById('backups-list').children, (li) => [
        li.querySelector('.backup-text')?.firstChild?.textContent ?? '',
        li.querySelector('.backup-mark')?.textContent ?? '',
        seen(li.querySelector('.backup-details'))]);
    })())js");
  }

  void press_enter_on(const std::string& name) {
    evaluate("document.getElementById(" + js_string(name) +
             ").dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))");
  }

  // Makes the window the active one, as the X server's focus event does. The
  // page matches :focus and :focus-visible only in an active window, and on
  // the display that the tests share another test's new window may take the
  // focus at any time: a check of the focus ring makes it active again first.
  void activate_window() {
    GtkWidget* window = GTK_WIDGET(shell().window());
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->focus_change.in = TRUE;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(window))));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  // On the list a, b: a deletion of a that `refusal` refuses, during which
  // unfinished_removal, run beside it as the program runs it, answers `told`;
  // `meanwhile` looks at the page once that answer is in, before the
  // refusal. Returns once the page has taken the refusal in.
  void refused_run_told(const json& told, const std::string& refusal, const std::function<void()>& meanwhile = {}) {
    backend.run_beside("unfinished_removal");
    auto telling = backend.hold("unfinished_removal", Answer::resolve(told));
    auto run = backend.hold("remove_backups", Answer::reject(refusal));
    load_list({"a", "b"});
    wait_for_requests("unfinished_removal", 1);
    click_item("a");
    click_confirm();
    wait_for_requests("remove_backups", 1);
    evaluate("window.answersSeen = 0; "
             "document.addEventListener('ravlin-answer', () => { window.answersSeen += 1; }); true");
    telling->open();
    ASSERT_TRUE(run_until([&] { return evaluate("window.answersSeen") == 1; }))
        << "the page never got the answer of unfinished_removal";
    if (meanwhile) meanwhile();
    run->open();
    settle();
  }

  // The backend's event of a run's step, as remove_backups and finish_removal emit it.
  void emit_step(const json& names, int step, const char* phase, std::optional<bool> succeeded = std::nullopt) {
    json payload = {{"names", names}, {"step", step}, {"phase", phase}};
    if (succeeded) payload["succeeded"] = *succeeded;
    evaluate("window.ravlin.event.emit('removal-step', " + payload.dump() + "); true");
  }

  // The same with a payload of the test's own.
  void emit_step_payload(const json& payload) {
    evaluate("window.ravlin.event.emit('removal-step', " + payload.dump() + "); true");
  }

  // What deleting the backups frees, as measure_space answers it once it has
  // measured: the groups, each as [names, disk bytes, /boot bytes].
  static Answer measured(const std::vector<std::tuple<std::vector<std::string>, std::uint64_t, std::uint64_t>>& groups) {
    json each = json::array();
    for (const auto& [names, disk, boot] : groups) each.push_back({{"names", names}, {"disk", disk}, {"boot", boot}});
    return Answer::resolve({{"measured", true}, {"groups", std::move(each)}, {"missing", json::array()}});
  }

  // What earlier runs left undone, as unfinished_removal answers it.
  static json unfinished(const std::vector<std::string>& names, const std::vector<int>& steps) {
    return {{"names", names}, {"steps", steps}};
  }

  // Whether the offer's two buttons, finish and dismiss, show and are
  // enabled, as [shown, enabled]: both alike, or each apart when they differ.
  static json offer_buttons(const json& shown) {
    const json finish = json::array({shown["finish_shown"], shown["finish_enabled"]});
    const json dismiss = json::array({shown["dismiss_shown"], shown["dismiss_enabled"]});
    return finish == dismiss ? finish : json({{"finish", finish}, {"dismiss", dismiss}});
  }

  // What the user can see, in the terms the tests compare.
  json page() {
    return evaluate(R"js((() => {
      const byId = (id) => document.getElementById(id);
      const rendered = (element) => element.getClientRects().length > 0;
      const seen = )js" + std::string(kSeenText) + R"js(;
      return {
        welcome_screen: rendered(byId('unautherized-container')),
        list_screen: rendered(byId('autherized-container')),
        welcome_panel: rendered(byId('welcome-using')),
        start_button: rendered(byId('authorize-btn')),
        unsupported: rendered(byId('unwelcome-using')),
        start_enabled: byId('authorize-btn').getAttribute('aria-disabled') !== 'true',
        welcome_status: byId('welcome-status').textContent,
        confirm_enabled: !byId('confirmation').disabled,
        finish_shown: rendered(byId('finish-cleanup')),
        finish_enabled: !byId('finish-cleanup').disabled,
        dismiss_shown: rendered(byId('dismiss-cleanup')),
        dismiss_enabled: !byId('dismiss-cleanup').disabled,
        dismiss_label: byId('dismiss-cleanup').textContent,
        message: byId('backups_count_msg').textContent,
        offer: rendered(byId('cleanup-offer')) ? byId('cleanup-offer').textContent : null,
        items: Array.from(byId('backups-list').children, seen),
        selected: Array.from(byId('backups-list').children)
                      .filter((li) => li.className === 'list-element-selcted').map(seen),
      };
    })())js");
  }

  // The shell's labels that screen readers speak as they show, oldest first.
  std::vector<GtkLabel*> announcers() {
    std::vector<GtkLabel*> found;
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(shell().window()));
    if (!GTK_IS_CONTAINER(overlay)) return found;
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* child = children; child; child = child->next) {
      if (GTK_IS_LABEL(child->data)) found.push_back(GTK_LABEL(child->data));
    }
    g_list_free(children);
    return found;
  }

  // From now on, `announced` gets each text that the shell says to a screen
  // reader: the text of each label of the notification role as it shows.
  void hear_announcements() {
    const guint shown = g_signal_lookup("show", GTK_TYPE_WIDGET);
    hearing_ = g_signal_add_emission_hook(
        shown, 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
          auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
          if (GTK_IS_LABEL(widget) && atk_object_get_role(gtk_widget_get_accessible(widget)) == ATK_ROLE_NOTIFICATION) {
            static_cast<PageTest*>(self)->announced.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
          }
          return TRUE;
        },
        this, nullptr);
  }

  // Expects `announced` to be `expected` (waiting up to 10 s for as many
  // texts), then clears it. A deletion holds the command queue, so the page
  // is caught up with by a script's round trip: the page's requests to the
  // shell come before its answer.
  void said(const char* state, const std::vector<std::string>& expected) {
    SCOPED_TRACE(state);
    run_until([&] { return announced.size() >= expected.size(); }, std::chrono::seconds(10));
    evaluate("true");
    EXPECT_EQ(announced, expected);
    announced.clear();
  }

  Backend backend;
  std::optional<shell::AppContext> context_;
  std::vector<std::string> announced;
  gulong hearing_ = 0;
};

TEST_F(PageTest, DocumentAsItStandsBeforeTheAvailabilityAnswer) {
  backend.hold("sysytem_available", Answer::resolve(false));
  open(backend.handler());
  wait_until_loaded();
  wait_for_requests("sysytem_available", 1);

  const json outline = evaluate(R"js((() => {
    const outline = (element) => {
      let text = element.localName;
      if (element.id) text += '#' + element.id;
      for (const name of element.classList) text += '.' + name;
      const children = Array.from(element.children, outline);
      return children.length ? `${text}(${children.join(' ')})` : text;
    };
    return [document.doctype.name, outline(document.head), outline(document.body)];
  })())js");
  EXPECT_EQ(outline[0], "html");
  EXPECT_EQ(outline[1], "head(meta link meta title script)");
  EXPECT_EQ(outline[2],
            "body("
            "div#unautherized-container.unauthor-container("
            "div.alert-container(img div#welcome-using(div(li li li li li br br) button#authorize-btn p#welcome-status) "
            "p#unwelcome-using) "
            "div.bottom-bar-container(p)) "
            "div#autherized-container.author-container("
            "div#backups-list.boarder_list_box "
            "p#cleanup-offer "
            "div#interactions.bottom-bar-container("
            "p#backups_count_msg(span#message-status span#message-elapsed) button#measure-space button#finish-cleanup "
            "button#dismiss-cleanup button#confirmation)))");

  const struct {
    const char* selector;
    const char* attribute;
    json value;  // null: the attribute is absent
  } attributes[] = {
      {"html", "lang", "zh-CN"},
      {"html", "style", "margin: 0px;padding: 0px;"},
      {"head > meta:first-child", "charset", "UTF-8"},
      {"head > link", "rel", "stylesheet"},
      {"head > link", "href", "styles.css"},
      {"head > meta:nth-child(3)", "name", "viewport"},
      {"head > meta:nth-child(3)", "content", "width=device-width, initial-scale=1.0"},
      {"head > script", "type", "module"},
      {"head > script", "src", "/main.js"},
      {"head > script", "defer", ""},
      {"body", "style", "margin: 0px;"},
      {"img", "src", "assets/donation.jpg"},
      {"img", "style", "width: 25%;margin-top: 10%;"},
      {"img", "alt", nullptr},
      {"#welcome-using", "style", "margin-top: 24px;flex: 1;"},
      {"#welcome-using > div", "style",
       "display: flex; flex-direction: column; align-items: flex-start;padding-left: 50px;"},
      {"#authorize-btn", "type", "submit"},
      {"#authorize-btn", "style", "padding: 12px;"},
      {"#welcome-status", "role", nullptr},
      {"#unwelcome-using", "style", "display: none;"},
      {"#unautherized-container > .bottom-bar-container > p", "style", "margin-right: 16px; font-size: 12px;"},
      {"#backups_count_msg", "style", "margin-right: 80px;"},
      {"#message-status", "role", nullptr},
      {"#backups-list", "role", "listbox"},
      {"#backups-list", "aria-multiselectable", "true"},
      {"#finish-cleanup", "type", "button"},
      {"#finish-cleanup", "hidden", ""},
      {"#finish-cleanup", "disabled", nullptr},
      {"#finish-cleanup", "aria-describedby", "cleanup-offer"},
      {"#dismiss-cleanup", "type", "button"},
      {"#dismiss-cleanup", "hidden", ""},
      {"#dismiss-cleanup", "disabled", nullptr},
      {"#dismiss-cleanup", "aria-describedby", "cleanup-offer"},
      {"#cleanup-offer", "hidden", ""},
      {"#confirmation", "type", "submit"},
      {"#confirmation", "style", "margin-right: 16px;"},
      {"#confirmation", "disabled", ""},
  };
  for (const auto& a : attributes) {
    SCOPED_TRACE(std::string(a.selector) + " " + a.attribute);
    EXPECT_EQ(evaluate("document.querySelector(" + js_string(a.selector) + ").getAttribute(" +
                       js_string(a.attribute) + ")"),
              a.value);
  }

  EXPECT_EQ(evaluate("document.title"), "Ravlin");
  EXPECT_EQ(evaluate("Array.from(document.querySelectorAll('#welcome-using li'), li => li.textContent)"),
            json({"本工具仅为V23提供系统备份删除功能", "工作过程中需要多次输入密码，请勿中断操作",
                  "备份删除后，难以恢复，请谨慎操作", "本工具不会收集及上传任何个人信息，请放心使用",
                  "若官方有提供类似功能，请直接使用官方工具"}));
  EXPECT_EQ(evaluate("document.getElementById('authorize-btn').textContent"), "现在开始查找吧！");
  EXPECT_EQ(evaluate("document.getElementById('unwelcome-using').textContent"),
            "本工具暂时仅支持DeepinV23 Linux系统，不便之处，还请见谅");
  EXPECT_EQ(evaluate("document.getElementById('confirmation').textContent"), "确认删除");
  EXPECT_EQ(evaluate("document.getElementById('finish-cleanup').textContent"), "完成清理");
  EXPECT_EQ(evaluate("document.getElementById('dismiss-cleanup').textContent"), "不再提示");
  // The address is the build's; the placeholder must have been filled in.
  EXPECT_EQ(evaluate("/^反馈邮箱：[^\\s@]+@[^\\s@]+$/.test("
                     "document.querySelector('.bottom-bar-container > p').textContent)"),
            true)
      << evaluate("document.querySelector('.bottom-bar-container > p').textContent");

  const json image = call_async(
      "const image = document.querySelector('img'); await image.decode();"
      "return [image.naturalWidth, image.naturalHeight];");
  EXPECT_EQ(image, json({1080, 1680}));

  const json shown = page();
  EXPECT_EQ(shown["welcome_screen"], true);
  EXPECT_EQ(shown["welcome_panel"], true);
  EXPECT_EQ(shown["start_button"], true);
  EXPECT_EQ(shown["unsupported"], false);
  EXPECT_EQ(shown["list_screen"], false);
  EXPECT_EQ(shown["confirm_enabled"], false);
  EXPECT_EQ(shown["items"], json::array());
  EXPECT_EQ(shown["message"], "");
  // The status line under the start button says nothing yet, and takes no room.
  EXPECT_EQ(shown["welcome_status"], "");
  EXPECT_EQ(evaluate("(() => { const status = document.getElementById('welcome-status').getBoundingClientRect();"
                     " return [status.height, status.top - document.getElementById('authorize-btn')"
                     ".getBoundingClientRect().bottom]; })()"),
            json({0, 0}));
  EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('unautherized-container')).display"), "flex");
  EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('autherized-container')).display"), "none");

  // The welcome screen's arrangement: image at the left, a quarter of the
  // area wide, the notes beside it, the feedback line at the bottom right.
  const json boxes = evaluate(R"js((() => {
    const box = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    return { image: box('img'), panel: box('#welcome-using'), notes: box('#welcome-using li'),
             bar: box('#unautherized-container > .bottom-bar-container'),
             feedback: box('#unautherized-container > .bottom-bar-container > p'),
             bar_colour: getComputedStyle(document.querySelector('.bottom-bar-container')).backgroundColor };
  })())js");
  const double area = 700 - 2 * 16;
  EXPECT_NEAR(boxes["image"]["left"].get<double>(), 16, 0.5);
  EXPECT_NEAR(boxes["image"]["right"].get<double>(), 16 + area / 4, 0.5);
  EXPECT_NEAR(boxes["image"]["top"].get<double>(), 16 + area / 10, 0.5);
  EXPECT_NEAR(boxes["panel"]["left"].get<double>(), boxes["image"]["right"].get<double>(), 0.5);
  EXPECT_NEAR(boxes["panel"]["right"].get<double>(), 700 - 16, 0.5);
  EXPECT_NEAR(boxes["panel"]["top"].get<double>(), 16 + 24, 0.5);
  EXPECT_NEAR(boxes["notes"]["left"].get<double>(), boxes["panel"]["left"].get<double>() + 50, 0.5);
  EXPECT_EQ(boxes["bar"]["top"], 450);
  EXPECT_EQ(boxes["bar"]["bottom"], 500);
  EXPECT_NEAR(boxes["feedback"]["right"].get<double>(), 700 - 16, 0.5);
  EXPECT_EQ(boxes["bar_colour"], "rgb(220, 220, 220)");
}

TEST_F(PageTest, AvailabilityAnswerChoosesTheWelcomePanelOrTheMessage) {
  const struct {
    const char* name;
    Answer availability;
    bool supported;
  } cases[] = {
      {"supported", Answer::resolve(true), true},
      {"unsupported", Answer::resolve(false), false},
      {"request rejected", Answer::reject("lsb_release is gone"), true},
  };
  bool opened = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!opened) {
      start(c.availability);
      opened = true;
    } else {
      reload(c.availability);
    }
    settle();
    const json shown = page();
    EXPECT_EQ(shown["welcome_screen"], true);
    EXPECT_EQ(shown["welcome_panel"], c.supported);
    EXPECT_EQ(shown["start_button"], c.supported);
    EXPECT_EQ(shown["unsupported"], !c.supported);
    EXPECT_EQ(shown["list_screen"], false);
    // The image and the feedback line show either way.
    EXPECT_EQ(evaluate("document.querySelector('img').getClientRects().length > 0 && "
                       "document.querySelector('.bottom-bar-container > p').getClientRects().length > 0"),
              true);
    if (c.supported) {
      // The start button works.
      const std::size_t asked = backend.requests("list_ravlin_restorations").size();
      backend.answer("list_ravlin_restorations", Answer::resolve(json({"false"})));
      click_start();
      wait_for_requests("list_ravlin_restorations", asked + 1);
    }
  }
}

// Why a listing did not succeed, as the backend tells it ahead of its answer.
Told listing_failed(json status, json reason = nullptr) {
  return {{"listing-failed", {{"status", std::move(status)}, {"reason", std::move(reason)}}}};
}

const char* const kListingError = "未能查找备份：查找时出错";

// A listing that did not succeed leaves the welcome screen with the start
// button working, and says why under it: the person dismissed the
// authentication dialog (126), it was not authorized (127), or anything else.
TEST_F(PageTest, ListingAnswersEitherShowTheListOrSayWhyAndLeaveTheStartButtonWorking) {
  const struct {
    const char* name;
    Answer answer;
    Told told;
    bool loaded;
    json items;
    const char* message;
    const char* said;  // under the start button
  } cases[] = {
      {"three names", Answer::resolve(listing({"a", "b", "c"})), {}, true, {"a", "b", "c"}, "系统内查到有 3 个备份", ""},
      {"nothing but true", Answer::resolve(listing({})), {}, true, json::array(), kCleanSystem, ""},
      {"a first element other than false", Answer::resolve(json({"False", "x"})), {}, true, {"x"},
       "系统内查到有 1 个备份", ""},
      {"dismissed", Answer::resolve(json({"false"})), listing_failed(126), false, json::array(), "",
       "未能查找备份：你取消了身份验证"},
      {"not authorized", Answer::resolve(json({"false"})), listing_failed(127), false, json::array(), "",
       "未能查找备份：未获授权"},
      // pkexec's 127 by its cause, as the backend read it from pkexec's words.
      {"not authorized, in words", Answer::resolve(json({"false"})), listing_failed(127, "it was not authorized"),
       false, json::array(), "", "未能查找备份：未获授权"},
      {"no authentication agent", Answer::resolve(json({"false"})),
       listing_failed(127, "no authentication agent was found"), false, json::array(), "",
       "未能查找备份：没有可用的身份验证代理"},
      {"polkit not reached", Answer::resolve(json({"false"})), listing_failed(127, "polkit could not be reached"),
       false, json::array(), "", "未能查找备份：无法连接系统授权服务 polkit"},
      {"program not run", Answer::resolve(json({"false"})), listing_failed(127, "the program could not be run"),
       false, json::array(), "", "未能查找备份：无法运行所需的程序"},
      {"pkexec failed", Answer::resolve(json({"false"})), listing_failed(127, "pkexec failed (127)"), false,
       json::array(), "", "未能查找备份：pkexec 出错（127）"},
      {"ostree failed", Answer::resolve(json({"false", "a"})), listing_failed(1), false, json::array(), "",
       kListingError},
      {"pkexec not started", Answer::resolve(json({"false"})), listing_failed(nullptr), false, json::array(), "",
       kListingError},
      {"false without a reason", Answer::resolve(json({"false"})), {}, false, json::array(), "", kListingError},
      {"a reason that is no number", Answer::resolve(json({"false"})), listing_failed("126"), false, json::array(),
       "", kListingError},
      {"request rejected", Answer::reject("pkexec is gone"), {}, false, json::array(), "", kListingError},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("list_ravlin_restorations").size();
    backend.answer("list_ravlin_restorations", c.answer, c.told);
    click_start();
    wait_for_requests("list_ravlin_restorations", asked + 1);
    settle();

    json shown = page();
    EXPECT_EQ(shown["list_screen"], c.loaded);
    EXPECT_EQ(shown["welcome_screen"], !c.loaded);
    EXPECT_EQ(shown["items"], c.items);
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["welcome_status"], c.said);
    EXPECT_EQ(shown["confirm_enabled"], false);
    EXPECT_EQ(shown["selected"], json::array());
    if (c.loaded) continue;

    // The welcome screen stays as it was, and the button asks again: what
    // it said goes while the new listing runs, so that a screen reader says
    // it anew should it come again.
    EXPECT_EQ(shown["welcome_panel"], true);
    EXPECT_EQ(shown["unsupported"], false);
    EXPECT_EQ(shown["start_enabled"], true);
    auto gate = backend.hold("list_ravlin_restorations", c.answer, c.told);
    click_start();
    wait_for_requests("list_ravlin_restorations", asked + 2);
    shown = page();
    EXPECT_EQ(shown["welcome_status"], "");
    EXPECT_EQ(shown["start_enabled"], false);
    gate->open();
    settle();
    EXPECT_EQ(page()["welcome_status"], c.said);

    load_list({"d", "e"});
    EXPECT_EQ(backend.requests("list_ravlin_restorations").size(), asked + 3);
    shown = page();
    EXPECT_EQ(shown["items"], json({"d", "e"}));
    EXPECT_EQ(shown["message"], "系统内查到有 2 个备份");
  }
}

// A listing pressed by the keyboard and refused leaves the keyboard focus on
// the start button, which did nothing while the listing ran, for the next
// press; the refusal is said to a screen reader.
TEST_F(PageTest, ARefusedListingLeavesTheFocusOnTheStartButton) {
  start();
  settle();
  hear_announcements();
  press_key(GDK_KEY_Tab);
  wait_for("document.activeElement.id === 'authorize-btn'");
  auto gate = backend.hold("list_ravlin_restorations", Answer::resolve(json({"false"})), listing_failed(126));
  press_key(GDK_KEY_Return);
  wait_for_requests("list_ravlin_restorations", 1);
  EXPECT_EQ(page()["start_enabled"], false);
  gate->open();
  settle();
  EXPECT_EQ(evaluate("[document.activeElement.id, document.getElementById('welcome-status').textContent]"),
            json({"authorize-btn", "未能查找备份：你取消了身份验证"}));
  EXPECT_EQ(announced, std::vector<std::string>{"未能查找备份：你取消了身份验证"});

  backend.answer("list_ravlin_restorations", Answer::resolve(listing({"a"})));
  press_key(GDK_KEY_Return);
  wait_for("getComputedStyle(document.getElementById('autherized-container')).display === 'flex'");
  EXPECT_EQ(backend.requests("list_ravlin_restorations").size(), 2u);
}

TEST_F(PageTest, NamesShowAsPlainTextAndGoBackUnchanged) {
  const std::vector<std::string> names = {
      "<b>bold</b>",
      "<img src=x onerror=\"window.injected = true\">",
      "two  spaces and a trailing one ",
      " leading space",
      "quotes \" ' ` and a backslash \\",
      "&amp; &lt;",
      "deepin/2024-06-11",
      "系统 备份",
  };
  start();
  load_list(names);
  EXPECT_EQ(evaluate(R"js(Array.from(document.getElementById('backups-list').children,
                          (li) => [li.localName, li.id === li.textContent, li.childElementCount,
                                   li.firstChild.childElementCount, li.className]))js"),
            json(std::vector<json>(names.size(), {"li", true, 1, 0, "list-element-unselcted"})));
  EXPECT_EQ(page()["items"], json(names));

  for (const auto& name : names) delete_item(name);
  EXPECT_EQ(removed_names(), names);
  EXPECT_EQ(page()["items"], json::array());
  EXPECT_EQ(evaluate("window.injected === undefined"), true);
}

TEST_F(PageTest, AnEmptyNameIsAnItemLikeAnyOther) {
  start();
  load_list({"", "x"});
  EXPECT_EQ(evaluate("document.getElementById('backups-list').firstElementChild.getBoundingClientRect().height"), 42);
  click_item("");
  json shown = page();
  EXPECT_EQ(shown["selected"], json({""}));
  EXPECT_EQ(shown["confirm_enabled"], true);

  click_confirm();
  wait_for_requests("remove_backups", 1);
  settle();
  EXPECT_EQ(backend.requests("remove_backups"), std::vector<json>({{{"names", {""}}}}));
  shown = page();
  EXPECT_EQ(shown["items"], json({"x"}));
  EXPECT_EQ(shown["message"], "系统内查到有 1 个备份");
}

TEST_F(PageTest, OneSelectionAtATimeAndEachDeletionCountsDown) {
  start();
  load_list({"a", "b", "c"});

  const struct {
    const char* action;  // "click X" or "confirm"
    json items;
    json selected;
    bool confirm_enabled;
    const char* message;
  } steps[] = {
      {"(loaded)", {"a", "b", "c"}, json::array(), false, "系统内查到有 3 个备份"},
      {"click a", {"a", "b", "c"}, {"a"}, true, "系统内查到有 3 个备份"},
      {"click b", {"a", "b", "c"}, {"b"}, true, "系统内查到有 3 个备份"},
      {"click b", {"a", "b", "c"}, {"b"}, true, "系统内查到有 3 个备份"},
      {"confirm", {"a", "c"}, json::array(), false, "系统内查到有 2 个备份"},
      {"click c", {"a", "c"}, {"c"}, true, "系统内查到有 2 个备份"},
      {"confirm", {"a"}, json::array(), false, "系统内查到有 1 个备份"},
      {"click a", {"a"}, {"a"}, true, "系统内查到有 1 个备份"},
      {"confirm", json::array(), json::array(), false, kCleanSystem},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    const std::string action = step.action;
    if (action.starts_with("click ")) click_item(action.substr(6));
    if (action == "confirm") {
      const std::size_t asked = backend.requests("remove_backups").size();
      click_confirm();
      wait_for_requests("remove_backups", asked + 1);
      settle();
    }
    const json shown = page();
    EXPECT_EQ(shown["items"], step.items);
    EXPECT_EQ(shown["selected"], step.selected);
    EXPECT_EQ(shown["confirm_enabled"], step.confirm_enabled);
    EXPECT_EQ(shown["message"], step.message);
  }
  EXPECT_EQ(removed_names(), std::vector<std::string>({"b", "c", "a"}));
}

TEST_F(PageTest, SelectedAndUnselectedItemsLookDifferent) {
  start();
  load_list({"a", "b"});
  click_item("b");
  const json looks = evaluate(R"js(Array.from(document.getElementById('backups-list').children, (li) => {
    const style = getComputedStyle(li);
    return [style.backgroundColor, style.borderTopLeftRadius, li.getBoundingClientRect().height, style.cursor];
  }))js");
  EXPECT_EQ(looks, json({{"rgba(0, 0, 0, 0)", "0px", 42, "pointer"}, {"rgb(255, 228, 196)", "8px", 42, "pointer"}}));
}

TEST_F(PageTest, ARejectedRemovalKeepsTheBackupForAnotherTry) {
  start();
  load_list({"a", "b", "c"});
  backend.answer("remove_backups", Answer::reject("nothing was deleted"));
  delete_item("b");

  json shown = page();
  EXPECT_EQ(shown["items"], json({"a", "b", "c"}));
  EXPECT_EQ(shown["selected"], json({"b"}));
  EXPECT_EQ(shown["confirm_enabled"], false);
  EXPECT_EQ(shown["message"], kNotDeleted);

  // A click on the kept item offers the deletion again; the count was left as it was.
  backend.answer("remove_backups", Answer::resolve(nullptr));
  delete_item("b");
  shown = page();
  EXPECT_EQ(shown["items"], json({"a", "c"}));
  EXPECT_EQ(shown["selected"], json::array());
  EXPECT_EQ(shown["confirm_enabled"], false);
  EXPECT_EQ(shown["message"], "系统内查到有 2 个备份");
  EXPECT_EQ(removed_names(), std::vector<std::string>({"b", "b"}));
}

TEST_F(PageTest, ClicksWaitForThePendingCommand) {
  start();
  {
    SCOPED_TRACE("listing");
    auto gate = backend.hold("list_ravlin_restorations", Answer::resolve(listing({"a", "b"})));
    click_start();
    wait_for_requests("list_ravlin_restorations", 1);
    EXPECT_EQ(page()["start_enabled"], false);
    click_start();
    gate->open();
    wait_for("getComputedStyle(document.getElementById('autherized-container')).display === 'flex'");
    settle();
    EXPECT_EQ(backend.requests("list_ravlin_restorations").size(), 1u);
    EXPECT_EQ(page()["items"], json({"a", "b"}));
  }
  {
    SCOPED_TRACE("deletion");
    auto gate = backend.hold("remove_backups", Answer::resolve(nullptr));
    click_item("a");
    click_confirm();
    wait_for_requests("remove_backups", 1);
    click_item("b");
    evaluate("document.getElementById('confirmation').dispatchEvent(new MouseEvent('click', { bubbles: true }))");
    json shown = page();
    EXPECT_EQ(shown["selected"], json({"a"}));
    EXPECT_EQ(shown["confirm_enabled"], false);

    gate->open();
    settle();
    EXPECT_EQ(removed_names(), std::vector<std::string>({"a"}));
    shown = page();
    EXPECT_EQ(shown["items"], json({"b"}));
    EXPECT_EQ(shown["selected"], json::array());
    EXPECT_EQ(shown["confirm_enabled"], false);
    EXPECT_EQ(shown["message"], "系统内查到有 1 个备份");
  }
}

// The names show as soon as the listing answers; what the service tells of
// each fills in beside it when it arrives, as text, and only what it told.
TEST_F(PageTest, DetailsFillInBesideTheNamesWhenTheServiceAnswers) {
  const std::string long_note(400, 'n');
  const json details = {
      {"v23.0.4.20241130", {{"time", 1732959000}, {"kind", 1}, {"version", "UOS-V23-2000-107"}, {"note", "手动"}}},
      {"v23.0.3.20240927", {{"time", 1727420400}, {"kind", 0}}},
      {"v23.0.2.20240602", {{"text", "Release <b>1.0</b>"}}},
      {"v23.0.1.20240318", {{"note", "<img src=x onerror=\"window.injected = true\">"}}},
      {"long", {{"note", long_note}}},
      // A lying answer: wrong types and unknown kinds show nothing, names not listed nothing at all.
      {"odd", {{"time", "1732959000"}, {"kind", 7}, {"version", 23}, {"note", ""}}},
      {"not listed", {{"note", "ghost"}}},
  };
  const std::vector<std::string> names = {"v23.0.4.20241130", "v23.0.3.20240927", "v23.0.2.20240602",
                                          "v23.0.1.20240318", "long", "odd", "plain"};
  start();
  auto gate = backend.hold("describe_backups", Answer::resolve(described(true, nullptr, json::array(), details)));
  load_list(names);
  wait_for_requests("describe_backups", 1);
  EXPECT_EQ(backend.requests("describe_backups")[0], json({{"names", names}}));
  // The names are there while the service is asked.
  EXPECT_EQ(page()["items"], json(names));
  EXPECT_EQ(evaluate("document.getElementById('backups-list').getAttribute('aria-busy')"), "true");

  gate->open();
  wait_until_described();
  EXPECT_EQ(item_parts(), json({
                              {"v23.0.4.20241130", "", "2024-11-30 09:30 · 手动备份 · UOS-V23-2000-107 · 手动"},
                              {"v23.0.3.20240927", "", "2024-09-27 07:00 · 系统更新前"},
                              {"v23.0.2.20240602", "", "Release <b>1.0</b>"},
                              {"v23.0.1.20240318", "", "<img src=x onerror=\"window.injected = true\">"},
                              {"long", "", long_note},
                              {"odd", "", ""},
                              {"plain", "", ""},
                          }));
  EXPECT_EQ(evaluate("window.injected === undefined && document.querySelector('#backups-list b, "
                     "#backups-list img') === null"),
            true);
  // Each item keeps its id, its class and its one line of 42px; a long text ends in an ellipsis.
  EXPECT_EQ(evaluate(R"js(Array.from(document.getElementById('backups-list').children,
                          (li) => [li.id, li.className, li.getBoundingClientRect().height]))js"),
            json({{"v23.0.4.20241130", "list-element-unselcted", 42},
                  {"v23.0.3.20240927", "list-element-unselcted", 42},
                  {"v23.0.2.20240602", "list-element-unselcted", 42},
                  {"v23.0.1.20240318", "list-element-unselcted", 42},
                  {"long", "list-element-unselcted", 42},
                  {"odd", "list-element-unselcted", 42},
                  {"plain", "list-element-unselcted", 42}}));
  EXPECT_EQ(evaluate("(() => { const li = document.getElementById('long').querySelector('.backup-text');"
                     "return [getComputedStyle(li).textOverflow, li.scrollWidth > li.clientWidth]; })()"),
            json({"ellipsis", true}));
  // Selection and deletion work as before, by the name alone.
  click_item("v23.0.3.20240927");
  EXPECT_EQ(page()["confirm_enabled"], true);
  click_confirm();
  wait_for_requests("remove_backups", 1);
  settle();
  EXPECT_EQ(removed_names(), std::vector<std::string>({"v23.0.3.20240927"}));
  EXPECT_EQ(page()["message"], "系统内查到有 6 个备份");
}

// The service's active version and its first backup are marked, and a click
// or Enter on one says why it stays instead of selecting it.
TEST_F(PageTest, ProtectedBackupsAreMarkedAndCannotBeSelected) {
  start();
  // Selected before the answer came: it cannot stay selected once known to be protected.
  auto gate = backend.hold("describe_backups", Answer::resolve(described(true, "b", json::array({"c"}))));
  load_list({"a", "b", "c"});
  click_item("c");
  EXPECT_EQ(page()["selected"], json({"c"}));
  gate->open();
  wait_until_described();
  json shown = page();
  EXPECT_EQ(shown["selected"], json::array());
  EXPECT_EQ(shown["confirm_enabled"], false);
  EXPECT_EQ(item_parts(), json({{"a", "", ""}, {"b", "当前版本", ""}, {"c", "最早的备份", ""}}));
  EXPECT_EQ(evaluate("Array.from(document.getElementById('backups-list').children, "
                     "(li) => li.getAttribute('aria-disabled'))"),
            json({nullptr, "true", "true"}));
  EXPECT_EQ(shown["message"], "系统内查到有 3 个备份");

  const struct {
    const char* action;  // "click X", "enter X", "confirm" or "confirm, refused" (nothing is armed)
    json selected;
    bool confirm_enabled;
    const char* message;
  } steps[] = {
      {"click b", json::array(), false, "b 是系统的当前版本，不能删除"},
      {"enter c", json::array(), false, "c 是系统最早的备份，不能删除"},
      // A pick clears the last refusal.
      {"click a", {"a"}, true, "系统内查到有 3 个备份"},
      // A refused pick disarms the pick before it, by pointer and by keyboard.
      {"click b", json::array(), false, "b 是系统的当前版本，不能删除"},
      {"confirm, refused", json::array(), false, "b 是系统的当前版本，不能删除"},
      {"click a", {"a"}, true, "系统内查到有 3 个备份"},
      {"enter c", json::array(), false, "c 是系统最早的备份，不能删除"},
      {"confirm, refused", json::array(), false, "c 是系统最早的备份，不能删除"},
      {"enter a", {"a"}, true, "系统内查到有 3 个备份"},
      {"confirm", json::array(), false, "系统内查到有 2 个备份"},
      {"enter b", json::array(), false, "b 是系统的当前版本，不能删除"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    const std::string action = step.action;
    if (action.starts_with("click ")) click_item(action.substr(6));
    if (action.starts_with("enter ")) press_enter_on(action.substr(6));
    if (action == "confirm") {
      click_confirm();
      wait_for_requests("remove_backups", 1);
      settle();
    }
    if (action == "confirm, refused") {
      // A script's click on the disabled button, and one straight to the page's handler.
      click_confirm();
      evaluate("document.getElementById('confirmation').dispatchEvent(new MouseEvent('click', { bubbles: true }))");
      settle();
      EXPECT_EQ(removed_names(), std::vector<std::string>());
    }
    shown = page();
    EXPECT_EQ(shown["selected"], step.selected);
    EXPECT_EQ(shown["confirm_enabled"], step.confirm_enabled);
    EXPECT_EQ(shown["message"], step.message);
  }
  EXPECT_EQ(removed_names(), std::vector<std::string>({"a"}));
}

// A Shift+click selects from the backup picked last. A refused pick, in any
// way, leaves no such start behind, so that no range selects again what the
// refusal cleared; a Shift+click without a start selects that backup alone
// and is where the next range starts.
TEST_F(PageTest, ARefusedPickLeavesNoStartForARange) {
  start();
  backend.answer("describe_backups", Answer::resolve(described(true, "c", json::array({"e"}))));
  load_list({"a", "b", "c", "d", "e"});
  const struct {
    const char* action;  // "click X", "shift X", "ctrl X" or "enter X"
    json selected;
    const char* message;
  } steps[] = {
      {"click a", {"a"}, "系统内查到有 5 个备份"},
      {"shift d", {"a", "b", "d"}, "已选择 3 个备份"},
      {"shift c", json::array(), "c 是系统的当前版本，不能删除"},
      {"shift b", {"b"}, "系统内查到有 5 个备份"},
      {"shift d", {"b", "d"}, "已选择 2 个备份"},
      {"ctrl e", json::array(), "e 是系统最早的备份，不能删除"},
      {"shift d", {"d"}, "系统内查到有 5 个备份"},
      {"shift a", {"a", "b", "d"}, "已选择 3 个备份"},
      {"enter c", json::array(), "c 是系统的当前版本，不能删除"},
      {"shift a", {"a"}, "系统内查到有 5 个备份"},
      {"shift b", {"a", "b"}, "已选择 2 个备份"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    const std::string action = step.action;
    const std::string how = action.substr(0, action.find(' '));
    const std::string name = action.substr(action.find(' ') + 1);
    if (how == "click") click_item(name);
    if (how == "shift" || how == "ctrl") click_item_holding(name, how);
    if (how == "enter") press_enter_on(name);
    const json shown = page();
    EXPECT_EQ(shown["selected"], step.selected);
    EXPECT_EQ(shown["message"], step.message);
  }
}

// Until the service has said which backups it stands on, any backup might be
// one of them: a pick is taken, but its deletion is not offered yet.
TEST_F(PageTest, TheDeletionWaitsForTheMarks) {
  const struct {
    const char* name;
    Answer answer;
    bool offered;  // once answered, "a" (picked while asking) can be deleted
  } cases[] = {
      {"a is the first backup", Answer::resolve(described(true, "b", json::array({"a"}))), false},
      {"a is neither", Answer::resolve(described(true, "b", json::array({"c"}))), true},
      {"no service", Answer::resolve(described(false, nullptr, json::array({"c"}))), true},
      {"request rejected", Answer::reject("command describe_backups failed"), true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("describe_backups").size();
    auto gate = backend.hold("describe_backups", c.answer);
    load_list({"a", "b", "c"});
    wait_for_requests("describe_backups", asked + 1);
    click_item("a");
    json shown = page();
    EXPECT_EQ(evaluate("document.getElementById('backups-list').getAttribute('aria-busy')"), "true");
    EXPECT_EQ(shown["selected"], json({"a"}));
    EXPECT_EQ(shown["confirm_enabled"], false);
    evaluate("document.getElementById('confirmation').dispatchEvent(new MouseEvent('click', { bubbles: true }))");

    gate->open();
    wait_for("document.getElementById('backups-list').getAttribute('aria-busy') === 'false'");
    EXPECT_EQ(backend.requests("remove_backups"), std::vector<json>()) << "a click while the marks were asked for";
    shown = page();
    EXPECT_EQ(shown["selected"], c.offered ? json({"a"}) : json::array());
    EXPECT_EQ(shown["confirm_enabled"], c.offered);
  }
}

// The free space where the backups are kept, and how much it grew over a
// deletion, in decimal units with one decimal as a file manager shows them;
// none when the backend could not tell, and no growth when there was none.
TEST_F(PageTest, TheFreeSpaceAndWhatADeletionFreedInWords) {
  const auto space = [](json backups, json boot) {
    json answer = {{"backups", {{"target", "/"}, {"available", backups}, {"size", 64000000000}}}, {"boot", nullptr}};
    if (!boot.is_null()) answer["boot"] = {{"target", "/boot"}, {"available", boot}, {"size", 1500000000}};
    return answer;
  };
  const struct {
    const char* name;
    Answer space;
    json deleted;  // what remove_backups answers
    std::string before, after;
  } cases[] = {
      {"two file systems", Answer::resolve(space(41234567890, 400000000)),
       {{"space", space(44334567890, 999)}, {"freed", 3100000000}},
       "系统内查到有 3 个备份；可用空间 41.2 GB，/boot 可用 400.0 MB",
       "系统内查到有 2 个备份；可用空间 44.3 GB，/boot 可用 999 字节；可用空间增加了 3.1 GB"},
      {"one file system, a little freed", Answer::resolve(space(999949, nullptr)),
       {{"space", space(999950, nullptr)}, {"freed", 1}},
       "系统内查到有 3 个备份；可用空间 999.9 kB", "系统内查到有 2 个备份；可用空间 1.0 MB；可用空间增加了 1 字节"},
      {"nothing grew", Answer::resolve(space(999949, nullptr)), {{"space", space(999949, nullptr)}, {"freed", 0}},
       "系统内查到有 3 个备份；可用空间 999.9 kB", "系统内查到有 2 个备份；可用空间 999.9 kB"},
      {"df told nothing", Answer::resolve(nullptr), {{"space", nullptr}, {"freed", nullptr}},
       "系统内查到有 3 个备份", "系统内查到有 2 个备份"},
      {"no answer at all", Answer::reject("command disk_space failed"), json(nullptr),
       "系统内查到有 3 个备份", "系统内查到有 2 个备份"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    backend.answer("disk_space", c.space);
    backend.answer("remove_backups", Answer::resolve(c.deleted));
    const std::size_t asked = backend.requests("disk_space").size();
    load_list({"a", "b", "c"});
    wait_for_requests("disk_space", asked + 1);
    settle();
    EXPECT_EQ(page()["message"], c.before);
    delete_item("b");
    EXPECT_EQ(page()["message"], c.after);
  }
}

// The listing's request of the free space runs beside the others, and its
// answer may come late: after a run's answer, or after a later request's,
// whose figure it would wrongly replace.
TEST_F(PageTest, ALateAnswerOfTheFreeSpaceReplacesNoNewerFigure) {
  const auto space = [](json backups, json boot) {
    json answer = {{"backups", {{"target", "/"}, {"available", backups}, {"size", 64000000000}}}, {"boot", nullptr}};
    if (!boot.is_null()) answer["boot"] = {{"target", "/boot"}, {"available", boot}, {"size", 1500000000}};
    return answer;
  };
  const json early = space(41234567890, 400000000);
  const json after = space(44334567890, 999);
  start();
  backend.run_beside("disk_space");
  // Counts the answers that reach the page, to know when the late one is in.
  const auto watch_answers = [&] {
    evaluate("window.answersSeen = 0; "
             "document.addEventListener('ravlin-answer', () => { window.answersSeen += 1; }); true");
  };
  const auto open_late = [&](Gate& gate) {
    settle();
    const int seen = evaluate("window.answersSeen").get<int>();
    gate.open();
    ASSERT_TRUE(run_until([&] { return evaluate("window.answersSeen").get<int>() > seen; }))
        << "the page never got the answer of the listing's request of the free space";
  };

  {
    SCOPED_TRACE("after a run's answer");
    watch_answers();
    auto gate = backend.hold("disk_space", Answer::resolve(early));
    backend.answer("remove_backups",
                   Answer::resolve({{"space", after}, {"freed", 3100000000}, {"unfinished", nullptr}}));
    load_list({"a", "b", "c"});
    wait_for_requests("disk_space", 1);
    EXPECT_EQ(page()["message"], "系统内查到有 3 个备份");
    delete_item("b");
    const std::string shown = "系统内查到有 2 个备份；可用空间 44.3 GB，/boot 可用 999 字节；可用空间增加了 3.1 GB";
    EXPECT_EQ(page()["message"], shown);
    open_late(*gate);
    EXPECT_EQ(page()["message"], shown);
  }
  {
    SCOPED_TRACE("after a later request's answer");
    reload(Answer::resolve(true));
    watch_answers();
    const std::size_t asked = backend.requests("disk_space").size();
    auto gate = backend.hold("disk_space", Answer::resolve(early));
    load_list({"a", "b"});
    wait_for_requests("disk_space", asked + 1);
    // A run that fails once its refs are gone has no answer: the page says
    // so, and asks for the free space again.
    const std::size_t runs = backend.requests("remove_backups").size();
    auto run = backend.hold("remove_backups", Answer::reject("the command's worker stopped"));
    click_item("a");
    click_confirm();
    wait_for_requests("remove_backups", runs + 1);
    emit_step({"a"}, 1, "end", true);
    backend.answer("disk_space", Answer::resolve(after));
    run->open();
    wait_for_requests("disk_space", asked + 2);
    wait_for("document.getElementById('backups_count_msg').textContent.includes('44.3 GB')");
    const std::string shown =
        "a 的引用已删除，之后出错：the command's worker stopped；系统内查到有 1 个备份；可用空间 44.3 GB，/boot 可用 999 字节";
    EXPECT_EQ(page()["message"], shown);
    open_late(*gate);
    EXPECT_EQ(page()["message"], shown);
  }
}

// The marks come ahead of the descriptions: once they are in, the deletion of
// a backup they do not protect is offered, while descriptions still arrive.
TEST_F(PageTest, TheMarksAloneOfferTheDeletion) {
  start();
  reload(Answer::resolve(true));
  auto gate = backend.hold("describe_backups", Answer::resolve(described(true, "b", json::array({"c"}))));
  load_list({"a", "b", "c"});
  wait_for_requests("describe_backups", 1);
  click_item("a");
  EXPECT_EQ(page()["confirm_enabled"], false);
  evaluate("window.ravlin.event.emit('backups-marked', { service: true, active: 'b', oldest: ['c'] }); true");
  wait_for("!document.getElementById('confirmation').disabled");
  EXPECT_EQ(evaluate("document.getElementById('backups-list').getAttribute('aria-busy')"), "true")
      << "the descriptions are still on their way";
  EXPECT_EQ(evaluate("document.getElementById('c').querySelector('.backup-mark')?.textContent ?? ''"), "最早的备份");
  gate->open();
  wait_for("document.getElementById('backups-list').getAttribute('aria-busy') === 'false'");
}

// Without the service only the oldest backup by its name is known; the page
// says once that the active version is unknown. A request that failed tells
// no more than a service that did not answer: the page says the same, and
// takes the oldest by its name as the backend does.
TEST_F(PageTest, WithoutTheServiceThePageSaysSoOnce) {
  const struct {
    const char* name;
    Answer answer;
    const char* message;  // once described
    json marks;
  } cases[] = {
      {"no service", Answer::resolve(described(false, nullptr, json::array({"v23.0.1.1"}))),
       "系统内查到有 2 个备份；未能连接系统备份服务，无法得知当前版本", {"", "最早的备份"}},
      {"request rejected", Answer::reject("command describe_backups failed"),
       "系统内查到有 2 个备份；未能连接系统备份服务，无法得知当前版本", {"", "最早的备份"}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("remove_backups").size();
    backend.answer("describe_backups", c.answer);
    load_list({"v23.0.2.2", "v23.0.1.1"});
    wait_for("document.getElementById('backups-list').getAttribute('aria-busy') !== 'true'");
    json shown = page();
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(item_parts(), json({{"v23.0.2.2", c.marks[0], ""}, {"v23.0.1.1", c.marks[1], ""}}));

    click_item("v23.0.2.2");
    click_confirm();
    wait_for_requests("remove_backups", asked + 1);
    settle();
    EXPECT_EQ(page()["message"], "系统内查到有 1 个备份");
  }
}

// A refusal of the backend names its reason, in the page's words when it is
// one the page knows, else in the backend's. Of a run of several it names the
// backup refused, unless the reason is the whole run's: pkexec's answer to
// its first step, the service at work or a rollback waiting, which the
// backend tells of the first name it checked.
TEST_F(PageTest, RefusalsOfTheBackendSayWhyTheBackupStays) {
  const std::vector<std::string> one = {"b"};
  const std::vector<std::string> both = {"a", "b"};
  const struct {
    std::vector<std::string> picked;
    const char* rejection;
    const char* message;
  } cases[] = {
      {one, "backup not deleted: it is the system's active version", "删除未完成，该备份仍然保留：它是系统的当前版本"},
      {one, "backup not deleted: it is the system's first backup", "删除未完成，该备份仍然保留：它是系统最早的备份"},
      {one, "backup not deleted: the system's backup service is busy",
       "删除未完成，该备份仍然保留：系统备份服务正忙，请稍后再试"},
      {one, "backup not deleted: a system rollback is pending", "删除未完成，该备份仍然保留：系统还原正在等待执行"},
      // pkexec's answer to the first step: the dialog dismissed (126), not authorized (127), other.
      {one, "backup not deleted: the authentication was dismissed", "删除未完成，该备份仍然保留：你取消了身份验证"},
      {one, "backup not deleted: it was not authorized", "删除未完成，该备份仍然保留：未获授权"},
      {one, "backup not deleted: no authentication agent was found",
       "删除未完成，该备份仍然保留：没有可用的身份验证代理"},
      {one, "backup not deleted: polkit could not be reached", "删除未完成，该备份仍然保留：无法连接系统授权服务 polkit"},
      {one, "backup not deleted: the program could not be run", "删除未完成，该备份仍然保留：无法运行所需的程序"},
      {one, "backup not deleted: pkexec failed (127)", "删除未完成，该备份仍然保留：pkexec 出错（127）"},
      // ostree's own failure, or its end by a signal: listed again, both are still there.
      {one, "backup not deleted: the deletion was refused or failed (exit status 1)",
       "删除未完成，该备份仍然保留：删除被拒绝或失败（退出状态 1）"},
      {one, "backup not deleted: the deletion ended by signal 9", "删除未完成，该备份仍然保留：删除被信号 9 终止"},
      {one, "backup not deleted: pkexec could not be started (No such file or directory)",
       "删除未完成，该备份仍然保留：无法启动 pkexec（No such file or directory）"},
      {one, "backup not deleted: the step was refused: b is not a ref of its own",
       "删除未完成，该备份仍然保留：系统拒绝执行这一步（b is not a ref of its own）"},
      {one, "backup not deleted: more backups were named than are listed",
       "删除未完成，该备份仍然保留：所选备份多于列表中的备份"},
      {one, "backup not deleted: a reason of a later backend", "删除未完成，该备份仍然保留：a reason of a later backend"},
      {one, "", kNotDeleted},

      {both, "backup not deleted: b: it is the system's active version",
       "删除未完成，这些备份仍然保留：b，它是系统的当前版本"},
      {both, "backup not deleted: a: it is the system's first backup",
       "删除未完成，这些备份仍然保留：a，它是系统最早的备份"},
      {both, "backup not deleted: a: the system's backup service is busy",
       "删除未完成，这些备份仍然保留：系统备份服务正忙，请稍后再试"},
      {both, "backup not deleted: b: a system rollback is pending",
       "删除未完成，这些备份仍然保留：系统还原正在等待执行"},
      {both, "backup not deleted: the authentication was dismissed", "删除未完成，这些备份仍然保留：你取消了身份验证"},
      {both, "backup not deleted: it was not authorized", "删除未完成，这些备份仍然保留：未获授权"},
      {both, "backup not deleted: a: it is not in the list", "删除未完成，这些备份仍然保留：a，它不在列表中"},
      {both, "backup not deleted: the deletion was refused or failed (exit status 1)",
       "删除未完成，这些备份仍然保留：删除被拒绝或失败（退出状态 1）"},
  };
  start();
  load_list({"a", "b"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rejection);
    backend.answer("remove_backups", Answer::reject(c.rejection));
    const std::size_t asked = backend.requests("remove_backups").size();
    click_item(c.picked[0]);
    for (std::size_t i = 1; i < c.picked.size(); ++i) click_item_holding(c.picked[i], "ctrl");
    click_confirm();
    wait_for_requests("remove_backups", asked + 1);
    settle();
    // After ostree ran, the backups are listed again: their answer too.
    settle();
    EXPECT_EQ(backend.requests("remove_backups").back(), json({{"names", c.picked}}));
    const json shown = page();
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["items"], json({"a", "b"}));
    EXPECT_EQ(shown["selected"], json(c.picked));
    EXPECT_EQ(shown["confirm_enabled"], false);
  }
}

// On a tie for the oldest by the naming scheme, every name that shares it is
// the system's first backup; a single name still counts as a list of one.
TEST_F(PageTest, EveryNameOfTheSystemsFirstBackupIsMarkedAndProtected) {
  const struct {
    const char* name;
    json oldest;
    json marks;  // of a, b, c, d
  } cases[] = {
      {"two names", json::array({"c", "d"}), {"当前版本", "", "最早的备份", "最早的备份"}},
      {"one name as a string", "c", {"当前版本", "", "最早的备份", ""}},
      {"no name", json::array(), {"当前版本", "", "", ""}},
      {"names among other values", json::array({7, nullptr, "d"}), {"当前版本", "", "", "最早的备份"}},
      {"neither a list nor a name", 7, {"当前版本", "", "", ""}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("describe_backups").size();
    auto gate = backend.hold("describe_backups", Answer::resolve(described(true, "a", c.oldest)));
    load_list({"a", "b", "c", "d"});
    wait_for_requests("describe_backups", asked + 1);
    // The marks as the event brings them, then as the whole answer does.
    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      json marks = json::array();
      for (const json& parts : item_parts()) marks.push_back(parts[1]);
      EXPECT_EQ(marks, c.marks);
      for (const std::string name : {"c", "d"}) {
        const bool protected_ = c.marks[name == "c" ? 2 : 3] != "";
        click_item(name);
        const json shown = page();
        EXPECT_EQ(shown["selected"], protected_ ? json::array() : json({name}));
        EXPECT_EQ(shown["message"], protected_ ? name + " 是系统最早的备份，不能删除" : "系统内查到有 4 个备份");
      }
    };
    evaluate("window.ravlin.event.emit('backups-marked', " +
             json({{"service", true}, {"active", "a"}, {"oldest", c.oldest}}).dump() + "); true");
    check("marked");
    gate->open();
    wait_until_described();
    check("described");
  }
}

// What an earlier run left undone is offered once the list shows: the
// message names the backups and the steps left, beside a button that finishes them.
TEST_F(PageTest, AListingOffersToFinishWhatAnEarlierRunLeftUndone) {
  const struct {
    const char* name;
    Answer answer;
    const char* message;  // the offer's line; null: no offer
  } cases[] = {
      {"all three steps", Answer::resolve(unfinished({"v23.0.2.2", "v23.0.1.1"}, {2, 3, 4})),
       "上次删除未完成：v23.0.2.2、v23.0.1.1 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单"},
      {"the boot menu alone", Answer::resolve(unfinished({"gone"}, {4})),
       "上次删除未完成：gone 的引用已删除，还需更新启动菜单"},
      {"steps out of order, twice, and unknown ones",
       Answer::resolve({{"names", {"gone"}}, {"steps", {4, 2, 4, 1, 9, "3"}}}),
       "上次删除未完成：gone 的引用已删除，还需清理系统仓库、更新启动菜单"},
      {"nothing left", Answer::resolve(nullptr), nullptr},
      {"no names", Answer::resolve(unfinished({}, {2})), nullptr},
      {"no steps", Answer::resolve(unfinished({"gone"}, {})), nullptr},
      {"not a record", Answer::resolve("gone"), nullptr},
      {"request rejected", Answer::reject("command unfinished_removal failed"), nullptr},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("unfinished_removal").size();
    backend.answer("unfinished_removal", c.answer);
    load_list({"a", "b"});
    wait_for_requests("unfinished_removal", asked + 1);
    settle();
    EXPECT_EQ(backend.requests("unfinished_removal").back(), json::object());
    const json shown = page();
    EXPECT_EQ(shown["items"], json({"a", "b"}));
    // The offer has its own line; the message line keeps the count.
    EXPECT_EQ(shown["message"], "系统内查到有 2 个备份");
    EXPECT_EQ(shown["offer"], c.message ? json(c.message) : json(nullptr));
    EXPECT_EQ(offer_buttons(shown), json({c.message != nullptr, c.message != nullptr}));
    EXPECT_EQ(shown["confirm_enabled"], false);
  }
  EXPECT_EQ(backend.requests("finish_removal"), std::vector<json>());
}

// The finish button is a button like the others: Tab reaches it, with the
// focus ring, and Enter or Space presses it.
TEST_F(PageTest, TheFinishButtonIsReachedByTabAndPressedByEnterOrSpace) {
  start();
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"gone"}, {3})));
  backend.answer("finish_removal", Answer::reject("cleanup not finished: the system's backup service is busy"));
  load_list({"a"});
  settle();
  for (const guint key : {GDK_KEY_Return, GDK_KEY_space}) {
    SCOPED_TRACE(gdk_keyval_name(key));
    const std::size_t asked = backend.requests("finish_removal").size();
    // From the last item; the measure button gives way to the offer's, and
    // the confirm button, disabled, is passed over.
    evaluate("document.getElementById('a').focus(); true");
    press_key(GDK_KEY_Tab);
    wait_for("document.activeElement.id === 'finish-cleanup'");
    const char* const ring =
        "[document.activeElement.id, document.activeElement.matches(':focus-visible'), "
        "getComputedStyle(document.activeElement).outlineStyle]";
    EXPECT_TRUE(run_until([&] {
      activate_window();
      return evaluate(ring) == json({"finish-cleanup", true, "solid"});
    })) << "the finish button never showed the keyboard focus ring: " << evaluate(ring);
    press_key(key);
    wait_for_requests("finish_removal", asked + 1);
    settle();
    EXPECT_EQ(backend.requests("finish_removal"), std::vector<json>(asked + 1, json::object()));
    const json shown = page();
    EXPECT_EQ(shown["message"], "清理未完成：系统备份服务正忙，请稍后再试");
    EXPECT_EQ(offer_buttons(shown), json({true, true}));
  }
}

// A finish runs the steps left with the events of a deletion's steps, holds
// both buttons meanwhile, and ends as a deletion does: the free space and
// what it freed, or the offer of what is still left.
TEST_F(PageTest, TheFinishShowsItsStepsAndWhatCameOfIt) {
  const json offer = unfinished({"v23.0.3.3", "v23.0.2.2"}, {2, 3, 4});
  const json space = {{"backups", {{"target", "/"}, {"available", 44334567890}, {"size", 64000000000}}},
                      {"boot", nullptr}};
  const struct {
    const char* name;
    json answer;
    const char* message;
    bool offered;
  } cases[] = {
      {"all done", {{"space", space}, {"freed", 3100000000}, {"unfinished", nullptr}},
       "系统内查到有 2 个备份；可用空间 44.3 GB；可用空间增加了 3.1 GB", false},
      {"the boot menu failed",
       {{"space", nullptr},
        {"freed", 0},
        {"unfinished", unfinished({"v23.0.3.3"}, {4})},
        {"failed", {{{"step", 4}, {"reason", "exit status 1"}}}}},
       "第 4/4 步（更新启动菜单）未完成：退出状态 1；系统内查到有 2 个备份", true},
      // An answer that names no failed step still says that the finish did not succeed.
      {"the boot menu still left", {{"space", nullptr}, {"freed", 0}, {"unfinished", unfinished({"v23.0.3.3"}, {4})}},
       "清理未完成；系统内查到有 2 个备份", true},
      {"an answer without figures", nullptr, "系统内查到有 2 个备份", false},
  };
  // Each event of the run, and what the message's words say after it.
  const json reversed = {"v23.0.2.2", "v23.0.3.3"};
  const struct {
    const char* name;
    json event;  // a removal-step payload, "close" for a refused close, null for none
    const char* said;
  } progress[] = {
      {"pressed", nullptr, "正在完成清理：先向系统备份服务确认"},
      {"waiting", {{"names", offer["names"]}, {"step", 2}, {"phase", "wait"}}, "等待系统备份服务完成当前任务"},
      {"second step", {{"names", offer["names"]}, {"step", 2}, {"phase", "start"}},
       "正在完成清理：第 2/4 步，清理系统仓库"},
      {"close refused", "close", "清理进行中，请等待完成后再关闭窗口；正在完成清理：第 2/4 步，清理系统仓库"},
      {"a step of another run", {{"names", {"a"}}, {"step", 3}, {"phase", "start"}},
       "清理进行中，请等待完成后再关闭窗口；正在完成清理：第 2/4 步，清理系统仓库"},
      {"third step, its names in another order", {{"names", reversed}, {"step", 3}, {"phase", "start"}},
       "正在完成清理：第 3/4 步，删除快照目录"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    backend.answer("unfinished_removal", Answer::resolve(offer));
    const std::size_t asked = backend.requests("finish_removal").size();
    auto gate = backend.hold("finish_removal", Answer::resolve(c.answer));
    load_list({"a", "b"});
    settle();
    // A pick leaves the offer on its line, and the button.
    click_item("a");
    json shown = page();
    EXPECT_EQ(shown["message"], "系统内查到有 2 个备份");
    EXPECT_EQ(shown["offer"], "上次删除未完成：v23.0.3.3、v23.0.2.2 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单");
    EXPECT_EQ(shown["finish_enabled"], true);
    EXPECT_EQ(shown["confirm_enabled"], true);

    click_finish();
    wait_for_requests("finish_removal", asked + 1);
    for (const auto& p : progress) {
      SCOPED_TRACE(p.name);
      if (p.event == "close") evaluate("window.ravlin.event.emit('close-refused', {}); true");
      else if (!p.event.is_null()) evaluate("window.ravlin.event.emit('removal-step', " + p.event.dump() + "); true");
      // Picks wait for the run's end.
      click_item("b");
      shown = page();
      EXPECT_EQ(evaluate("[document.getElementById('message-status').textContent, "
                         "/^（已用时 [0-9]+:[0-9]{2}）$/.test(document.getElementById('message-elapsed').textContent)]"),
                json({p.said, true}));
      EXPECT_EQ(shown["selected"], json({"a"}));
      EXPECT_EQ(offer_buttons(shown), json({true, false}));
      EXPECT_EQ(shown["confirm_enabled"], false);
    }
    click_finish();
    gate->open();
    settle();
    EXPECT_EQ(backend.requests("finish_removal"), std::vector<json>(asked + 1, json::object()));
    shown = page();
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["items"], json({"a", "b"}));
    EXPECT_EQ(shown["selected"], json({"a"}));
    EXPECT_EQ(shown["confirm_enabled"], true);
    EXPECT_EQ(offer_buttons(shown), json({c.offered, c.offered}));
    EXPECT_EQ(shown["offer"],
              c.offered ? json("上次删除未完成：v23.0.3.3 的引用已删除，还需更新启动菜单") : json(nullptr));
    EXPECT_EQ(evaluate("document.getElementById('message-elapsed').textContent"), "");
  }
}

// A refused finish says why and keeps the offer, unless nothing is left.
TEST_F(PageTest, ARefusedFinishKeepsTheOfferUnlessNothingIsLeft) {
  const struct {
    const char* rejection;
    const char* message;
    bool offered;
  } cases[] = {
      {"cleanup not finished: the system's backup service is busy", "清理未完成：系统备份服务正忙，请稍后再试", true},
      {"cleanup not finished: a system rollback is pending", "清理未完成：系统还原正在等待执行", true},
      {"cleanup not finished: it is the system's active version", "清理未完成：它是系统的当前版本", true},
      {"backup not deleted: the system's backup service is busy", "清理未完成", true},
      {"command finish_removal failed", "清理未完成", true},
      {"cleanup not finished: nothing is left to finish", "没有需要完成的清理", false},
  };
  start();
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"gone"}, {2, 3, 4})));
  load_list({"a"});
  settle();
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rejection);
    backend.answer("finish_removal", Answer::reject(c.rejection));
    click_finish();
    wait_for_requests("finish_removal", ++asked);
    settle();
    const json shown = page();
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["items"], json({"a"}));
    EXPECT_EQ(offer_buttons(shown), json({c.offered, c.offered}));
  }
}

// Once the first step has deleted the refs, the backups leave the list while
// the later steps run; the progress line goes on naming them. What the run
// left undone is offered when it ends.
TEST_F(PageTest, TheBackupsLeaveTheListOnceTheirRefsAreDeleted) {
  start();
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"old"}, {4})));
  load_list({"a", "b", "c", "d"});
  auto gate = backend.hold("remove_backups",
                           Answer::resolve({{"space", nullptr},
                                            {"freed", 0},
                                            {"unfinished", unfinished({"old", "b", "c"}, {3, 4})}}));
  click_item("b");
  evaluate("document.getElementById('c').dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })); "
           "true");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  EXPECT_EQ(backend.requests("remove_backups")[0], json({{"names", {"b", "c"}}}));

  const json run = {"b", "c"};
  const auto event = [](json names, int step, const char* phase, bool succeeded) {
    return json({{"names", names}, {"step", step}, {"phase", phase}, {"succeeded", succeeded}});
  };
  const struct {
    const char* name;
    json event;  // null: the answer
    json items;
    json selected;
    const char* said;
  } steps[] = {
      {"first step", event(run, 1, "start", false), {"a", "b", "c", "d"}, {"b", "c"},
       "正在删除 2 个备份：第 1/4 步，删除备份引用"},
      {"the first step of another run", event({"b"}, 1, "end", true), {"a", "b", "c", "d"}, {"b", "c"},
       "正在删除 2 个备份：第 1/4 步，删除备份引用"},
      {"the names in another order", event({"c", "b"}, 1, "end", true), {"a", "b", "c", "d"}, {"b", "c"},
       "正在删除 2 个备份：第 1/4 步，删除备份引用"},
      {"the first step failed", event(run, 1, "end", false), {"a", "b", "c", "d"}, {"b", "c"},
       "正在删除 2 个备份：第 1/4 步，删除备份引用"},
      {"the refs are deleted", event(run, 1, "end", true), {"a", "d"}, json::array(),
       "正在删除 2 个备份：第 1/4 步，删除备份引用"},
      {"second step", event(run, 2, "start", false), {"a", "d"}, json::array(),
       "正在删除 2 个备份：第 2/4 步，清理系统仓库"},
      {"third step failed", event(run, 3, "end", false), {"a", "d"}, json::array(),
       "正在删除 2 个备份：第 2/4 步，清理系统仓库"},
      {"answered", nullptr, {"a", "d"}, json::array(), "系统内查到有 2 个备份"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.event.is_null()) {
      gate->open();
      settle();
    } else {
      evaluate("window.ravlin.event.emit('removal-step', " + step.event.dump() + "); true");
    }
    const json shown = page();
    EXPECT_EQ(shown["items"], step.items);
    EXPECT_EQ(shown["selected"], step.selected);
    EXPECT_EQ(evaluate("document.getElementById('message-status').textContent"), step.said);
    EXPECT_EQ(shown["confirm_enabled"], false);
    // The offer stays in view, and waits for the run's end.
    EXPECT_EQ(offer_buttons(shown), json({true, step.event.is_null()}));
    EXPECT_EQ(shown["offer"], step.event.is_null() ? "上次删除未完成：old、b、c 的引用已删除，还需删除快照目录、更新启动菜单"
                                                   : "上次删除未完成：old 的引用已删除，还需更新启动菜单");
  }
  // With nothing left undone, the offer goes.
  backend.answer("remove_backups", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}));
  delete_item("a");
  const json shown = page();
  EXPECT_EQ(shown["message"], "系统内查到有 1 个备份");
  EXPECT_EQ(shown["finish_shown"], false);
}

// A deletion that fails once the refs are gone has no answer of its own:
// what it left undone is asked for.
TEST_F(PageTest, ARunThatFailsAfterItsRefsAreDeletedAsksWhatItLeftUndone) {
  start();
  load_list({"a", "b"});
  auto gate = backend.hold("remove_backups", Answer::reject("the command's worker stopped"));
  click_item("a");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  emit_step({"a"}, 1, "end", true);
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"a"}, {2, 3, 4})));
  gate->open();
  wait_for_requests("unfinished_removal", 2);
  settle();
  const json shown = page();
  EXPECT_EQ(shown["items"], json({"b"}));
  EXPECT_EQ(shown["offer"], "上次删除未完成：a 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单");
  EXPECT_EQ(shown["finish_enabled"], true);
}

// The first step may delete the refs of some backups and keep the others':
// as it ends, exactly those it names gone leave the list, the others stay,
// selected no more; the later steps go on for those gone, and the outcome
// says which were kept and why.
TEST_F(PageTest, AFirstStepThatDeletesSomeRefsKeepsTheOthersListed) {
  const std::vector<std::string> picked = {"b", "c", "d"};
  const auto answer = [](json deleted, json kept, json kept_reason) {
    return Answer::resolve({{"space", nullptr},
                            {"freed", 1000},
                            {"unfinished", nullptr},
                            {"deleted", std::move(deleted)},
                            {"kept", std::move(kept)},
                            {"kept_reason", std::move(kept_reason)},
                            {"failed", json::array()},
                            {"set_aside", json::array()},
                            {"record", nullptr}});
  };
  const struct {
    const char* name;
    json first_end;   // what the end of the first step tells besides the run's names
    json items_then;  // the list once it has ended
    const char* next_step;  // the progress line at the second step; null: no second step
    Answer answer;
    json items;
    json selected;
    const char* message;
  } cases[] = {
      {"two gone, one kept", {{"succeeded", false}, {"gone", {"b", "d"}}}, {"a", "c", "e"},
       "正在删除 2 个备份：第 2/4 步，清理系统仓库",
       answer({"b", "d"}, {"c"}, "the deletion was refused or failed (exit status 1)"), {"a", "c", "e"},
       json::array(), "已删除 b、d；c 仍然保留：删除被拒绝或失败（退出状态 1）；系统内查到有 3 个备份；可用空间增加了 1.0 kB"},
      {"one gone, two kept", {{"succeeded", false}, {"gone", {"c"}}}, {"a", "b", "d", "e"},
       "正在删除 c：第 2/4 步，清理系统仓库", answer({"c"}, {"b", "d"}, "the authentication was dismissed"),
       {"a", "b", "d", "e"}, json::array(),
       "已删除 c；b、d 仍然保留：你取消了身份验证；系统内查到有 4 个备份；可用空间增加了 1.0 kB"},
      {"kept without a reason", {{"succeeded", false}, {"gone", {"b", "c"}}}, {"a", "d", "e"},
       "正在删除 2 个备份：第 2/4 步，清理系统仓库", answer({"b", "c"}, {"d"}, nullptr), {"a", "d", "e"},
       json::array(), "已删除 b、c；d 仍然保留；系统内查到有 3 个备份；可用空间增加了 1.0 kB"},
      {"all gone", {{"succeeded", true}, {"gone", picked}}, {"a", "e"}, "正在删除 3 个备份：第 2/4 步，清理系统仓库",
       answer(picked, json::array(), nullptr), {"a", "e"}, json::array(), "系统内查到有 2 个备份；可用空间增加了 1.0 kB"},
      // As a backend said it before it named the names gone.
      {"succeeded, no names", {{"succeeded", true}}, {"a", "e"}, "正在删除 3 个备份：第 2/4 步，清理系统仓库",
       Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}), {"a", "e"}, json::array(),
       "系统内查到有 2 个备份"},
      {"names outside the run passed over", {{"succeeded", false}, {"gone", {"a", "b", 7}}}, {"a", "c", "d", "e"},
       "正在删除 b：第 2/4 步，清理系统仓库", answer({"a", "b"}, {"c", "d", "e"}, "it was not authorized"),
       {"a", "c", "d", "e"}, json::array(), "已删除 b；c、d 仍然保留：未获授权；系统内查到有 4 个备份；可用空间增加了 1.0 kB"},
      // Nothing gone: nothing else runs, and the deletion is refused as before.
      {"none gone", {{"succeeded", false}, {"gone", json::array()}}, {"a", "b", "c", "d", "e"}, nullptr,
       Answer::reject("backup not deleted: the authentication was dismissed"), {"a", "b", "c", "d", "e"}, picked,
       "删除未完成，这些备份仍然保留：你取消了身份验证"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("remove_backups").size();
    auto gate = backend.hold("remove_backups", c.answer);
    load_list({"a", "b", "c", "d", "e"});
    pick_all(picked);
    click_confirm();
    wait_for_requests("remove_backups", asked + 1);
    emit_step(picked, 1, "start");
    json ended = c.first_end;
    ended["names"] = picked;
    ended["step"] = 1;
    ended["phase"] = "end";
    emit_step_payload(ended);
    json shown = page();
    EXPECT_EQ(shown["items"], c.items_then);
    EXPECT_EQ(shown["selected"], c.next_step ? json::array() : json(picked));
    if (c.next_step) {
      emit_step(picked, 2, "start");
      EXPECT_EQ(evaluate("document.getElementById('message-status').textContent"), c.next_step);
    }
    gate->open();
    settle();
    shown = page();
    EXPECT_EQ(shown["items"], c.items);
    EXPECT_EQ(shown["selected"], c.selected);
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["confirm_enabled"], false);
  }
}

// The page in each of its languages, for the texts that a person reads.
class PageTextsTest : public PageTest, public ::testing::WithParamInterface<const char*> {
 protected:
  bool english() const { return std::string(GetParam()) == "en"; }
  void start_in_language() {
    shell::AppContext context = app_context();
    context.language = GetParam();
    start(Answer::resolve(true), context);
  }
  std::string in_language(const std::string& chinese, const std::string& english_text) const {
    return english() ? english_text : chinese;
  }
  // The count of the list of two, as the message line says it.
  std::string count_of_two() const { return in_language("系统内查到有 2 个备份", "Found 2 backups on this system"); }
};

INSTANTIATE_TEST_SUITE_P(Languages, PageTextsTest, ::testing::Values("zh-CN", "en"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "en" ? "English" : "Chinese";
                         });

// A run's outcome says what did not go as asked, before what is left or the
// count: the backups whose refs were kept and why, each later step that did
// not succeed and why, the names of the record that a finish left alone and
// why, and where the record went when the data folder could not hold it.
// Reasons the page knows are said in its words, others as the system gave them.
TEST_P(PageTextsTest, AnOutcomeSaysWhatDidNotGoAsAsked) {
  const auto outcome = [](json parts) {
    json answer = {{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}};
    answer.update(parts);
    return answer;
  };
  const auto failed = [](int step, const char* reason) { return json({{"step", step}, {"reason", reason}}); };
  const auto aside = [](const char* name, const char* reason) { return json({{"name", name}, {"reason", reason}}); };
  const json left_a_4 = unfinished({"a"}, {4});
  const json left_x_4 = unfinished({"x", "y"}, {4});
  const std::string record = "/run/user/1000/com.qzr.ravlin/removals.json";
  const std::vector<std::string> one = {"a"};
  const std::vector<std::string> both = {"a", "b"};
  const std::vector<std::string> finish = {};  // the finish of the offer of x and y
  const struct {
    const char* name;
    std::vector<std::string> picked;
    json answer;
    std::string chinese, english;
  } cases[] = {
      {"the prune dismissed", one,
       outcome({{"failed", {failed(2, "the authentication was dismissed")}}, {"unfinished", unfinished({"a"}, {2})}}),
       "第 2/4 步（清理系统仓库）未完成：你取消了身份验证；系统内查到有 1 个备份",
       "Step 2 of 4 (cleaning the system repository) did not complete: you cancelled the authentication. "
       "Found 1 backup on this system"},
      {"the snapshot folders not authorized", one,
       outcome({{"failed", {failed(3, "it was not authorized")}}, {"unfinished", unfinished({"a"}, {3})}}),
       "第 3/4 步（删除快照目录）未完成：未获授权；系统内查到有 1 个备份",
       "Step 3 of 4 (removing the snapshot folder) did not complete: it was not authorized. "
       "Found 1 backup on this system"},
      {"the boot menu's exit status", one, outcome({{"failed", {failed(4, "exit status 1")}}, {"unfinished", left_a_4}}),
       "第 4/4 步（更新启动菜单）未完成：退出状态 1；系统内查到有 1 个备份",
       "Step 4 of 4 (updating the boot menu) did not complete: exit status 1. "
       "Found 1 backup on this system"},
      {"ended by a signal", one, outcome({{"failed", {failed(4, "ended by signal 9")}}, {"unfinished", left_a_4}}),
       "第 4/4 步（更新启动菜单）未完成：被信号 9 终止；系统内查到有 1 个备份",
       "Step 4 of 4 (updating the boot menu) did not complete: ended by signal 9. "
       "Found 1 backup on this system"},
      {"pkexec not started", one,
       outcome({{"failed", {failed(2, "pkexec could not be started (Permission denied)")}},
                {"unfinished", unfinished({"a"}, {2})}}),
       "第 2/4 步（清理系统仓库）未完成：无法启动 pkexec（权限不够）；系统内查到有 1 个备份",
       "Step 2 of 4 (cleaning the system repository) did not complete: pkexec could not be started (Permission "
       "denied). Found 1 backup on this system"},
      {"a reason as the system gave it", one,
       outcome({{"failed", {failed(3, "exit status <b>unknown</b>")}}, {"unfinished", unfinished({"a"}, {3})}}),
       "第 3/4 步（删除快照目录）未完成：exit status <b>unknown</b>；系统内查到有 1 个备份",
       "Step 3 of 4 (removing the snapshot folder) did not complete: exit status <b>unknown</b>. "
       "Found 1 backup on this system"},
      {"two steps, told in another order", one,
       outcome({{"failed", {failed(4, "exit status 2"), failed(2, "exit status 1")}},
                {"unfinished", unfinished({"a"}, {2, 4})}}),
       "第 2/4 步（清理系统仓库）未完成：退出状态 1；第 4/4 步（更新启动菜单）未完成：退出状态 2；"
       "系统内查到有 1 个备份",
       "Step 2 of 4 (cleaning the system repository) did not complete: exit status 1. Step 4 of 4 (updating the boot "
       "menu) did not complete: exit status 2. Found 1 backup on this system"},
      {"no reason, and entries that are no failure", one,
       outcome({{"failed", {{{"step", 3}}, failed(1, "exit status 1"), {{"step", "4"}, {"reason", "x"}}, 7}},
                {"unfinished", unfinished({"a"}, {3})}}),
       "第 3/4 步（删除快照目录）未完成：原因不明；系统内查到有 1 个备份",
       "Step 3 of 4 (removing the snapshot folder) did not complete: reason unknown. "
       "Found 1 backup on this system"},
      {"refs kept, a later step failed", both,
       outcome({{"deleted", {"a"}},
                {"kept", {"b"}},
                {"kept_reason", "the deletion was refused or failed (exit status 1)"},
                {"failed", {failed(4, "the authentication was dismissed")}},
                {"unfinished", left_a_4}}),
       "已删除 a；b 仍然保留：删除被拒绝或失败（退出状态 1）；第 4/4 步（更新启动菜单）未完成：你取消了身份验证；"
       "系统内查到有 1 个备份",
       "Deleted a; kept b, as the deletion was refused or failed (exit status 1). Step 4 of 4 (updating the boot menu) "
       "did not complete: you cancelled the authentication. Found 1 backup on this system"},
      {"refs kept, the deletion ended by a signal", both,
       outcome({{"deleted", {"b"}}, {"kept", {"a"}}, {"kept_reason", "the deletion ended by signal 15"}}),
       "已删除 b；a 仍然保留：删除被信号 15 终止；系统内查到有 1 个备份",
       "Deleted b; kept a, as the deletion ended by signal 15. Found 1 backup on this system"},
      {"refs kept, pkexec not started", both,
       outcome({{"deleted", {"a"}}, {"kept", {"b"}}, {"kept_reason", "pkexec could not be started (Disk quota exceeded)"}}),
       "已删除 a；b 仍然保留：无法启动 pkexec（超出磁盘限额）；系统内查到有 1 个备份",
       "Deleted a; kept b, as pkexec could not be started (Disk quota exceeded). Found 1 backup on this system"},
      {"the record written elsewhere", one,
       outcome({{"failed", {failed(4, "exit status 1")}},
                {"unfinished", left_a_4},
                {"record", {{"path", record}, {"reason", "No space left on device"}}}}),
       "第 4/4 步（更新启动菜单）未完成：退出状态 1；系统内查到有 1 个备份；删除记录暂存于 " +
           record + "（数据文件夹无法写入：设备上没有空间）",
       "Step 4 of 4 (updating the boot menu) did not complete: exit status 1. Found 1 backup on this system. The deletion record is kept in " +
           record + " for now (the data folder could not be written: No space left on device)"},
      {"the record elsewhere, for a reason as given", one,
       outcome({{"freed", 1000}, {"record", {{"path", record}, {"reason", "Input/output error"}}}}),
       "系统内查到有 1 个备份；可用空间增加了 1.0 kB；删除记录暂存于 " + record + "（数据文件夹无法写入：Input/output error）",
       "Found 1 backup on this system. Free space grew by 1.0 kB. The deletion record is kept in " + record +
           " for now (the data folder could not be written: Input/output error)"},
      {"nothing of it readable", one,
       outcome({{"deleted", "a"}, {"kept", "a"}, {"failed", "4"}, {"set_aside", {aside("a", "listed")}},
                {"record", {{"reason", "No space left on device"}}}}),
       "系统内查到有 1 个备份", "Found 1 backup on this system"},

      {"a finish whose boot menu failed", finish,
       outcome({{"deleted", {"x", "y"}}, {"failed", {failed(4, "exit status 1")}}, {"unfinished", left_x_4}}),
       "第 4/4 步（更新启动菜单）未完成：退出状态 1；系统内查到有 2 个备份",
       "Step 4 of 4 (updating the boot menu) did not complete: exit status 1. "
       "Found 2 backups on this system"},
      // A backend that did not tell the steps: the finish still says that it did not succeed.
      {"a finish that names no failed step", finish, outcome({{"unfinished", left_x_4}}),
       "清理未完成；系统内查到有 2 个备份",
       "The cleanup was not finished. Found 2 backups on this system"},
      {"names set aside, not a name or listed", finish,
       outcome({{"set_aside",
                 {aside("../x", "not a backup name"), aside("y", "listed"), aside("z", "listed by the backup service")}}}),
       "删除记录中的 ../x 未处理（不是备份名称），记录已另存；删除记录中的 y 未处理（仍在备份列表中），记录已另存；"
       "删除记录中的 z 未处理（系统备份服务仍列有它），记录已另存；系统内查到有 2 个备份",
       "../x in the deletion record was left alone (not a backup name); the record was saved aside. y in the deletion "
       "record was left alone (still listed); the record was saved aside. z in the deletion record was left alone "
       "(listed by the backup service); the record was saved aside. Found 2 backups on this system"},
      {"names set aside, the system's own", finish,
       outcome({{"set_aside",
                 {aside("v23", "holds or is inside a listed backup"), aside("y", "the system's active version"),
                  aside("z", "the system's first backup")}}}),
       "删除记录中的 v23 未处理（包含或位于列出的备份之内），记录已另存；删除记录中的 y 未处理（系统的当前版本），"
       "记录已另存；删除记录中的 z 未处理（系统最早的备份），记录已另存；系统内查到有 2 个备份",
       "v23 in the deletion record was left alone (holds or is inside a listed backup); the record was saved aside. y "
       "in the deletion record was left alone (the system's active version); the record was saved aside. z in the "
       "deletion record was left alone (the system's first backup); the record was saved aside. Found 2 backups on "
       "this system"},
      {"names set aside for reasons the page does not know", finish,
       outcome({{"set_aside", {aside("y", "it was <i>odd</i>"), {{"name", "z"}}, {{"reason", "listed"}}, "w"}},
                {"failed", {failed(3, "exit status 1")}},
                {"unfinished", unfinished({"x"}, {3})}}),
       "第 3/4 步（删除快照目录）未完成：退出状态 1；删除记录中的 y 未处理（it was <i>odd</i>），记录已另存；"
       "删除记录中的 z 未处理（原因不明），记录已另存；系统内查到有 2 个备份",
       "Step 3 of 4 (removing the snapshot folder) did not complete: exit status 1. y in the deletion record was left "
       "alone (it was <i>odd</i>); the record was saved aside. z in the deletion record was left alone (reason "
       "unknown); the record was saved aside. Found 2 backups on this system"},
  };
  start_in_language();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    backend.answer("unfinished_removal", Answer::resolve(unfinished({"x", "y"}, {2, 3, 4})));
    load_list({"a", "b"});
    settle();
    if (c.picked.empty()) {
      const std::size_t asked = backend.requests("finish_removal").size();
      backend.answer("finish_removal", Answer::resolve(c.answer));
      click_finish();
      wait_for_requests("finish_removal", asked + 1);
    } else {
      const std::size_t asked = backend.requests("remove_backups").size();
      backend.answer("remove_backups", Answer::resolve(c.answer));
      pick_all(c.picked);
      click_confirm();
      wait_for_requests("remove_backups", asked + 1);
    }
    settle();
    const json shown = page();
    EXPECT_EQ(shown["message"], in_language(c.chinese, c.english));
    EXPECT_EQ(evaluate("document.querySelector('#backups-list b, #backups-list i, #interactions b, #interactions i')"),
              nullptr);
    const bool offered = c.answer["unfinished"].is_object();
    EXPECT_EQ(offer_buttons(shown), json({offered, offered}));
    // What is left has its own line, apart from the outcome.
    EXPECT_EQ(shown["offer"].is_string(), offered);
  }
}

// Refusals that started nothing: another run holds the system, the record of
// the run could not be written (the system's reason in the page's words when
// it knows them), the backups could not be listed before a finish. The
// backups stay as they were, and so does the offer.
TEST_P(PageTextsTest, ARefusalThatStartedNothingSaysWhy) {
  const struct {
    const char* action;  // "delete a", "delete a b", "finish" or "dismiss"
    const char* rejection;
    const char* chinese;
    const char* english;
  } cases[] = {
      {"delete a", "backup not deleted: another deletion is running", "删除未开始：另一个删除正在进行",
       "Not deleted: another deletion is running"},
      {"delete a b", "backup not deleted: another deletion is running", "删除未开始：另一个删除正在进行",
       "Not deleted: another deletion is running"},
      {"delete a", "backup not deleted: the record of the deletion could not be written: No space left on device",
       "删除未开始：无法写入删除记录（设备上没有空间）",
       "Not deleted: the record of the deletion could not be written (No space left on device)"},
      {"delete a b", "backup not deleted: the record of the deletion could not be written: Read-only file system",
       "删除未开始：无法写入删除记录（只读文件系统）",
       "Not deleted: the record of the deletion could not be written (Read-only file system)"},
      {"delete a", "backup not deleted: the record of the deletion could not be written: Permission denied",
       "删除未开始：无法写入删除记录（权限不够）",
       "Not deleted: the record of the deletion could not be written (Permission denied)"},
      {"delete a", "backup not deleted: the record of the deletion could not be written: Disk quota exceeded",
       "删除未开始：无法写入删除记录（超出磁盘限额）",
       "Not deleted: the record of the deletion could not be written (Disk quota exceeded)"},
      {"delete a", "backup not deleted: the record of the deletion could not be written: Input/output error",
       "删除未开始：无法写入删除记录（Input/output error）",
       "Not deleted: the record of the deletion could not be written (Input/output error)"},
      {"delete a", "backup not deleted: the deletion lock could not be taken (Permission denied)",
       "删除未开始：无法取得删除锁（权限不够）", "Not deleted: the deletion lock could not be taken (Permission denied)"},
      // A lock held by another program: by whom, or by one that does not say.
      {"delete a", "backup not deleted: the deletion lock is held by process 4242 of user mallory",
       "删除未开始：删除锁被用户 mallory 的进程 4242 占用",
       "Not deleted: the deletion lock is held by process 4242 of user mallory"},
      {"finish", "cleanup not finished: the deletion lock is held by a program that does not say which",
       "清理未开始：删除锁被一个未说明身份的程序占用",
       "Cleanup not started: the deletion lock is held by a program that does not say which"},

      {"finish", "cleanup not finished: another deletion is running", "清理未开始：另一个删除正在进行",
       "Cleanup not started: another deletion is running"},
      {"finish", "cleanup not finished: the backups could not be listed (the authentication was dismissed)",
       "清理未开始：无法查找备份（你取消了身份验证）",
       "Cleanup not started: the backups could not be listed (you cancelled the authentication)"},
      {"finish", "cleanup not finished: the backups could not be listed (it was not authorized)",
       "清理未开始：无法查找备份（未获授权）", "Cleanup not started: the backups could not be listed (it was not authorized)"},
      {"finish", "cleanup not finished: the backups could not be listed (exit status 1)",
       "清理未开始：无法查找备份（退出状态 1）", "Cleanup not started: the backups could not be listed (exit status 1)"},
      {"finish",
       "cleanup not finished: the backups could not be listed (pkexec could not be started or was ended by a signal)",
       "清理未开始：无法查找备份（pkexec 未能启动或被信号终止）",
       "Cleanup not started: the backups could not be listed (pkexec could not be started or was ended by a signal)"},
      {"finish", "cleanup not finished: the record of the deletion could not be written: Disk quota exceeded",
       "清理未开始：无法写入删除记录（超出磁盘限额）",
       "Cleanup not started: the record of the deletion could not be written (Disk quota exceeded)"},

      {"dismiss", "cleanup not dismissed: another deletion is running", "删除记录未移开：另一个删除正在进行",
       "Not dismissed: another deletion is running"},
      {"dismiss", "cleanup not dismissed: Permission denied", "删除记录未移开：权限不够", "Not dismissed: Permission denied"},
      {"dismiss", "cleanup not dismissed: Directory not empty", "删除记录未移开：Directory not empty",
       "Not dismissed: Directory not empty"},
      {"dismiss", "cleanup not dismissed: the deletion lock could not be taken (Read-only file system)",
       "删除记录未移开：无法取得删除锁（只读文件系统）",
       "Not dismissed: the deletion lock could not be taken (Read-only file system)"},
      {"dismiss", "command dismiss_removal failed", "删除记录未移开：原因不明", "Not dismissed: reason unknown"},
  };
  start_in_language();
  backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"x"}, {2, 3, 4})));
  load_list({"a", "b"});
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + ": " + c.rejection);
    const std::string action = c.action;
    if (action.starts_with("delete ")) {
      const std::vector<std::string> picked =
          action == "delete a" ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "b"};
      pick_all(picked);
    }
    // What the refusal must leave as it was.
    const json selected = page()["selected"];
    if (action.starts_with("delete ")) {
      const std::size_t asked = backend.requests("remove_backups").size();
      backend.answer("remove_backups", Answer::reject(c.rejection));
      click_confirm();
      wait_for_requests("remove_backups", asked + 1);
    } else if (action == "finish") {
      const std::size_t asked = backend.requests("finish_removal").size();
      backend.answer("finish_removal", Answer::reject(c.rejection));
      click_finish();
      wait_for_requests("finish_removal", asked + 1);
    } else {
      const std::size_t asked = backend.requests("dismiss_removal").size();
      backend.answer("dismiss_removal", Answer::reject(c.rejection));
      click_dismiss();
      click_dismiss();
      wait_for_requests("dismiss_removal", asked + 1);
    }
    settle();
    const json shown = page();
    EXPECT_EQ(shown["message"], in_language(c.chinese, c.english));
    EXPECT_EQ(shown["items"], json({"a", "b"}));
    EXPECT_EQ(shown["selected"], selected);
    EXPECT_EQ(shown["confirm_enabled"], false);
    EXPECT_EQ(offer_buttons(shown), json({true, true}));
    EXPECT_EQ(shown["dismiss_label"], in_language("不再提示", "Dismiss"));
  }
}

// A record that could not be read was set aside: the page says where, once,
// with any offer, in place of the count or before it; told while a run runs,
// with the run's outcome.
TEST_P(PageTextsTest, ARecordThatCouldNotBeReadIsToldOnce) {
  const std::string aside = "/home/u/.local/share/com.qzr.ravlin/removals.json.unreadable-1";
  const std::string notice = in_language("删除记录无法读取，已移至 " + aside,
                                         "The deletion record could not be read and was moved to " + aside);
  const std::string separator = in_language("；", ". ");
  const std::string offer =
      in_language("上次删除未完成：x 的引用已删除，还需更新启动菜单", "Unfinished deletion of x; still to do: boot menu update");
  const std::string count_of_one = in_language("系统内查到有 1 个备份", "Found 1 backup on this system");
  const std::string unanswered = in_language("a 的引用已删除，之后出错：the command's worker stopped",
                                             "The refs of a are gone, then it failed: the command's worker stopped") +
                                 separator + count_of_one;
  const struct {
    const char* name;
    json answer;
    std::string said;     // once listed
    std::string again;    // once a run that failed after its first step asked again, told the same
    std::string offered;  // the offer's own line, "" for none
  } cases[] = {
      {"with an offer", {{"names", {"x"}}, {"steps", {4}}, {"unreadable", aside}}, notice + separator + count_of_two(),
       unanswered, offer},
      {"alone", {{"names", json::array()}, {"steps", json::array()}, {"unreadable", aside}},
       notice + separator + count_of_two(), unanswered, ""},
      {"no place", {{"names", json::array()}, {"steps", json::array()}, {"unreadable", 7}}, count_of_two(), unanswered,
       ""},
  };
  start_in_language();
  hear_announcements();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    announced.clear();
    const std::size_t asked = backend.requests("unfinished_removal").size();
    backend.answer("unfinished_removal", Answer::resolve(c.answer));
    load_list({"a", "b"});
    wait_for_requests("unfinished_removal", asked + 1);
    settle();
    EXPECT_EQ(page()["message"], c.said);
    EXPECT_EQ(page()["offer"], c.offered.empty() ? json(nullptr) : json(c.offered));

    // A run that fails once its refs are gone asks anew: the same place is not said again.
    const std::size_t runs = backend.requests("remove_backups").size();
    auto gate = backend.hold("remove_backups", Answer::reject("the command's worker stopped"));
    click_item("a");
    click_confirm();
    wait_for_requests("remove_backups", runs + 1);
    emit_step({"a"}, 1, "end", true);
    gate->open();
    wait_for_requests("unfinished_removal", asked + 2);
    settle();
    EXPECT_EQ(page()["message"], c.again);
    evaluate("true");
    // Said with the offer's words when one came with it.
    const std::string heard = c.offered.empty() ? c.said : c.said + separator + c.offered;
    EXPECT_EQ(std::count(announced.begin(), announced.end(), heard), c.said == count_of_two() ? 0 : 1);
  }

  // Told while a run runs (the backend answers it beside the run): said
  // with the run's outcome. The run holds the command queue, so the answer's
  // arrival is seen by the page's count of answers.
  reload(Answer::resolve(true));
  backend.run_beside("unfinished_removal");
  const std::size_t asked = backend.requests("unfinished_removal").size();
  auto told = backend.hold("unfinished_removal", Answer::resolve(cases[1].answer));
  auto run =
      backend.hold("remove_backups", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}));
  const std::size_t runs = backend.requests("remove_backups").size();
  load_list({"a", "b"});
  wait_for_requests("unfinished_removal", asked + 1);
  click_item("a");
  click_confirm();
  wait_for_requests("remove_backups", runs + 1);
  evaluate("window.answersSeen = 0; "
           "document.addEventListener('ravlin-answer', () => { window.answersSeen += 1; }); true");
  told->open();
  ASSERT_TRUE(run_until([&] { return evaluate("window.answersSeen") == 1; }))
      << "the page never got the answer of unfinished_removal";
  EXPECT_EQ(evaluate("document.getElementById('message-status').textContent"),
            in_language("正在删除 a：先向系统备份服务确认", "Deleting a: checking with the system's backup service first"));
  run->open();
  settle();
  EXPECT_EQ(page()["message"], notice + separator + count_of_one);
}

// Nothing is said again that has not changed: the notice that the service
// did not answer is said once, not again as a refusal or a selection gives
// way to the plain line; a refusal is said again for a second press, but
// once for a held key, whose repeats do nothing.
TEST_F(PageTest, AnUnchangedMessageIsNotSaidAgain) {
  start();
  hear_announcements();
  backend.answer("describe_backups", Answer::resolve(described(false, nullptr, json::array({"v23.0.1.1"}))));
  load_list({"v23.0.3.3", "v23.0.2.2", "v23.0.1.1"});
  wait_until_described();
  const std::string refusal = "v23.0.1.1 是系统最早的备份，不能删除";
  const auto press = [&](const char* key, bool repeat) {
    evaluate(std::string("document.getElementById('v23.0.1.1').dispatchEvent(new KeyboardEvent('keydown', { key: '") +
             key + "', repeat: " + (repeat ? "true" : "false") + ", bubbles: true, cancelable: true })); true");
  };

  said("described", {"系统内查到有 3 个备份；未能连接系统备份服务，无法得知当前版本"});
  click_item("v23.0.1.1");
  said("refused", {refusal});
  click_item("v23.0.2.2");
  said("picked", {});
  EXPECT_EQ(page()["message"], "系统内查到有 3 个备份；未能连接系统备份服务，无法得知当前版本");
  click_item_holding("v23.0.3.3", "ctrl");
  said("two picked", {"已选择 2 个备份"});
  click_item_holding("v23.0.1.1", "ctrl");
  said("refused with two picked", {refusal});
  click_item_holding("v23.0.1.1", "ctrl");
  said("refused again", {refusal});
  // A refused pick picks nothing.
  click_item_holding("v23.0.3.3", "ctrl");
  said("one picked", {});
  click_item_holding("v23.0.2.2", "ctrl");
  said("two again", {"已选择 2 个备份"});

  for (const char* key : {"Enter", " "}) {
    SCOPED_TRACE(key);
    press(key, false);
    for (int repeat = 0; repeat < 5; ++repeat) press(key, true);
    said("held", {refusal});
  }
}

// A refusal or an outcome is heard whole: what the page would say after it
// of its own accord (what a run left undone, told after the run's outcome;
// the next step, after a refused close) shows at once but is said only once
// a screen reader has had the time to say the first, on the page's clock,
// or once a key or a click has come, which lets the screen reader stop
// anyway.
TEST_F(PageTest, ARefusalOrAnOutcomeHoldsWhatComesAfterItUntilItCanHaveBeenHeard) {
  start();
  hear_announcements();
  backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
  const std::string offer = "上次删除未完成：a 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单";
  const std::string third_step = "正在删除 a：第 3/4 步，删除快照目录";
  const auto held_offer = [&] {
    auto run = backend.hold("remove_backups", Answer::reject("the command's worker stopped"));
    auto told = backend.hold("unfinished_removal", Answer::resolve(unfinished({"a"}, {2, 3, 4})));
    const std::size_t runs = backend.requests("remove_backups").size();
    const std::size_t asked = backend.requests("unfinished_removal").size();
    click_item("a");
    click_confirm();
    wait_for_requests("remove_backups", runs + 1);
    emit_step({"a"}, 1, "end", true);
    evaluate("true");
    announced.clear();
    run->open();
    wait_for_requests("unfinished_removal", asked + 1);
    evaluate("window.answersSeen = 0; "
             "document.addEventListener('ravlin-answer', () => { window.answersSeen += 1; }); true");
    told->open();
    // The free space's answer, asked for with it, may come before or after.
    ASSERT_TRUE(run_until([&] { return evaluate("window.answersSeen >= 1") == true; }))
        << "the page never got the answer of unfinished_removal";
    settle();
    said("the outcome, alone", {"a 的引用已删除，之后出错：the command's worker stopped；系统内查到有 2 个备份"});
    EXPECT_EQ(page()["offer"], offer) << "the offer shows at once";
  };
  std::shared_ptr<Gate> running;
  const auto held_step = [&] {
    running = backend.hold("remove_backups", Answer::resolve(nullptr));
    const std::size_t runs = backend.requests("remove_backups").size();
    click_item("a");
    click_confirm();
    wait_for_requests("remove_backups", runs + 1);
    emit_step({"a"}, 2, "start");
    evaluate("true");
    announced.clear();
    evaluate("window.ravlin.event.emit('close-refused', {}); true");
    said("the refused close", {"删除进行中，请等待完成后再关闭窗口；正在删除 a：第 2/4 步，清理系统仓库"});
    emit_step({"a"}, 2, "end", true);
    emit_step({"a"}, 3, "start");
    evaluate("true");
    EXPECT_EQ(page()["message"], third_step + "（已用时 0:00）") << "the next step shows at once";
  };
  // The run ends while its next step is held: that step no longer stands,
  // and only the outcome is said.
  const auto held_step_then_outcome = [&] {
    held_step();
    running->open();
    settle();
    running.reset();
    EXPECT_EQ(page()["message"], "系统内查到有 2 个备份");
  };
  const struct {
    const char* name;
    std::function<void()> first;
    std::string then;  // said once the first can have been heard
  } cases[] = {
      {"an offer after an outcome", held_offer, offer},
      {"a step after a refused close", held_step, third_step},
      {"an outcome after a refused close, its next step held", held_step_then_outcome, "系统内查到有 2 个备份"},
  };
  for (const auto& c : cases) {
    // The page's clock is monotonic: the wall clock set back meanwhile (an
    // NTP step) holds nothing longer.
    for (const char* ended_by : {"time", "time, the wall clock set back", "key"}) {
      SCOPED_TRACE(std::string(c.name) + ", ended by " + ended_by);
      reload(Answer::resolve(true));
      // Nothing left undone as the list shows: the offer comes after the outcome.
      backend.answer("unfinished_removal", Answer::resolve(nullptr));
      load_list({"a", "b", "c"});
      settle();
      evaluate("window.clock = performance.now(); performance.now = () => window.clock; true");
      c.first();
      evaluate("true");
      EXPECT_EQ(announced, std::vector<std::string>{}) << "said while the first could still be heard";
      if (std::string(ended_by) == "time") {
        evaluate("window.clock += 60 * 1000; true");
      } else if (std::string(ended_by) != "key") {
        evaluate("const hourAgo = Date.now() - 3600 * 1000; Date.now = () => hourAgo; window.clock += 60 * 1000; true");
      } else {
        press_key(GDK_KEY_Shift_L);
      }
      EXPECT_TRUE(run_until([&] { return !announced.empty(); }, std::chrono::seconds(30)))
          << "what came after was never said";
      said("then", {c.then});
      if (running) running->open();
      running.reset();
      settle();
    }
  }
}

// The dismiss button stands beside the finish button, reached by Tab after
// it, with the focus ring. Its first press (a click, Enter or Space) asks for
// a second, by the message and its label, which the second click of a
// double-click is not; any other action (a pick, the finish, a run) cancels
// that. The second dismisses the offer for good: on
// success both buttons go and the message says where the record was put,
// with the focus in the list; on a refusal the offer stays. Each message is
// said once.
TEST_F(PageTest, TheDismissButtonAsksOnceThenDismissesTheOffer) {
  start();
  hear_announcements();
  backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
  const json offer = unfinished({"x", "y"}, {3, 4});
  const std::string offered = "上次删除未完成：x、y 的引用已删除，还需删除快照目录、更新启动菜单";
  const std::string asked = "再按一次“确认不再提示”：不再提示这次未完成的删除，删除记录会移到一旁保留";
  backend.answer("unfinished_removal", Answer::resolve(offer));
  backend.answer("remove_backups", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", offer}}));
  backend.answer("finish_removal", Answer::reject("cleanup not finished: the system's backup service is busy"));
  load_list({"a", "b"});
  settle();
  click_item("b");
  const auto focused = [&] { return evaluate("document.activeElement.id"); };

  // Tab goes from the last item to the finish button, the dismiss button and
  // the confirm button (the measure button gives way to the offer's).
  evaluate("document.getElementById('b').focus(); true");
  for (const char* stop : {"finish-cleanup", "dismiss-cleanup", "confirmation"}) {
    press_key(GDK_KEY_Tab);
    wait_for("document.activeElement.id === " + js_string(stop));
  }
  press_key(GDK_KEY_Tab, GDK_SHIFT_MASK);
  wait_for("document.activeElement.id === 'dismiss-cleanup'");
  const char* const ring =
      "[document.activeElement.id, document.activeElement.matches(':focus-visible'), "
      "getComputedStyle(document.activeElement).outlineStyle]";
  EXPECT_TRUE(run_until([&] {
    activate_window();
    return evaluate(ring) == json({"dismiss-cleanup", true, "solid"});
  })) << "the dismiss button never showed the keyboard focus ring: " << evaluate(ring);

  const struct {
    const char* action;
    const char* label;
    std::string message;
    std::vector<std::string> said;
  } steps[] = {
      {"return", "确认不再提示", asked, {asked}},
      {"click b", "不再提示", "系统内查到有 2 个备份", {}},
      // The second click of a double-click came before the question: it asks, and confirms nothing.
      {"double-click", "确认不再提示", asked, {asked}},
      {"click b", "不再提示", "系统内查到有 2 个备份", {}},
      {"space", "确认不再提示", asked, {asked}},
      {"finish", "不再提示", "清理未完成：系统备份服务正忙，请稍后再试",
       {"正在完成清理：先向系统备份服务确认", "清理未完成：系统备份服务正忙，请稍后再试"}},
      {"click", "确认不再提示", asked, {asked}},
      // The run's own outcome; the offer, the same as before, is not said again.
      {"confirm", "不再提示", "系统内查到有 1 个备份", {"正在删除 b：先向系统备份服务确认", "系统内查到有 1 个备份"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    const std::string action = step.action;
    announced.clear();
    if (action == "return" || action == "space") {
      evaluate("document.getElementById('dismiss-cleanup').focus(); true");
      press_key(action == "return" ? GDK_KEY_Return : GDK_KEY_space);
      wait_for("document.getElementById('dismiss-cleanup').textContent === '确认不再提示'");
    }
    if (action == "click") click_dismiss();
    if (action == "double-click") {
      evaluate("for (const detail of [1, 2]) document.getElementById('dismiss-cleanup').dispatchEvent("
               "new MouseEvent('click', { bubbles: true, cancelable: true, detail })); true");
    }
    if (action == "click b") click_item("b");
    if (action == "finish") {
      const std::size_t asked_before = backend.requests("finish_removal").size();
      click_finish();
      wait_for_requests("finish_removal", asked_before + 1);
    }
    if (action == "confirm") {
      const std::size_t asked_before = backend.requests("remove_backups").size();
      click_item("b");
      click_dismiss();
      ASSERT_EQ(page()["dismiss_label"], "确认不再提示");
      announced.clear();
      click_confirm();
      wait_for_requests("remove_backups", asked_before + 1);
    }
    settle();
    run_until([&] { return announced.size() >= step.said.size(); }, std::chrono::seconds(10));
    const json shown = page();
    EXPECT_EQ(shown["dismiss_label"], step.label);
    EXPECT_EQ(shown["message"], step.message);
    EXPECT_EQ(shown["offer"], offered);
    EXPECT_EQ(offer_buttons(shown), json({true, true}));
    EXPECT_EQ(announced, step.said);
  }
  EXPECT_EQ(backend.requests("dismiss_removal"), std::vector<json>()) << "a first press dismissed the offer";

  // The second press: while its answer is on its way the buttons keep their
  // looks and the focus, and neither a press nor a deletion goes through.
  click_item("a");
  evaluate("document.getElementById('dismiss-cleanup').focus(); true");
  auto gate = backend.hold("dismiss_removal", Answer::reject("cleanup not dismissed: another deletion is running"));
  click_dismiss();
  click_dismiss();
  wait_for_requests("dismiss_removal", 1);
  EXPECT_EQ(backend.requests("dismiss_removal")[0], json::object());
  json shown = page();
  EXPECT_EQ(offer_buttons(shown), json({true, true}));
  EXPECT_EQ(shown["confirm_enabled"], false);
  EXPECT_EQ(evaluate("[document.getElementById('finish-cleanup').getAttribute('aria-disabled'), "
                     "document.getElementById('dismiss-cleanup').getAttribute('aria-disabled'), "
                     "document.activeElement.id]"),
            json({"true", "true", "dismiss-cleanup"}));
  const std::size_t finishes = backend.requests("finish_removal").size();
  click_finish();
  click_dismiss();
  gate->open();
  settle();
  EXPECT_EQ(backend.requests("finish_removal").size(), finishes);
  EXPECT_EQ(backend.requests("dismiss_removal").size(), 1u);
  shown = page();
  EXPECT_EQ(shown["message"], "删除记录未移开：另一个删除正在进行");
  EXPECT_EQ(shown["dismiss_label"], "不再提示");
  EXPECT_EQ(offer_buttons(shown), json({true, true}));
  EXPECT_EQ(shown["confirm_enabled"], true);
  EXPECT_EQ(focused(), "dismiss-cleanup");

  // Dismissed: the offer and its buttons go, the focus to the list.
  announced.clear();
  backend.answer("dismiss_removal",
                 Answer::resolve({{"aside", {"/d/removals.json.dismissed-1", "/r/removals.json.dismissed-1"}}}));
  press_key(GDK_KEY_Return);
  wait_for("document.getElementById('dismiss-cleanup').textContent === '确认不再提示'");
  press_key(GDK_KEY_Return);
  wait_for_requests("dismiss_removal", 2);
  settle();
  const std::string dismissed = "不再提示这次未完成的删除，删除记录已移至 /d/removals.json.dismissed-1、/r/removals.json.dismissed-1";
  shown = page();
  EXPECT_EQ(shown["message"], dismissed);
  EXPECT_EQ(offer_buttons(shown), json({false, false}));
  EXPECT_EQ(shown["selected"], json({"a"}));
  EXPECT_EQ(shown["confirm_enabled"], true);
  EXPECT_EQ(focused(), "a");
  run_until([&] { return announced.size() >= 2; }, std::chrono::seconds(10));
  EXPECT_EQ(announced, std::vector<std::string>({asked, dismissed}));
}

// What a dismissal's answer says: where the record was put, or that nothing
// was left to dismiss, which takes the offer away too.
TEST_F(PageTest, ADismissalSaysWhereTheRecordWent) {
  const struct {
    const char* name;
    Answer answer;
    const char* message;
  } cases[] = {
      {"one place", Answer::resolve({{"aside", {"/d/removals.json.dismissed-1"}}}),
       "不再提示这次未完成的删除，删除记录已移至 /d/removals.json.dismissed-1"},
      {"no place", Answer::resolve({{"aside", json::array()}}), "不再提示这次未完成的删除"},
      {"no answer of its own", Answer::resolve(nullptr), "不再提示这次未完成的删除"},
      {"places that are no text", Answer::resolve({{"aside", {7, nullptr}}}), "不再提示这次未完成的删除"},
      {"nothing left", Answer::reject("cleanup not dismissed: nothing is left to finish"), "没有需要完成的清理"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    backend.answer("unfinished_removal", Answer::resolve(unfinished({"x"}, {4})));
    backend.answer("dismiss_removal", c.answer);
    const std::size_t asked = backend.requests("dismiss_removal").size();
    load_list({"a"});
    settle();
    click_dismiss();
    click_dismiss();
    wait_for_requests("dismiss_removal", asked + 1);
    settle();
    const json shown = page();
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(offer_buttons(shown), json({false, false}));
    EXPECT_EQ(shown["items"], json({"a"}));
  }
}

// The backup service deleted a backup itself: it leaves the list and the
// selection, and the others stay as they were.
TEST_F(PageTest, ABackupThatNoLongerExistsLeavesTheListAlone) {
  const struct {
    const char* name;
    std::vector<std::string> picked;
    const char* rejection;
    json items;
    json selected;
    const char* message;
  } cases[] = {
      {"one of three", {"b", "c", "d"}, "backup not deleted: c: it no longer exists", {"a", "b", "d"}, {"b", "d"},
       "c 已不存在，已从列表中移除"},
      {"the only one, named", {"c"}, "backup not deleted: c: it no longer exists", {"a", "b", "d"}, json::array(),
       "c 已不存在，已从列表中移除"},
      {"the only one, unnamed", {"c"}, "backup not deleted: it no longer exists", {"a", "b", "d"}, json::array(),
       "c 已不存在，已从列表中移除"},
      // Which of several went is not told: all stay.
      {"one of two, unnamed", {"b", "c"}, "backup not deleted: it no longer exists", {"a", "b", "c", "d"},
       {"b", "c"}, "删除未完成，这些备份仍然保留：其中有备份已不存在"},
      {"a name not in the run", {"b", "c"}, "backup not deleted: a: it no longer exists", {"a", "b", "c", "d"},
       {"b", "c"}, "删除未完成，这些备份仍然保留：a: it no longer exists"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    const std::size_t asked = backend.requests("remove_backups").size();
    backend.answer("remove_backups", Answer::reject(c.rejection));
    load_list({"a", "b", "c", "d"});
    click_item(c.picked[0]);
    for (std::size_t i = 1; i < c.picked.size(); ++i) {
      evaluate("document.getElementById(" + js_string(c.picked[i]) +
               ").dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })); true");
    }
    click_confirm();
    wait_for_requests("remove_backups", asked + 1);
    settle();
    EXPECT_EQ(backend.requests("remove_backups").back(), json({{"names", c.picked}}));
    json shown = page();
    EXPECT_EQ(shown["items"], c.items);
    EXPECT_EQ(shown["selected"], c.selected);
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["confirm_enabled"], false);
    // A pick offers the deletion again.
    click_item("d");
    shown = page();
    EXPECT_EQ(shown["selected"], json({"d"}));
    EXPECT_EQ(shown["confirm_enabled"], true);
  }
}

// Before a step the run may wait while the service runs a job of its own: the
// message says so, with the time since the wait began, asked again or not,
// and the step's own time once it starts. The page's clock is the test's.
TEST_F(PageTest, AWaitForTheServiceIsSaidAndTimedFromItsStart) {
  start();
  load_list({"a", "b"});
  evaluate("window.clock = performance.now(); performance.now = () => window.clock; true");
  const auto advance = [&](int seconds) {
    evaluate("window.clock += " + std::to_string(seconds * 1000) + "; true");
  };
  // [the live region's words, the running time] once the ticker has drawn `time`.
  const auto line_is = [&](const char* state, const std::string& said, const std::string& time) {
    SCOPED_TRACE(state);
    const std::string elapsed = "（已用时 " + time + "）";
    EXPECT_TRUE(run_until([&] {
      return evaluate("document.getElementById('message-elapsed').textContent") == elapsed;
    })) << "the running time never read " << elapsed << " but "
        << evaluate("document.getElementById('message-elapsed').textContent");
    EXPECT_EQ(evaluate("document.getElementById('message-status').textContent"), said);
  };
  auto gate = backend.hold("remove_backups", Answer::resolve(nullptr));
  click_item("a");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  emit_step({"a"}, 1, "start");
  advance(75);
  line_is("first step", "正在删除 a：第 1/4 步，删除备份引用", "1:15");
  emit_step({"a"}, 1, "end", true);
  emit_step({"a"}, 2, "wait");
  line_is("waiting", "等待系统备份服务完成当前任务", "0:00");
  advance(4);
  line_is("still waiting", "等待系统备份服务完成当前任务", "0:04");
  // The service is asked again: the same wait goes on.
  emit_step({"a"}, 2, "wait");
  advance(2);
  line_is("asked again", "等待系统备份服务完成当前任务", "0:06");
  emit_step({"a"}, 2, "start");
  line_is("second step", "正在删除 a：第 2/4 步，清理系统仓库", "0:00");
  // Another program's step holds the system's step lock: this one waits its
  // turn, timed from its start.
  emit_step({"a"}, 2, "queued");
  advance(3);
  line_is("second step waits its turn", "正在删除 a：第 2/4 步，清理系统仓库：等待先前的删除步骤结束", "0:03");
  emit_step({"a"}, 2, "end", true);
  emit_step({"a"}, 3, "start");
  emit_step({"a"}, 3, "end", true);
  advance(5);
  emit_step({"a"}, 4, "wait");
  line_is("waiting before the last step", "等待系统备份服务完成当前任务", "0:00");
  advance(61);
  line_is("a long wait", "等待系统备份服务完成当前任务", "1:01");
  emit_step({"a"}, 4, "start");
  line_is("last step", "正在删除 a：第 4/4 步，更新启动菜单", "0:00");
  gate->open();
  settle();
  EXPECT_EQ(page()["message"], "系统内查到有 1 个备份");
}

// What the message line says reaches a screen reader through the shell's
// notification label (the web view passes on no live region), once for each
// change of its words: a refusal, again when it is given again, the start of
// each step and of a wait, a refused close, the outcome, how many are
// selected. The running time is drawn beside the words and never said. After
// a run the focus is back in the list.
TEST_F(PageTest, TheShellSaysRefusalsStepsAndOutcomesOnceButNotTheRunningTime) {
  start();
  hear_announcements();
  backend.answer("describe_backups", Answer::resolve(described(true, "b", json::array())));
  load_list({"a", "b", "c"});
  const auto focused = [&] { return evaluate("document.activeElement.id"); };
  // The list's name is the count, said as the focus enters the list.
  said("listed", {});
  EXPECT_EQ(focused(), "backups-list");
  EXPECT_EQ(evaluate("document.getElementById('backups-list').getAttribute('aria-label')"), "系统内查到有 3 个备份");

  click_item("b");
  said("refused pick", {"b 是系统的当前版本，不能删除"});
  press_enter_on("b");
  said("refused pick again", {"b 是系统的当前版本，不能删除"});

  auto gate = backend.hold("remove_backups", Answer::resolve(nullptr));
  click_item("a");
  said("picked: the screen reader says the pick itself", {});
  evaluate("document.getElementById('c').dispatchEvent(new MouseEvent('click', { ctrlKey: true, bubbles: true }))");
  said("two picked", {"已选择 2 个备份"});
  evaluate("document.getElementById('c').dispatchEvent(new MouseEvent('click', { ctrlKey: true, bubbles: true }))");
  said("one left", {});

  evaluate("document.getElementById('confirmation').focus(); true");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  said("deletion started", {"正在删除 a：先向系统备份服务确认"});
  // The confirm button is disabled now: the focus went to the list first.
  EXPECT_EQ(focused(), "a");
  emit_step({"a"}, 1, "start");
  said("first step", {"正在删除 a：第 1/4 步，删除备份引用"});
  emit_step({"a"}, 1, "end", true);
  said("refs deleted: the item goes, the words stay", {});
  EXPECT_EQ(focused(), "b");
  EXPECT_EQ(evaluate("document.getElementById('backups-list').getAttribute('aria-label')"), "系统内查到有 2 个备份");
  emit_step({"a"}, 2, "wait");
  emit_step({"a"}, 2, "wait");
  said("waiting for the service, asked twice", {"等待系统备份服务完成当前任务"});
  emit_step({"a"}, 2, "start");
  said("second step", {"正在删除 a：第 2/4 步，清理系统仓库"});
  evaluate("window.ravlin.event.emit('close-refused', {}); true");
  said("close refused", {"删除进行中，请等待完成后再关闭窗口；正在删除 a：第 2/4 步，清理系统仓库"});
  // Each refused close is said, the same words again.
  evaluate("window.ravlin.event.emit('close-refused', {}); true");
  said("close refused again", {"删除进行中，请等待完成后再关闭窗口；正在删除 a：第 2/4 步，清理系统仓库"});
  // A refused close holds what comes after it for its speaking time (see
  // ARefusalOrAnOutcomeHolds…): a key ends that.
  press_key(GDK_KEY_Shift_L);

  evaluate("window.elapsedBefore = document.getElementById('message-elapsed').textContent; true");
  ASSERT_TRUE(run_until([&] {
    return evaluate("document.getElementById('message-elapsed').textContent !== window.elapsedBefore") == true;
  })) << "the running time was never redrawn";
  said("the running time redrawn", {});

  emit_step({"a"}, 2, "end", true);
  emit_step({"a"}, 3, "start");
  said("third step", {"正在删除 a：第 3/4 步，删除快照目录"});
  gate->open();
  said("deleted", {"系统内查到有 2 个备份"});
  EXPECT_EQ(focused(), "b");

  evaluate("window.ravlin.event.emit('close-refused', {}); true");
  said("close refused after the deletion", {});

  backend.answer("remove_backups", Answer::reject("backup not deleted: the system's backup service is busy"));
  click_item("c");
  said("picked c", {});
  evaluate("document.getElementById('confirmation').focus(); true");
  click_confirm();
  wait_for_requests("remove_backups", 2);
  said("refused run", {"正在删除 c：先向系统备份服务确认", "删除未完成，该备份仍然保留：系统备份服务正忙，请稍后再试"});
  EXPECT_EQ(focused(), "c");
}

// The shell's labels of the notification role are what screen readers speak
// as they show: one for each text, so that a screen reader that comes to one
// late still reads its own text, never seen; the last few are kept. The
// window is named for screen readers (see LanguageTest), its title staying
// empty.
TEST_F(PageTest, TheWindowIsNamedAndEachAnnouncementIsANotificationOfItsOwn) {
  start();
  settle();
  EXPECT_STRNE(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(shell().window()))), "");
  EXPECT_STREQ(gtk_window_get_title(shell().window()), "");
  EXPECT_TRUE(announcers().empty());
  evaluate("for (let i = 1; i <= 10; ++i) window.ravlin.announce(`一 two ${i}`); true");
  settle();
  const std::vector<GtkLabel*> labels = announcers();
  ASSERT_EQ(labels.size(), 8u);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    GtkWidget* label = GTK_WIDGET(labels[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(gtk_label_get_text(labels[i]), "一 two " + std::to_string(i + 3));
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(label)), ATK_ROLE_NOTIFICATION);
    EXPECT_EQ(gtk_widget_get_opacity(label), 0.0);
    // The newest shows; those before it are hidden again.
    EXPECT_EQ(gtk_widget_get_visible(label), i + 1 == labels.size());
  }
}

// Tab and Shift+Tab go round the page, whichever element had the focus: past
// the last stop to the first and back, on the welcome screen and the list.
TEST_F(PageTest, TabAndShiftTabGoRoundThePage) {
  start();
  settle();
  const auto focused = [&] { return evaluate("document.activeElement.id"); };
  press_key(GDK_KEY_Tab);
  wait_for("document.activeElement.id === 'authorize-btn'");
  press_key(GDK_KEY_Tab);
  wait_for("document.activeElement.id === 'authorize-btn'");
  load_list({"a", "b"});
  // The list itself has the focus as it shows; Down goes into it.
  EXPECT_EQ(focused(), "backups-list");
  click_item("b");
  const struct {
    guint key;
    bool shift;
    const char* lands_on;
  } presses[] = {{GDK_KEY_Down, false, "a"},           {GDK_KEY_Tab, false, "b"},
                 {GDK_KEY_Tab, false, "measure-space"},  {GDK_KEY_Tab, false, "confirmation"},
                 {GDK_KEY_Tab, false, "a"},              {GDK_KEY_Tab, true, "confirmation"},
                 {GDK_KEY_Tab, true, "measure-space"},   {GDK_KEY_Tab, true, "b"}};
  for (const auto& press : presses) {
    press_key(press.key, press.shift ? GDK_SHIFT_MASK : GdkModifierType(0));
    wait_for("document.activeElement.id === " + js_string(press.lands_on));
  }
}

// Each item is named as words apart, name, mark and details, with pauses
// that speech reads; its words hold the same pauses unseen (a screen reader
// reading the whole window reads them), and the visible separators unheard.
// The tooltip is on its words, not on the item, where a screen reader would
// read it a second time. A backup that cannot be deleted is unavailable, and
// its name says so.
// The web view's accessibility tree is not open to these tests.
TEST_F(PageTest, ItemsAreNamedAsWordsApartWithTheirTooltipOnTheirWords) {
  const std::string long_note = "a note " + std::string(300, 'n') + " that ends here";
  start();
  backend.answer("describe_backups",
                 Answer::resolve(described(true, "v23.0.2.2", json::array({"v23.0.1.20240318"}),
                                           {{"v23.0.1.20240318", {{"time", 1710752400}}},
                                            {"v23.0.3.3", {{"kind", 1}, {"note", long_note}}}})));
  load_list({"v23.0.3.3", "v23.0.2.2", "v23.0.1.20240318", "plain", ""});
  const json items = evaluate(R"js(Array.from(document.getElementById('backups-list').children, (li) => {
    const words = li.querySelector('.backup-text');
    const heard = words.cloneNode(true);
    heard.querySelectorAll('[aria-hidden=true]').forEach((element) => element.remove());
    return [li.getAttribute('aria-label'), li.title, words.title, heard.textContent,
            words.scrollWidth > words.clientWidth, li.getAttribute('aria-disabled')];
  }))js");
  EXPECT_EQ(items, json({{"v23.0.3.3，手动备份，" + long_note, "", "v23.0.3.3，手动备份 · " + long_note,
                          "v23.0.3.3，手动备份，" + long_note, true, nullptr},
                         {"v23.0.2.2，当前版本，不能删除", "", "v23.0.2.2，当前版本", "v23.0.2.2，当前版本", false, "true"},
                         {"v23.0.1.20240318，最早的备份，不能删除，2024-03-18 09:00", "",
                          "v23.0.1.20240318，最早的备份，2024-03-18 09:00",
                          "v23.0.1.20240318，最早的备份，2024-03-18 09:00", false, "true"},
                         {"plain", "", "plain", "plain", false, nullptr},
                         {"", "", "", "", false, nullptr}}));
  EXPECT_EQ(page()["items"], json({"v23.0.3.3手动备份 · " + long_note, "v23.0.2.2当前版本",
                                   "v23.0.1.20240318最早的备份2024-03-18 09:00", "plain", ""}));
  // The item's role and selection are the listbox's as before.
  click_item("plain");
  EXPECT_EQ(evaluate("document.getElementById('plain').getAttribute('aria-selected')"), "true");
}

// A screen reader keeps the name an element first had: an item whose words
// change when the service's answer comes is drawn anew, with the focus if it
// had it, and so is the list when its count changes.
TEST_F(PageTest, AnItemWhoseWordsChangeIsDrawnAnewWithTheFocus) {
  start();
  auto gate = backend.hold("describe_backups", Answer::resolve(described(true, "b", json::array())));
  load_list({"a", "b"});
  evaluate("window.before = [document.getElementById('a'), document.getElementById('b'),"
           " document.getElementById('backups-list')]; document.getElementById('b').focus(); true");
  EXPECT_EQ(evaluate("document.getElementById('b').getAttribute('aria-label')"), "b");
  gate->open();
  wait_until_described();
  EXPECT_EQ(evaluate(R"js((() => {
    const b = document.getElementById('b');
    return [b !== window.before[1], document.activeElement === b, b.getAttribute('aria-label'),
            b.getAttribute('aria-disabled'), document.getElementById('a') === window.before[0],
            document.getElementById('backups-list') === window.before[2]];
  })())js"),
            json({true, true, "b，当前版本，不能删除", "true", true, true}));

  delete_item("a");
  EXPECT_EQ(evaluate(R"js([document.getElementById('backups-list') !== window.before[2],
    document.getElementById('backups-list').getAttribute('aria-label'), document.activeElement.id])js"),
            json({true, "系统内查到有 1 个备份", "b"}));
  // The list put in anew still takes Down into it.
  evaluate("document.getElementById('backups-list').focus(); true");
  press_key(GDK_KEY_Down);
  wait_for("document.activeElement.id === 'b'");
}

// The list shows at once and takes the focus once the backup service has
// told what it tells of the backups, or its request has failed: a screen
// reader that reads the list as its items are drawn anew says nothing of it.
// The marks alone, with descriptions still to come, do not free it; a person
// who moves the focus first keeps it.
struct ListFocusCase {
  std::string label;
  Answer answer;
  bool focus_first;
  std::string focused;
};

void PrintTo(const ListFocusCase& c, std::ostream* out) { *out << c.label; }

class ListFocusTest : public PageTest, public ::testing::WithParamInterface<ListFocusCase> {
 public:
  static std::vector<ListFocusCase> cases() {
    const Answer answered = Answer::resolve(described(true, "a", json::array()));
    return {{"answered", answered, false, "backups-list"},
            {"service_absent", Answer::resolve(described(false, nullptr, json::array())), false, "backups-list"},
            {"request_failed", Answer::reject("describe_backups failed"), false, "backups-list"},
            {"item_focused_first", answered, true, "b"}};
  }
};

TEST_P(ListFocusTest, TheListTakesTheFocusOnceTheServiceHasAnswered) {
  const ListFocusCase& c = GetParam();
  start();
  auto gate = backend.hold("describe_backups", c.answer);
  load_list({"a", "b"});
  EXPECT_EQ(evaluate("document.getElementById('a').textContent"), "a") << "the names show at once";
  evaluate("window.ravlin.event.emit('backups-marked', { service: true, active: 'a', oldest: [] }); true");
  EXPECT_NE(evaluate("document.activeElement.id"), "backups-list") << "the focus came before the answer";
  if (c.focus_first) evaluate("document.getElementById('b').focus(); true");
  gate->open();
  wait_for("document.activeElement.id === " + js_string(c.focused));
}

INSTANTIATE_TEST_SUITE_P(Answers, ListFocusTest, ::testing::ValuesIn(ListFocusTest::cases()),
                         [](const ::testing::TestParamInfo<ListFocusCase>& info) { return info.param.label; });

// On a system it does not support, nothing takes the focus: the one text is said.
TEST_F(PageTest, TheUnsupportedScreenSaysItsText) {
  auto gate = backend.hold("sysytem_available", Answer::resolve(false));
  open(backend.handler());
  wait_until_loaded();
  wait_for_requests("sysytem_available", 1);
  hear_announcements();
  gate->open();
  EXPECT_TRUE(run_until([&] { return !announced.empty(); })) << "nothing was announced";
  settle();
  EXPECT_EQ(announced, std::vector<std::string>{"本工具暂时仅支持DeepinV23 Linux系统，不便之处，还请见谅"});
}

// Both languages have every text, with the same placeholders; the Chinese
// side is what the document itself says.
TEST_F(PageTest, TheMessageTableHasEveryTextInBothLanguages) {
  start();
  settle();
  const json table = call_async(R"js(
    const { documentLanguage, format, messages, placeholders } = await import('/messages.js');
    const languages = Object.keys(messages);
    const keys = [...new Set(languages.flatMap((language) => Object.keys(messages[language])))].sort();
    const differences = [];
    for (const key of keys) {
      const forms = languages.map((language) =>
        Object.hasOwn(messages[language], key) ? placeholders(messages[language][key]).join(',') : null);
      if (forms.some((form) => form !== forms[0])) differences.push([key, ...forms]);
    }
    const own = (selector) => Array.from(document.querySelectorAll(selector), (element) => element.textContent);
    return {
      languages,
      documentLanguage,
      differences,
      document: [...own('#welcome-using li'), ...own('#authorize-btn'), ...own('#unwelcome-using'),
                 ...own('#confirmation'), format('zh-CN', 'feedback', { address: '' })],
      table: ['note_scope', 'note_password', 'note_care', 'note_privacy', 'note_vendor', 'start', 'unsupported',
              'confirm'].map((key) => format('zh-CN', key)).concat(own('.bottom-bar-container > p')[0]
                  .slice(0, format('zh-CN', 'feedback', { address: '' }).length)),
      // A person's data fills a placeholder as it stands, braces included.
      filled: format('en', 'protected_active', { name: '{name} <b>' }),
      plural: [format('en', 'count', { count: 1 }), format('en', 'count', { count: 2 }),
               format('zh-CN', 'count', { count: 1 })],
    };
  )js");
  EXPECT_EQ(table["languages"], json({"zh-CN", "en"}));
  EXPECT_EQ(table["documentLanguage"], "zh-CN");
  EXPECT_EQ(table["differences"], json::array()) << "[key, placeholders in each language]";
  EXPECT_EQ(table["table"], table["document"]);
  EXPECT_EQ(table["filled"], "{name} <b> is the system's active version and cannot be deleted");
  EXPECT_EQ(table["plural"], json({"Found 1 backup on this system", "Found 2 backups on this system",
                                   "系统内查到有 1 个备份"}));
}

// Every text that a person sees in each state of the page, in the language
// that the desktop's environment chooses: the program's own choice, from the
// same environment variables, carried to the page by the shell.
struct LanguageCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> environment;
  bool english;
  const char* pictures;  // the file name prefix of its screenshots; null: none
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.name; }

class PageLanguageTest : public PageTest, public ::testing::WithParamInterface<LanguageCase> {};

// The texts that are rendered, in document order, the message line as one,
// with the running time of a step written "M:SS".
const char* const kVisibleTexts = R"js((() => {
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  // The message line, and an item's details, read as one text each.
  const groupOf = (node) => node.parentElement.closest('#backups_count_msg, .backup-details');
  let lastGroup = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.trim();
    const element = node.parentElement;
    if (!text || element.getClientRects().length === 0 || getComputedStyle(element).visibility !== 'visible') continue;
    // The pauses between an item's words are for speech alone.
    if (element.closest('.unseen')) continue;
    const group = groupOf(node);
    // A group's text keeps the spaces between its parts.
    const shown = (group ? node.data.trimStart() : text).replace(/[0-9]+:[0-9]{2}(?=）| so far)/, 'M:SS');
    if (group && group === lastGroup) texts[texts.length - 1] += node.data.replace(/[0-9]+:[0-9]{2}(?=）| so far)/, 'M:SS');
    else texts.push(shown);
    lastGroup = group;
  }
  return texts;
})())js";

// What the layout checks below measure an element by: how many lines its
// text takes, and its box.
#define LAYOUT_MEASURES                                                                              \
  "const lines = (element) => {\n"                                                                   \
  "  const range = document.createRange();\n"                                                        \
  "  range.selectNodeContents(element);\n"                                                           \
  "  return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.bottom))).size;\n" \
  "};\n"                                                                                             \
  "const box = (element) => element.getBoundingClientRect();\n"

// Where the message line of an English page lies: at the list box's inset or
// further right, clear of the button, in two lines at most with nothing cut;
// and the button's label in one line.
const char* const kMessageLayout = "(() => {\n" LAYOUT_MEASURES R"js(
  const line = document.getElementById('backups_count_msg');
  const button = document.getElementById('confirmation');
  return {
    inset: box(line).left >= box(document.getElementById('backups-list')).left,
    clear_of_button: box(line).right <= box(button).left,
    lines: lines(line) <= 2 ? 'at most two' : `${lines(line)}`,
    whole: line.scrollHeight <= line.clientHeight && line.scrollWidth <= line.clientWidth,
    inside_bar: box(line).top >= box(line.parentElement).top && box(line).bottom <= box(line.parentElement).bottom,
    button_lines: lines(button),
  };
})())js";

// kMessageLayout of a line that fits as it should.
json message_fits() {
  return {{"inset", true},        {"clear_of_button", true}, {"lines", "at most two"},
          {"whole", true},        {"inside_bar", true},      {"button_lines", 1}};
}

TEST_P(PageLanguageTest, EveryVisibleTextIsInTheChosenLanguage) {
  const LanguageCase& c = GetParam();
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  for (const auto& [name, value] : c.environment) setenv(name, value, 1);
  shell::AppContext context = app_context();
  context.language = desktop_page_language();
  start(Answer::resolve(true), context);
  settle();

  // [state, its texts in Chinese, in English]; the feedback address is the build's.
  const std::string address = evaluate("document.querySelector('.bottom-bar-container > p').textContent")
                                  .get<std::string>()
                                  .substr(c.english ? std::string("Feedback: ").size()
                                                    : std::string("反馈邮箱：").size());
  const auto expect_texts = [&](const char* state, const json& chinese, const json& english) {
    SCOPED_TRACE(state);
    EXPECT_EQ(evaluate(kVisibleTexts), c.english ? english : chinese);
    EXPECT_EQ(evaluate("document.documentElement.lang"), c.english ? "en" : "zh-CN");
  };
  const auto picture = [&](const char* state) {
    if (c.pictures == nullptr) return;
    call_async("await document.querySelector('img').decode(); await document.fonts.ready; return true;");
    save_snapshot(artifact_dir() / (std::string(c.pictures) + "-" + state + ".png"));
  };

  expect_texts("welcome",
               {"本工具仅为V23提供系统备份删除功能", "工作过程中需要多次输入密码，请勿中断操作",
                "备份删除后，难以恢复，请谨慎操作", "本工具不会收集及上传任何个人信息，请放心使用",
                "若官方有提供类似功能，请直接使用官方工具", "现在开始查找吧！", "反馈邮箱：" + address},
               {"This tool only deletes system backups, and only on Deepin V23",
                "It asks for your password several times while it works; do not interrupt it",
                "A deleted backup is hard to recover, so act with care",
                "This tool neither collects nor uploads any personal information",
                "If Deepin itself offers the same function, use its official tool instead", "Find my backups now!",
                "Feedback: " + address});
  picture("welcome");

  // A listing that was not authorized says so under the start button.
  backend.answer("list_ravlin_restorations", Answer::resolve(json({"false"})), listing_failed(127));
  click_start();
  wait_for_requests("list_ravlin_restorations", 1);
  settle();
  expect_texts("listing not authorized",
               {"本工具仅为V23提供系统备份删除功能", "工作过程中需要多次输入密码，请勿中断操作",
                "备份删除后，难以恢复，请谨慎操作", "本工具不会收集及上传任何个人信息，请放心使用",
                "若官方有提供类似功能，请直接使用官方工具", "现在开始查找吧！", "未能查找备份：未获授权",
                "反馈邮箱：" + address},
               {"This tool only deletes system backups, and only on Deepin V23",
                "It asks for your password several times while it works; do not interrupt it",
                "A deleted backup is hard to recover, so act with care",
                "This tool neither collects nor uploads any personal information",
                "If Deepin itself offers the same function, use its official tool instead", "Find my backups now!",
                "Could not look for backups: it was not authorized", "Feedback: " + address});
  picture("listing-refused");

  reload(Answer::resolve(false));
  settle();
  expect_texts("unsupported", {"本工具暂时仅支持DeepinV23 Linux系统，不便之处，还请见谅", "反馈邮箱：" + address},
               {"For now this tool supports only Deepin V23 Linux. Sorry for the inconvenience",
                "Feedback: " + address});
  picture("unsupported");

  reload(Answer::resolve(true));
  backend.answer("describe_backups",
                 Answer::resolve(described(false, nullptr, json::array({"v23.0.1.1"}),
                                           {{"v23.0.2.2", {{"time", 1732959000}, {"kind", 2}, {"version", "UOS-V23"}}},
                                            {"v23.0.3.3", {{"kind", 0}}}})));
  // polkit keeps the listing's authorization: each backup's figure comes
  // without a button; the first backup, which cannot be deleted, shows none.
  backend.answer("measure_space",
                 measured({{{"v23.0.3.3"}, 1234000000, 0},
                           {{"v23.0.2.2"}, 350000000, 61000000},
                           {{"v23.0.2.2", "v23.0.3.3"}, 2000000000, 0}}),
                 {{"space-measuring", nullptr}});
  load_list({"v23.0.3.3", "v23.0.2.2", "v23.0.1.1"});
  wait_until_described();
  expect_texts("list",
               {"v23.0.3.3", "系统更新前", "可释放 1.2 GB", "v23.0.2.2", "2024-11-30 09:30 · 安装时 · UOS-V23",
                "可释放 350.0 MB，/boot 61.0 MB", "v23.0.1.1", "最早的备份",
                "系统内查到有 3 个备份；未能连接系统备份服务，无法得知当前版本", "确认删除"},
               {"v23.0.3.3", "before a system update", "frees 1.2 GB", "v23.0.2.2",
                "2024-11-30 09:30 · at installation · UOS-V23", "frees 350.0 MB, /boot 61.0 MB", "v23.0.1.1",
                "first backup", "Found 3 backups on this system. The backup service did not answer: active version unknown",
                "Confirm deletion"});
  picture("list");

  const json list_texts = evaluate(kVisibleTexts);
  // The Chinese page keeps the layout it always had.
  const auto check_layout = [&] {
    if (!c.english) return;
    EXPECT_EQ(evaluate(kMessageLayout), message_fits());
  };
  check_layout();
  const auto message_is = [&](const char* state, const std::string& chinese, const std::string& english) {
    json expected = list_texts;
    expected[expected.size() - 2] = c.english ? english : chinese;
    SCOPED_TRACE(state);
    EXPECT_EQ(evaluate(kVisibleTexts), expected);
    check_layout();
  };
  click_item("v23.0.1.1");
  message_is("protected", "v23.0.1.1 是系统最早的备份，不能删除",
             "v23.0.1.1 is the system's first backup and cannot be deleted");

  // The deletion leaves its later steps undone: the page offers to finish them.
  auto gate = backend.hold("remove_backups",
                           Answer::resolve({{"space", nullptr},
                                            {"freed", 0},
                                            {"unfinished", unfinished({"v23.0.3.3"}, {2, 3, 4})}}));
  pick_all({"v23.0.3.3", "v23.0.2.2"});
  message_is("two selected", "删除所选 2 个备份可释放 3.6 GB，/boot 61.0 MB；未能连接系统备份服务，无法得知当前版本",
             "2 selected, freeing 3.6 GB, /boot 61.0 MB. The backup service did not answer: active version unknown");
  picture("selected");
  click_item("v23.0.3.3");
  message_is("one selected", "删除所选 1 个备份可释放 1.2 GB；未能连接系统备份服务，无法得知当前版本",
             "1 selected, freeing 1.2 GB. The backup service did not answer: active version unknown");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  message_is("deleting, before its first step", "正在删除 v23.0.3.3：先向系统备份服务确认（已用时 M:SS）",
             "Deleting v23.0.3.3: checking with the system's backup service first (M:SS so far)");
  const auto step = [&](int number, const char* phase) { emit_step({"v23.0.3.3"}, number, phase, false); };
  step(2, "wait");
  message_is("waiting", "等待系统备份服务完成当前任务（已用时 M:SS）",
             "Waiting for the system's backup service to finish its current task (M:SS so far)");
  step(2, "start");
  message_is("deleting", "正在删除 v23.0.3.3：第 2/4 步，清理系统仓库（已用时 M:SS）",
             "Deleting v23.0.3.3: step 2 of 4, cleaning the system repository (M:SS so far)");
  // The longest text of a step: a refused close with the step with the longest action.
  evaluate("window.ravlin.event.emit('close-refused', null); true");
  message_is("close refused", "删除进行中，请等待完成后再关闭窗口；正在删除 v23.0.3.3：第 2/4 步，清理系统仓库（已用时 M:SS）",
             "Wait for the deletion to end before you close the window. Deleting v23.0.3.3: step 2 of 4, cleaning "
             "the system repository (M:SS so far)");
  picture("close-refused");
  step(2, "end");
  step(3, "start");
  message_is("next step", "正在删除 v23.0.3.3：第 3/4 步，删除快照目录（已用时 M:SS）",
             "Deleting v23.0.3.3: step 3 of 4, removing the snapshot folder (M:SS so far)");
  picture("deleting");
  step(3, "end");
  step(4, "start");
  step(4, "end");
  gate->open();
  wait_for("document.getElementById('v23.0.3.3') === null");

  // From here on the finish and dismiss buttons stand beside the confirm
  // button, and what is left undone has its line above them. The run left
  // steps undone: what the tree holds now is not known, so the figures go;
  // the measure button asks once the offer has gone.
  const json offered_texts = {
      list_texts[3],
      list_texts[4],
      list_texts[6],
      list_texts[7],
      c.english ? "Unfinished deletion of v23.0.3.3; still to do: repository cleanup, snapshot removal, boot menu update"
                : "上次删除未完成：v23.0.3.3 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单",
      "(the message)",
      c.english ? "Finish cleanup" : "完成清理",
      "(the dismiss button)",
      list_texts[9]};
  json offered = offered_texts;
  std::string dismiss_label = c.english ? "Dismiss" : "不再提示";
  const auto offer_is = [&](const char* state, const std::string& chinese, const std::string& english) {
    json expected = offered;
    for (json& text : expected) {
      if (text == "(the message)") text = c.english ? english : chinese;
      if (text == "(the dismiss button)") text = dismiss_label;
    }
    SCOPED_TRACE(state);
    EXPECT_EQ(evaluate(kVisibleTexts), expected);
    check_layout();
  };
  // What was measured before the run, beside what df measured after it.
  offer_is("deleted, steps left undone", "系统内查到有 2 个备份；预计释放 1.2 GB，可用空间未见增加",
           "Found 2 backups on this system. Expected to free 1.2 GB, freed nothing");
  picture("longest");

  auto finish = backend.hold("finish_removal",
                             Answer::reject("cleanup not finished: the system's backup service is busy"));
  click_finish();
  wait_for_requests("finish_removal", 1);
  offer_is("finishing, before its first step", "正在完成清理：先向系统备份服务确认（已用时 M:SS）",
           "Finishing cleanup: checking with the system's backup service first (M:SS so far)");
  step(2, "start");
  evaluate("window.ravlin.event.emit('close-refused', null); true");
  offer_is("close refused while finishing",
           "清理进行中，请等待完成后再关闭窗口；正在完成清理：第 2/4 步，清理系统仓库（已用时 M:SS）",
           "Keep the window open until the cleanup ends. Finishing cleanup: step 2 of 4, cleaning the system "
           "repository (M:SS so far)");
  picture("finishing");
  finish->open();
  settle();
  offer_is("finish refused", "清理未完成：系统备份服务正忙，请稍后再试",
           "The cleanup was not finished, as the system's backup service is busy; try again later");

  // The dismiss button asks for a second press; the pick of the deletion below cancels it.
  evaluate("document.getElementById('dismiss-cleanup').click(); true");
  dismiss_label = c.english ? "Confirm dismiss" : "确认不再提示";
  offer_is("dismiss to be confirmed",
           "再按一次“确认不再提示”：不再提示这次未完成的删除，删除记录会移到一旁保留",
           "Press “Confirm dismiss” to stop offering this unfinished deletion; its record is moved aside and kept");
  picture("dismiss");
  dismiss_label = c.english ? "Dismiss" : "不再提示";

  backend.answer("remove_backups", Answer::reject("backup not deleted: the system's backup service is busy"));
  delete_item("v23.0.2.2");
  offer_is("refused", "删除未完成，该备份仍然保留：系统备份服务正忙，请稍后再试",
           "Not deleted: the backup is kept, as the system's backup service is busy; try again later");
  backend.answer("remove_backups", Answer::reject("backup not deleted: the authentication was dismissed"));
  delete_item("v23.0.2.2");
  offer_is("dialog dismissed", "删除未完成，该备份仍然保留：你取消了身份验证",
           "Not deleted: the backup is kept, as you cancelled the authentication");

  backend.answer("remove_backups", Answer::reject("backup not deleted: v23.0.2.2: it no longer exists"));
  delete_item("v23.0.2.2");
  offered.erase(0);
  offered.erase(0);
  offer_is("no longer exists", "v23.0.2.2 已不存在，已从列表中移除",
           "v23.0.2.2 no longer exists and was taken off the list");

  backend.answer("finish_removal", Answer::reject("cleanup not finished: nothing is left to finish"));
  click_finish();
  wait_for_requests("finish_removal", 2);
  settle();
  offered.erase(offered.end() - 3, offered.end() - 1);
  offered.erase(offered.end() - 3);
  offered.insert(offered.end() - 1, c.english ? "Measure space" : "计算可释放空间");
  offer_is("nothing left to finish", "没有需要完成的清理", "Nothing is left to clean up");

  reload(Answer::resolve(true));
  backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
  load_list({});
  wait_until_described();
  expect_texts("no backups", {"没有查到备份文件，您的系统非常清洁！！", "确认删除"},
               {"No backups found: your system is very clean!", "Confirm deletion"});
}

INSTANTIATE_TEST_SUITE_P(
    Environments, PageLanguageTest,
    ::testing::Values(LanguageCase{"LangEnglish", {{"LANG", "en_US.UTF-8"}}, true, "page-en"},
                      LanguageCase{"LanguageGermanThenEnglish", {{"LANGUAGE", "de:en"}}, true, nullptr},
                      LanguageCase{"LangChinese", {{"LANG", "zh_CN.UTF-8"}}, false, "page-zh"},
                      LanguageCase{"NoLanguage", {}, false, nullptr},
                      // A list is read up to the first language the page has.
                      LanguageCase{"LanguageFrenchThenChinese", {{"LANGUAGE", "fr:zh_CN"}}, false, nullptr},
                      LanguageCase{"LanguageOthersOnly", {{"LANGUAGE", "de:fr"}, {"LANG", "zh_CN.UTF-8"}}, true, nullptr}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return std::string(info.param.name); });

// The longest English messages with names as the system gives them, and more
// backups than one digit counts, still fit beside the button.
// The Chinese outcome of a run takes two lines, and breaks between its
// phrases, never inside one: "可用空间增加了 114.7 kB" stays whole.
TEST_F(PageTest, TheChineseOutcomeBreaksBetweenItsPhrases) {
  start();
  std::vector<std::string> names;
  for (int day = 10; day < 22; ++day) names.push_back("v23.0.4.202411" + std::to_string(day));
  backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
  load_list(names);
  backend.answer("remove_backups",
                 Answer::resolve({{"space",
                                   {{"backups", {{"target", "/"}, {"available", 64012345678}, {"size", 128000000000}}},
                                    {"boot", {{"target", "/boot"}, {"available", 1512345678}, {"size", 2000000000}}}}},
                                  {"freed", 114700},
                                  {"unfinished", nullptr}}));
  delete_item(names[0]);
  EXPECT_EQ(page()["message"], "系统内查到有 11 个备份；可用空间 64.0 GB，/boot 可用 1.5 GB；可用空间增加了 114.7 kB");
  EXPECT_EQ(evaluate(R"js((() => {
    const lines = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.bottom))).size;
    };
    return [lines(document.getElementById('message-status')),
            Array.from(document.querySelectorAll('#message-status > .phrase'), (phrase) => [phrase.textContent, lines(phrase)])];
  })())js"),
            json::array({2, json::array({json::array({"；可用空间 64.0 GB，/boot 可用 1.5 GB", 1}),
                                         json::array({"；可用空间增加了 114.7 kB", 1})})}));
}

TEST_F(PageTest, LongEnglishMessagesFitInTwoLinesBesideTheButton) {
  shell::AppContext context = app_context();
  context.language = "en";
  start(Answer::resolve(true), context);
  std::vector<std::string> names;
  for (int day = 10; day < 22; ++day) names.push_back("v23.0.4.202411" + std::to_string(day));
  backend.answer("describe_backups", Answer::resolve(described(false, nullptr, json::array())));
  // Measured: beside the offer's buttons, no measure button.
  backend.answer("measure_space", measured({}));
  load_list(names);
  const auto fits = [&](const char* state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(evaluate(kMessageLayout), message_fits())
        << evaluate("document.getElementById('backups_count_msg').textContent");
  };
  fits("service unknown");

  // Two backups whose later steps are all left undone, beside both buttons.
  auto gate = backend.hold("remove_backups",
                           Answer::resolve({{"space", nullptr},
                                            {"freed", 0},
                                            {"unfinished", unfinished({names[0], names[1]}, {2, 3, 4})}}));
  click_item(names[0]);
  evaluate("document.getElementById(" + js_string(names[1]) +
           ").dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })); true");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  const json run = {names[0], names[1]};
  emit_step(run, 2, "start");
  evaluate("window.ravlin.event.emit('close-refused', {}); true");
  fits("close refused during the longest step");
  emit_step(run, 2, "end", false);
  gate->open();
  settle();
  EXPECT_EQ(page()["message"], "Found 10 backups on this system");
  EXPECT_EQ(page()["offer"], "Unfinished deletion of " + names[0] + ", " + names[1] +
                                 "; still to do: repository cleanup, snapshot removal, boot menu update");
  EXPECT_EQ(offer_buttons(page()), json({true, true}));
  fits("two backups with three steps left undone");
  evaluate("document.getElementById('dismiss-cleanup').click(); true");
  EXPECT_EQ(page()["dismiss_label"], "Confirm dismiss");
  fits("the dismissal to be confirmed, beside the longer label");

  auto finish = backend.hold("finish_removal", Answer::reject("cleanup not finished: a system rollback is pending"));
  click_finish();
  wait_for_requests("finish_removal", 1);
  emit_step(run, 2, "wait");
  fits("waiting for the service's own job");
  emit_step(run, 2, "start");
  evaluate("window.ravlin.event.emit('close-refused', {}); true");
  fits("close refused while finishing");
  finish->open();
  settle();
  fits("finish refused, with its reason");

  backend.answer("remove_backups", Answer::reject("backup not deleted: a system rollback is pending"));
  delete_item(names[2]);
  fits("not deleted, with its reason");
  backend.answer("remove_backups", Answer::reject("backup not deleted: it no longer exists"));
  delete_item(names[2]);
  fits("no longer exists");
}

// Where the offer's own line lies and what it holds: between the list box
// and the bottom bar, inside the list box's insets, in two lines at most with
// nothing cut; the finish and dismiss buttons describe themselves by it, and
// stand with the confirm button in one row, each label on one line.
const char* const kOfferLayout = "(() => {\n" LAYOUT_MEASURES R"js(
  const offer = document.getElementById('cleanup-offer');
  const list = document.getElementById('backups-list');
  const bar = document.getElementById('interactions');
  const buttons = ['finish-cleanup', 'dismiss-cleanup', 'confirmation'].map((id) => document.getElementById(id));
  return {
    shown: offer.getClientRects().length > 0,
    words: offer.textContent,
    lines: lines(offer) <= 2 ? 'at most two' : `${lines(offer)}`,
    whole: offer.scrollWidth <= offer.clientWidth && offer.scrollHeight <= offer.clientHeight &&
           !offer.textContent.includes('…'),
    between: box(list).bottom <= box(offer).top && box(offer).bottom <= box(bar).top,
    inset: box(offer).left >= box(list).left && box(offer).right <= box(list).right,
    described: buttons.slice(0, 2).map((button) => {
      const by = button.getAttribute('aria-describedby');
      return [by, document.getElementById(by)?.textContent ?? null];
    }),
    one_row: buttons.every((button) => Math.abs(box(button).top + box(button).bottom -
                                                 box(buttons[0]).top - box(buttons[0]).bottom) <= 2) &&
             buttons.every((button) => lines(button) === 1),
  };
})())js";

// What an earlier deletion left undone has a line of its own while the offer
// to finish it stands: picks by click or keyboard leave it as it is, three
// names of the system's naming scheme with all three steps hold in its two
// lines, and a deletion that succeeds says its own outcome and the space it
// gave back, while the older offer stays on its line and is not said again.
TEST_P(PageTextsTest, TheOfferKeepsItsOwnLineAndWords) {
  const std::vector<std::string> left = {"v23.0.1.20240318", "v23.0.1.20240317", "v23.0.1.20240316"};
  const std::string offer = in_language(
      "上次删除未完成：v23.0.1.20240318、v23.0.1.20240317、v23.0.1.20240316 的引用已删除，"
      "还需清理系统仓库、删除快照目录、更新启动菜单",
      "Unfinished deletion of v23.0.1.20240318, v23.0.1.20240317, v23.0.1.20240316; still to do: repository "
      "cleanup, snapshot removal, boot menu update");
  start_in_language();
  hear_announcements();
  backend.answer("describe_backups", Answer::resolve(described(true, nullptr, json::array())));
  backend.answer("unfinished_removal", Answer::resolve(unfinished(left, {2, 3, 4})));
  backend.answer("remove_backups",
                 Answer::resolve({{"space", nullptr}, {"freed", 2500000000}, {"unfinished", unfinished(left, {2, 3, 4})}}));
  const std::vector<std::string> names = {"v23.0.4.20241130", "v23.0.3.20240927", "v23.0.2.20240602"};
  load_list(names);
  settle();
  const json expected_layout = {{"shown", true},
                                {"words", offer},
                                {"lines", "at most two"},
                                {"whole", true},
                                {"between", true},
                                {"inset", true},
                                {"described", json::array({json::array({"cleanup-offer", offer}),
                                                           json::array({"cleanup-offer", offer})})},
                                {"one_row", true}};
  const struct {
    const char* name;
    std::function<void()> act;
    std::string message;
    std::vector<std::string> heard;
  } steps[] = {
      {"listed", [] {}, in_language("系统内查到有 3 个备份", "Found 3 backups on this system"), {offer}},
      {"a click", [&] { click_item(names[0]); }, in_language("系统内查到有 3 个备份", "Found 3 backups on this system"),
       {}},
      {"Enter", [&] { press_enter_on(names[1]); }, in_language("系统内查到有 3 个备份", "Found 3 backups on this system"),
       {}},
      {"a second pick", [&] { click_item_holding(names[2], "ctrl"); },
       in_language("已选择 2 个备份", "2 backups selected"), {in_language("已选择 2 个备份", "2 backups selected")}},
      {"deleted, the older offer still standing",
       [&] {
         click_confirm();
         wait_for_requests("remove_backups", 1);
         settle();
       },
       in_language("系统内查到有 1 个备份；可用空间增加了 2.5 GB", "Found 1 backup on this system. Free space grew by 2.5 GB"),
       {in_language("正在删除 2 个备份：先向系统备份服务确认",
                    "Deleting 2 backups: checking with the system's backup service first"),
        in_language("系统内查到有 1 个备份；可用空间增加了 2.5 GB", "Found 1 backup on this system. Free space grew by 2.5 GB")}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(page()["message"], step.message);
    EXPECT_EQ(evaluate(kOfferLayout), expected_layout);
    said(step.name, step.heard);
  }
  EXPECT_EQ(removed_names(), std::vector<std::string>({names[1], names[2]}));
}

// A finish's outcome is its own, whatever stays selected; the finish moves
// the focus off its button to the list itself, not onto an item (the first
// may be the active version, which a screen reader would say as the cleanup
// starts), and leaves it there. Nor does a deletion of every backup there is
// (no service, no name of the naming scheme: none is protected) lose it.
TEST_F(PageTest, AFinishSaysItsOwnOutcomeAndNoRunLosesTheFocus) {
  const auto focused = [&] { return evaluate("document.activeElement.id"); };
  start();
  backend.answer("describe_backups", Answer::resolve(described(true, "v23.0.3.3", json::array())));
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"gone"}, {4})));
  auto finish =
      backend.hold("finish_removal", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}));
  load_list({"v23.0.3.3", "a", "b"});
  settle();
  pick_all({"a", "b"});
  evaluate("document.getElementById('finish-cleanup').focus(); true");
  press_key(GDK_KEY_Return);
  wait_for_requests("finish_removal", 1);
  EXPECT_EQ(focused(), "backups-list");
  finish->open();
  settle();
  json shown = page();
  EXPECT_EQ(shown["message"], "系统内查到有 3 个备份");
  EXPECT_EQ(shown["selected"], json({"a", "b"}));
  EXPECT_EQ(shown["offer"], nullptr);
  EXPECT_EQ(focused(), "backups-list");

  reload(Answer::resolve(true));
  backend.answer("describe_backups", Answer::resolve(described(false, nullptr, json::array())));
  backend.answer("unfinished_removal", Answer::resolve(nullptr));
  auto run = backend.hold("remove_backups", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}));
  load_list({"x", "y"});
  pick_all({"x", "y"});
  evaluate("document.getElementById('confirmation').focus(); true");
  click_confirm();
  wait_for_requests("remove_backups", 1);
  EXPECT_EQ(focused(), "x");
  emit_step({"x", "y"}, 1, "end", true);
  EXPECT_EQ(page()["items"], json::array());
  EXPECT_EQ(focused(), "backups-list");
  run->open();
  settle();
  EXPECT_EQ(page()["message"], kCleanSystem);
  EXPECT_EQ(focused(), "backups-list");
}

// What is left undone, told while a run is under way (the backend answers it
// beside the run), is kept and offered once the run has ended, though the run
// itself was refused and told nothing of it.
TEST_F(PageTest, AnOfferToldDuringARunIsOfferedOnceTheRunHasEnded) {
  start();
  refused_run_told(unfinished({"gone"}, {3}), "backup not deleted: the system's backup service is busy",
                   [&] { EXPECT_EQ(page()["offer"], nullptr) << "offered while the run is under way"; });
  const json shown = page();
  EXPECT_EQ(shown["message"], "删除未完成，该备份仍然保留：系统备份服务正忙，请稍后再试");
  EXPECT_EQ(shown["offer"], "上次删除未完成：gone 的引用已删除，还需删除快照目录");
  EXPECT_EQ(offer_buttons(shown), json({true, true}));
}

// The stylesheet begins with the eight rules the page has always had, in
// their order. What later features need comes after them and restates none
// of their properties on any element they match: in either language, on the
// list with an item selected, with the offer and without.
TEST_P(PageTextsTest, NoLaterRuleRestatesWhatTheFirstEightDeclare) {
  const char* const restated = R"js((() => {
    const rules = Array.from(document.styleSheets[0].cssRules);
    const first = rules.slice(0, 8);
    const clashes = [];
    for (const element of [document.documentElement, ...document.querySelectorAll('*')]) {
      for (const own of first) {
        if (!element.matches(own.selectorText)) continue;
        for (const later of rules.slice(8)) {
          if (!(later instanceof CSSStyleRule) || !element.matches(later.selectorText)) continue;
          for (const property of Array.from(own.style)) {
            if (later.style.getPropertyValue(property) !== '') {
              clashes.push(`${later.selectorText} restates ${property} of ${own.selectorText} on ` +
                           (element.id || element.tagName));
            }
          }
        }
      }
    }
    return { selectors: first.map((rule) => rule.selectorText), clashes };
  })())js";
  const json eight = {":root", ".unauthor-container", ".alert-container", ".author-container",
                      ".boarder_list_box", ".bottom-bar-container", ".list-element-selcted", ".list-element-unselcted"};
  start_in_language();
  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "with the offer" : "without the offer");
    reload(Answer::resolve(true));
    backend.answer("unfinished_removal",
                   offered ? Answer::resolve(unfinished({"v23.0.1.20240318"}, {2, 3, 4})) : Answer::resolve(nullptr));
    load_list({"a", "b"});
    settle();
    click_item("a");
    ASSERT_EQ(offer_buttons(page()), json({offered, offered}));
    EXPECT_EQ(evaluate(restated), json({{"selectors", eight}, {"clashes", json::array()}}));
  }
}

// A notification label says its words as it shows; once the message line has
// gone on to words that are not said (a pick after a refusal), the label is
// hidden too, so that a screen reader reviewing the window does not read it
// as what the line says. Each label is hidden as a newer one shows.
TEST_F(PageTest, ALabelWhoseWordsAreSupersededNoLongerShows) {
  start();
  backend.answer("describe_backups", Answer::resolve(described(true, "b", json::array())));
  load_list({"a", "b"});
  const auto showing = [&] {
    evaluate("true");
    std::vector<std::string> texts;
    for (GtkLabel* label : announcers()) {
      if (gtk_widget_get_visible(GTK_WIDGET(label))) texts.emplace_back(gtk_label_get_text(label));
    }
    return texts;
  };
  click_item("b");
  EXPECT_EQ(showing(), std::vector<std::string>({"b 是系统的当前版本，不能删除"}));
  click_item("a");
  EXPECT_EQ(showing(), std::vector<std::string>());
  EXPECT_EQ(announcers().size(), 1u) << "the label is kept, hidden";
  click_item("b");
  EXPECT_EQ(showing(), std::vector<std::string>({"b 是系统的当前版本，不能删除"}));
}

TEST_F(PageTest, NoContextMenuOnEitherScreen) {
  const auto cancelled = [&](const char* selector) {
    return evaluate(std::string("(() => { const event = new MouseEvent('contextmenu', "
                                "{ bubbles: true, cancelable: true, button: 2 });"
                                "document.querySelector(") +
                    js_string(selector) + ").dispatchEvent(event); return event.defaultPrevented; })()");
  };
  start();
  settle();
  for (const char* selector : {"body", "img", "#welcome-using li", "#authorize-btn", ".bottom-bar-container > p"}) {
    EXPECT_EQ(cancelled(selector), true) << "welcome screen: " << selector;
  }
  load_list({"a"});
  for (const char* selector : {"#backups-list", "#backups-list > li", "#backups_count_msg", "#confirmation"}) {
    EXPECT_EQ(cancelled(selector), true) << "list screen: " << selector;
  }
}

TEST_F(PageTest, ALongListScrollsInsideItsBoxAboveTheBottomBar) {
  std::vector<std::string> names;
  for (int i = 1; i <= 40; ++i) names.push_back("deepin/backup-" + std::to_string(i));
  start();
  load_list(names);
  evaluate("document.getElementById('backups-list').scrollTop = 1e6");

  const json layout = evaluate(R"js((() => {
    const list = document.getElementById('backups-list');
    const rect = (element) => element.getBoundingClientRect();
    return {
      overflows: list.scrollHeight > list.clientHeight,
      scrolled: list.scrollTop > 0,
      page_scrolls: document.documentElement.scrollHeight > window.innerHeight,
      list_bottom: rect(list).bottom,
      last_item_bottom: rect(list.lastElementChild).bottom,
      bar_top: rect(document.getElementById('interactions')).top,
      bar_bottom: rect(document.getElementById('interactions')).bottom,
      window_height: window.innerHeight,
      // To the first button beside the message: the measure button, as nothing is measured.
      gap: rect(document.getElementById('measure-space')).left - rect(document.getElementById('backups_count_msg')).right,
      button_right: rect(document.getElementById('confirmation')).right,
    };
  })())js");
  EXPECT_EQ(layout["overflows"], true);
  EXPECT_EQ(layout["scrolled"], true);
  EXPECT_EQ(layout["page_scrolls"], false);
  EXPECT_EQ(layout["bar_bottom"], layout["window_height"]);
  EXPECT_EQ(layout["bar_top"].get<double>(), layout["window_height"].get<double>() - 50);
  EXPECT_EQ(layout["list_bottom"].get<double>(), layout["bar_top"].get<double>() - 16);
  EXPECT_LE(layout["last_item_bottom"].get<double>(), layout["list_bottom"].get<double>());
  EXPECT_NEAR(layout["gap"].get<double>(), 80, 0.5);
  EXPECT_NEAR(layout["button_right"].get<double>(), 700 - 16, 0.5);
}

// Pictures of the three screens for a person to look at, in artifacts/.
TEST_F(PageTest, SavesAPictureOfEachScreen) {
  const struct {
    const char* file;
    bool supported;
    std::vector<std::string> names;  // empty: stay on the welcome screen
  } screens[] = {
      {"page-welcome.png", true, {}},
      {"page-unsupported.png", false, {}},
      {"page-list.png", true, {"deepin/2024-05-01", "deepin/2024-06-11", "<b>not bold</b>", "系统 备份"}},
  };
  const fs::path dir = artifact_dir();
  fs::create_directories(dir);
  start();
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())); }));
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.file);
    reload(Answer::resolve(screen.supported));
    settle();
    if (!screen.names.empty()) {
      load_list(screen.names);
      click_item(screen.names[1]);
    }
    call_async("await document.querySelector('img').decode(); await document.fonts.ready; return true;");
    const CairoSurface surface = snapshot();
    ASSERT_NE(surface, nullptr);
    ASSERT_EQ(cairo_surface_get_type(surface.get()), CAIRO_SURFACE_TYPE_IMAGE);
    EXPECT_EQ(cairo_image_surface_get_width(surface.get()), 700);
    EXPECT_EQ(cairo_image_surface_get_height(surface.get()), 500);
    // The gainsboro bottom bar was painted.
    cairo_surface_flush(surface.get());
    const unsigned char* row =
        cairo_image_surface_get_data(surface.get()) + 495 * cairo_image_surface_get_stride(surface.get());
    const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[8];
    EXPECT_EQ(pixel & 0xffffff, 0xdcdcdcu);
    EXPECT_EQ(cairo_surface_write_to_png(surface.get(), (dir / screen.file).c_str()), CAIRO_STATUS_SUCCESS);
  }
}

// Marks that come while a run runs are checked against the selection once
// it has ended: a backup picked before they came, which they name the
// active version, is selected no more, and nothing is armed.
TEST_F(PageTest, MarksThatCameDuringARunClearWhatTheyProtectOnceItEnds) {
  start();
  auto described_gate = backend.hold("describe_backups", Answer::resolve(described(true, "a", json::array())));
  // As the program runs them: beside the queue of the others.
  backend.run_beside("describe_backups");
  backend.run_beside("unfinished_removal");
  backend.answer("unfinished_removal", Answer::resolve(unfinished({"x"}, {4})));
  auto finish =
      backend.hold("finish_removal", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}));
  load_list({"a", "b"});
  wait_for("!document.getElementById('finish-cleanup').hidden");
  click_item("a");
  EXPECT_EQ(page()["selected"], json({"a"}));
  click_finish();
  wait_for_requests("finish_removal", 1);
  evaluate("window.ravlin.event.emit('backups-marked', { service: true, active: 'a', oldest: [] }); true");
  finish->open();
  wait_for("document.getElementById('finish-cleanup').hidden");
  const json shown = page();
  EXPECT_EQ(shown["selected"], json::array());
  EXPECT_EQ(shown["confirm_enabled"], false);
  described_gate->open();
  settle();
  EXPECT_EQ(page()["confirm_enabled"], false);
}

// A first step that failed after ostree ran may have deleted some refs: the
// backups are listed again, those gone leave the list, and what they left
// undone is asked for; when the listing fails the page says that it cannot
// tell.
TEST_F(PageTest, AFirstStepThatFailedAfterOstreeRanListsTheBackupsAgain) {
  const struct {
    const char* name;
    Answer listing;
    json items;
    const char* message;
    const char* offer;
  } cases[] = {
      {"one of two gone", Answer::resolve(listing({"b", "c"})), {"b", "c"},
       "删除出错：删除被信号 9 终止；a 的引用已删除，其余步骤可在下方完成；系统内查到有 2 个备份",
       "上次删除未完成：a 的引用已删除，还需清理系统仓库、删除快照目录、更新启动菜单"},
      {"the listing failed", Answer::resolve(json({"false"})), {"a", "b", "c"},
       "删除未完成：删除被信号 9 终止；未能重新查找备份，无法确认其引用是否已被删除", nullptr},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(Answer::resolve(true));
    backend.answer("unfinished_removal", Answer::resolve(nullptr));
    load_list({"a", "b", "c"});
    const std::size_t listings = backend.requests("list_ravlin_restorations").size();
    backend.answer("list_ravlin_restorations", c.listing);
    backend.answer("unfinished_removal", Answer::resolve(unfinished({"a"}, {2, 3, 4})));
    backend.answer("remove_backups", Answer::reject("backup not deleted: the deletion ended by signal 9"));
    click_item("a");
    click_item_holding("b", "ctrl");
    click_confirm();
    wait_for_requests("list_ravlin_restorations", listings + 1);
    settle();
    settle();
    const json shown = page();
    EXPECT_EQ(shown["items"], c.items);
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_EQ(shown["offer"], c.offer ? json(c.offer) : json(nullptr));
    EXPECT_EQ(shown["confirm_enabled"], false);
  }
}

// What was told of the record while a run ran (one that could not be read)
// is said with the run's end, a refusal too, and once: a later outcome does
// not bring it back.
TEST_F(PageTest, WhatWasToldDuringARunIsSaidWithItsRefusalAndOnce) {
  start();
  const std::string aside = "/home/u/.local/share/com.qzr.ravlin/removals.json.unreadable-1";
  refused_run_told({{"names", json::array()}, {"steps", json::array()}, {"unreadable", aside}},
                   "backup not deleted: the authentication was dismissed");
  EXPECT_EQ(page()["message"], "删除记录无法读取，已移至 " + aside + "；删除未完成，该备份仍然保留：你取消了身份验证");

  backend.answer("unfinished_removal", Answer::resolve(nullptr));
  backend.answer("remove_backups", Answer::resolve({{"space", nullptr}, {"freed", 0}, {"unfinished", nullptr}}));
  delete_item("a");
  EXPECT_EQ(page()["message"], "系统内查到有 1 个备份");
}

// A message longer than the line's two lines (beside the offer's buttons,
// an outcome with a failed step, the free space and what grew) shows whole
// all the same: nothing hides behind an ellipsis, from the eye or the
// keyboard. It grows up over the list from the bar's foot, inside the
// window, and a short message after it sits in the bar again.
TEST_F(PageTest, AMessageLongerThanTwoLinesShowsWhole) {
  shell::AppContext context = app_context();
  context.language = "en";
  start(Answer::resolve(true), context);
  std::vector<std::string> names;
  for (int day = 10; day < 22; ++day) names.push_back("v23.0.4.202411" + std::to_string(day));
  load_list(names);
  const json space = {{"backups", {{"target", "/"}, {"available", 64012345678}, {"size", 128000000000}}},
                      {"boot", {{"target", "/boot"}, {"available", 1512345678}, {"size", 2000000000}}}};
  backend.answer("remove_backups",
                 Answer::resolve({{"space", space},
                                  {"freed", 114700},
                                  {"failed", {{{"step", 3}, {"reason", "the step was refused: "
                                                                       "/osroot/snapshot/v23.0.4.20241110 is not "
                                                                       "a folder of its own but a link elsewhere"}}}},
                                  {"unfinished", unfinished({names[0]}, {3})}}));
  delete_item(names[0]);
  const std::string message = page()["message"];
  // The page shows it whole once it has laid itself out.
  const char* const shown_whole =
      "(() => { const line = document.getElementById('backups_count_msg'); "
      "return line.scrollHeight <= line.clientHeight; })()";
  EXPECT_TRUE(run_until([&] { return evaluate(shown_whole) == true; })) << "never shown whole: " << message;
  const char* const measure = "(() => {\n" LAYOUT_MEASURES R"js(
    const line = document.getElementById('backups_count_msg');
    const bar = document.getElementById('interactions');
    return { lines: lines(line) > 2 ? 'more than two' : `${lines(line)}`,
             whole: line.scrollHeight <= line.clientHeight && line.scrollWidth <= line.clientWidth,
             in_window: box(line).top >= 0 && box(line).bottom <= box(bar).bottom,
             clear_of_button: box(line).right <= box(document.getElementById('finish-cleanup')).left };
  })())js";
  EXPECT_NE(message.find("114.7 kB"), std::string::npos) << message;
  EXPECT_EQ(evaluate(measure), json({{"lines", "more than two"}, {"whole", true}, {"in_window", true},
                                     {"clear_of_button", true}}))
      << message;

  click_item(names[1]);
  wait_for("document.getElementById('backups_count_msg').clientHeight <= 50");
  EXPECT_EQ(evaluate(kMessageLayout), message_fits())
      << evaluate("document.getElementById('backups_count_msg').textContent");
}

// Without an authorization that polkit keeps, the listing measures nothing
// and the measure button asks: pressed, it says that it measures and each
// item that it is being measured, and a press does nothing more; measured,
// it goes and hands the focus to the list, whose items and selection say
// what deleting them frees. A refusal says why, once, and the button asks
// again.
TEST_F(PageTest, TheMeasureButtonAsksOnceAndTheListSaysWhatEachBackupFrees) {
  start();
  hear_announcements();
  load_list({"b", "a"});
  settle();
  EXPECT_EQ(backend.requests("measure_space"), std::vector<json>{json({{"unless_asking", true}})});
  const auto button = [&] {
    return evaluate("(() => { const b = document.getElementById('measure-space'); return [b.hidden, b.disabled, "
                    "b.textContent, b.getAttribute('aria-disabled')]; })()");
  };
  const auto labels = [&] {
    return evaluate("Array.from(document.getElementById('backups-list').children, (li) => li.getAttribute('aria-label'))");
  };
  EXPECT_EQ(button(), json({false, false, "计算可释放空间", nullptr}));
  EXPECT_EQ(labels(), json({"b", "a"}));

  backend.run_beside("measure_space");
  auto gate = backend.hold("measure_space",
                           measured({{{"a"}, 41000, 0}, {{"b"}, 2500000, 33000000}, {{"a", "b"}, 900000000, 0}}),
                           {{"space-measuring", nullptr}});
  evaluate("document.getElementById('a').focus(); true");
  press_key(GDK_KEY_Tab);
  wait_for("document.activeElement.id === 'measure-space'");
  announced.clear();
  press_key(GDK_KEY_Return);
  wait_for_requests("measure_space", 2);
  EXPECT_EQ(backend.requests("measure_space")[1], json::object());
  wait_for("document.getElementById('measure-space').textContent === '正在计算…'");
  EXPECT_EQ(button(), json({false, false, "正在计算…", "true"}));
  EXPECT_EQ(labels(), json({"b，正在计算可释放空间", "a，正在计算可释放空间"}));
  // Both keys handled while it measures, before the answer moves the focus.
  evaluate("window.keysSeen = 0; window.addEventListener('keydown', () => { window.keysSeen += 1; }); true");
  press_key(GDK_KEY_Return);
  press_key(GDK_KEY_space);
  wait_for("window.keysSeen >= 2");
  settle();
  EXPECT_EQ(backend.requests("measure_space").size(), 2u) << "a press while it measures asked again";

  gate->open();
  wait_for("document.getElementById('measure-space').hidden");
  EXPECT_EQ(evaluate("document.activeElement.id"), "b") << "the focus did not go to the list's first item";
  EXPECT_EQ(labels(), json({"b，可释放 2.5 MB，/boot 33.0 MB", "a，可释放 41.0 kB"}));
  EXPECT_EQ(page()["message"], "系统内查到有 2 个备份");

  announced.clear();
  pick_all({"b", "a"});
  EXPECT_EQ(page()["message"], "删除所选 2 个备份可释放 902.5 MB，/boot 33.0 MB");
  said("two selected", {"删除所选 2 个备份可释放 902.5 MB，/boot 33.0 MB"});

  // Refused: said once; the button stays where the focus is, and asks again.
  reload(Answer::resolve(true));
  backend.answer("measure_space", Answer::resolve({{"measured", false}}));
  load_list({"b", "a"});
  settle();
  backend.answer("measure_space", Answer::reject("space not measured: the authentication was dismissed"));
  evaluate("document.getElementById('measure-space').focus(); true");
  announced.clear();
  press_key(GDK_KEY_Return);
  wait_for_requests("measure_space", 4);
  settle();
  EXPECT_EQ(page()["message"], "系统内查到有 2 个备份；未能计算可释放空间：你取消了身份验证");
  said("refused", {"未能计算可释放空间：你取消了身份验证"});
  EXPECT_EQ(evaluate("document.activeElement.id"), "measure-space");
  EXPECT_EQ(button(), json({false, false, "计算可释放空间", nullptr}));
  EXPECT_EQ(labels(), json({"b", "a"}));
}

}  // namespace
}  // namespace ravlin::test
