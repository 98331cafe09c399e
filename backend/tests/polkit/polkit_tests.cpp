// The program's window and its gate against the system's real pkexec and
// polkitd, run as an ordinary user: each case runs through polkit_kit.sh,
// which sets up the system bus, polkitd with the package's action, /osroot,
// the gate and the user (see there).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <polkit/polkit.h>

#include "../gui/shell_fixture.hpp"
#include "../gui/x11_window.hpp"
#include "../ops/kit.hpp"
#include "commands.hpp"
#include "gate/gate_protocol.hpp"
#include "gobject_ptr.hpp"
#include "ops/kept_authorization.hpp"
#include "ops/tool_run.hpp"

namespace ravlin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each authentication is a PAM conversation through polkit's helper; a whole
// deletion takes a few of them.
constexpr auto kStepTime = 60s;

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr char kExecAction[] = "org.freedesktop.policykit.exec";

// One check of the package's action or pkexec's own, as the rules file
// logged it.
struct Check {
  std::string action;
  std::string program;
  std::string command_line;
  std::string answer;
};

class PolkitTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    const char* dir = getenv("RAVLIN_POLKIT_DIR");
    ASSERT_NE(dir, nullptr) << "these cases run through polkit_kit.sh";
    dir_ = dir;
    const char* gate = getenv("RAVLIN_POLKIT_GATE");
    ASSERT_NE(gate, nullptr) << "polkit_kit.sh names the gate";
    gate_ = gate;
    kit_.emplace(dir_ / "kit");
    // The system's own pkexec, from PATH as a desktop has it.
    fs::remove(kit_->bin() / "pkexec");
    setenv("PATH", (kit_->bin().string() + ":" + getenv("PATH")).c_str(), 1);
    setenv("TZ", "UTC", 1);
  }

  void TearDown() override {
    ShellFixture::TearDown();
    stop_agent();
  }

  const testing::Kit& kit() const { return *kit_; }
  // The record of the program's deletions, where the user may write it.
  fs::path record() const { return dir_ / "home" / "removals.json"; }

  void open_window() {
    open(command_handler({.rollback_record = dir_ / "home" / "state.records",
                          .removals = std::make_shared<RemovalRecord>(record()),
                          .gate = gate_,
                          .deletion_lock = testing::test_lock_name()}));
    wait_until_loaded();
  }

  // How polkit answers its checks from now on: answers[i] for the i-th
  // check after those made so far, the last one for every later check
  // ("yes", "no", "ask", or "defaults": the action's own answer).
  void answer(const std::vector<std::string>& answers) const {
    std::ofstream out(dir_ / "polkit.answers", std::ios::trunc);
    for (std::size_t made = checks().size(); made > 0; --made) out << "no\n";
    for (const std::string& line : answers) out << line << "\n";
  }

  // An authentication agent, which answers with the user's password, with a
  // wrong one, or dismisses ("answer", "wrong", "cancel"): for the case's
  // session, as a desktop's, when it runs in one (polkit_kit.sh --session);
  // otherwise for this process, the window's.
  void start_agent(const std::string& mode) {
    const fs::path log = dir_ / "home" / "agent.log";
    // The last agent's "registered" must not stand for this one's: a listing
    // then would find no agent yet.
    fs::remove(log);
    GError* error = nullptr;
    const char* session = getenv("RAVLIN_POLKIT_SESSION");
    const std::string subject = session ? std::string("session:") + session : std::to_string(getpid());
    agent_ = GObjectPtr<GSubprocess>::adopt(g_subprocess_new(
        G_SUBPROCESS_FLAGS_NONE, &error, "/usr/bin/python3", (dir_ / "agent.py").c_str(), mode.c_str(),
        (dir_ / "password").c_str(), subject.c_str(), log.c_str(), nullptr));
    ASSERT_TRUE(agent_) << "the agent did not start: " << (error ? error->message : "");
    ASSERT_TRUE(run_until([&] { return agent_log().find("registered") != std::string::npos; }, 20s))
        << "the agent did not register with polkitd within 20 s";
  }
  void stop_agent() {
    if (!agent_) return;
    g_subprocess_force_exit(agent_.get());
    g_subprocess_wait(agent_.get(), nullptr, nullptr);
    agent_ = nullptr;
  }
  std::string agent_log() const { return file_text(dir_ / "home" / "agent.log"); }
  // How many times the agent was asked (its dialogs), and how many of those
  // it authorized.
  std::size_t asked() const { return count_of("request "); }
  std::size_t authorized() const { return count_of("completed authorized"); }
  // The action of each dialog, in order.
  std::vector<std::string> asked_for() const {
    static const std::regex request("request ([^ \n]+)");
    std::vector<std::string> actions;
    const std::string log = agent_log();
    for (std::sregex_iterator it(log.begin(), log.end(), request), end; it != end; ++it) {
      actions.push_back((*it)[1].str());
    }
    return actions;
  }

  // The actions of the authorizations that polkit keeps for process `pid`
  // (this one's by default; 0: any process), by polkit's own list of those
  // of this process's session.
  std::vector<std::string> kept(pid_t pid = getpid()) const {
    g_autoptr(GError) error = nullptr;
    g_autoptr(PolkitSubject) session = polkit_unix_session_new_for_process_sync(getpid(), nullptr, &error);
    EXPECT_NE(session, nullptr) << "the case runs in no session: " << error->message;
    if (session == nullptr) return {};
    g_autoptr(PolkitAuthority) authority = polkit_authority_get_sync(nullptr, &error);
    EXPECT_NE(authority, nullptr) << error->message;
    if (authority == nullptr) return {};
    const std::unique_ptr<GList, void (*)(GList*)> kept(
        polkit_authority_enumerate_temporary_authorizations_sync(authority, session, nullptr, &error),
        [](GList* list) { g_list_free_full(list, g_object_unref); });
    EXPECT_EQ(error, nullptr) << error->message;
    std::vector<std::string> actions;
    for (GList* item = kept.get(); item != nullptr; item = item->next) {
      auto* authorization = POLKIT_TEMPORARY_AUTHORIZATION(item->data);
      g_autoptr(PolkitSubject) subject = polkit_temporary_authorization_get_subject(authorization);
      if (pid == 0 ||
          (POLKIT_IS_UNIX_PROCESS(subject) && polkit_unix_process_get_pid(POLKIT_UNIX_PROCESS(subject)) == pid)) {
        actions.push_back(polkit_temporary_authorization_get_action_id(authorization));
      }
    }
    return actions;
  }

  // Waits up to `limit` for `process` to end; false if it has not.
  bool await_end(GSubprocess* process, std::chrono::seconds limit) {
    auto ended = std::make_shared<bool>(false);
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
          **flag = true;
        },
        new std::shared_ptr<bool>(ended));
    if (run_until([&] { return *ended; }, limit)) return true;
    g_subprocess_force_exit(process);
    run_until([&] { return *ended; }, 10s);
    return false;
  }

  // How a program run by this process ended.
  struct Ran {
    int status = -1;
    std::string output;
    std::string error;
  };
  // Runs `argv` from this process, its stdin empty, and waits for its end.
  Ran run_here(const std::vector<std::string>& argv, std::chrono::seconds limit = kStepTime) {
    std::vector<const char*> words;
    for (const std::string& word : argv) words.push_back(word.c_str());
    words.push_back(nullptr);
    GError* error = nullptr;
    auto process = GObjectPtr<GSubprocess>::adopt(g_subprocess_newv(
        words.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &error));
    EXPECT_TRUE(process) << argv[0] << " did not start: " << (error ? error->message : "");
    if (!process) return {};
    auto done = std::make_shared<std::optional<Ran>>();
    g_subprocess_communicate_utf8_async(
        process.get(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::optional<Ran>>> done(
              static_cast<std::shared_ptr<std::optional<Ran>>*>(data));
          g_autofree char* out = nullptr;
          g_autofree char* err = nullptr;
          auto* process = G_SUBPROCESS(source);
          g_subprocess_communicate_utf8_finish(process, result, &out, &err, nullptr);
          **done = Ran{g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1,
                       out ? out : "", err ? err : ""};
        },
        new std::shared_ptr<std::optional<Ran>>(done));
    if (!run_until([&] { return done->has_value(); }, limit)) {
      ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
      g_subprocess_force_exit(process.get());
      run_until([&] { return done->has_value(); }, 10s);
      return {};
    }
    return **done;
  }
  // Runs the shell `script` in another process of this user, which stays the
  // parent of each pkexec it starts, and returns its exit status.
  int run_elsewhere(const std::string& script) {
    // "exit" last, so that the shell never gives its own process to the last
    // command.
    return run_here({"/bin/sh", "-c", script + "\nexit $?", "sh", gate_.string()}).status;
  }

  // Every check that polkitd made, in order.
  std::vector<Check> checks() const {
    static const std::regex logged(R"(check [0-9]+: (\{.*\}))");
    std::vector<Check> found;
    const std::string log = file_text(dir_ / "polkitd.log");
    for (std::sregex_iterator it(log.begin(), log.end(), logged), end; it != end; ++it) {
      const json check = json::parse((*it)[1].str());
      found.push_back({check.value("action", ""), check.value("program", ""), check.value("command_line", ""),
                       check.value("answer", "")});
    }
    return found;
  }
  // The command lines of the checks from the `from`-th on.
  std::vector<std::string> command_lines(std::size_t from = 0) const {
    std::vector<std::string> lines;
    const std::vector<Check> all = checks();
    for (std::size_t i = from; i < all.size(); ++i) lines.push_back(all[i].command_line);
    return lines;
  }

  std::string text_of(const std::string& id) {
    return evaluate("document.getElementById(" + js_string(id) + ").textContent").get<std::string>();
  }
  // Spins until `condition` holds in the page; fails naming `what` otherwise.
  void await(const std::string& condition, const std::string& what, std::chrono::seconds limit = kStepTime) {
    ASSERT_TRUE(run_until([&] { return evaluate(condition) == true; }, limit))
        << what << ": not within " << limit.count() << " s; the page says \""
        << evaluate("document.getElementById('backups_count_msg').textContent + '|' + "
                    "(document.getElementById('welcome-status')?.textContent ?? '')")
               .get<std::string>()
        << "\"; polkit logged:\n"
        << file_text(dir_ / "polkitd.log") << "\nthe agent:\n" << agent_log();
  }

  void press_start() { evaluate("document.getElementById('authorize-btn').click()"); }

  // Presses the start button and waits for the welcome screen's word on it.
  std::string refused_listing() {
    press_start();
    await("document.getElementById('welcome-status').textContent !== ''", "the welcome screen's message");
    return text_of("welcome-status");
  }

  // Waits for the list of `count` backups and for what the backup service
  // told of them (here, that it is not there), before which nothing may be
  // deleted.
  void await_list(std::size_t count) {
    await("document.getElementById('backups-list').children.length === " + std::to_string(count), "the list");
    await("document.getElementById('backups-list').getAttribute('aria-busy') === 'false'", "the service's answer");
  }
  // Waits for what deleting each backup frees on each item that can be
  // deleted: the page measures after a listing whose authorization polkit
  // keeps.
  void await_measured() {
    await("Array.from(document.getElementById('backups-list').children).some((li) => "
          "li.querySelector('.backup-freed')?.textContent.startsWith('可释放 '))",
          "the figures of the measure the page asked for");
  }
  // Presses the confirm button once it offers the deletion of what is picked.
  void confirm() {
    await("!document.getElementById('confirmation').disabled", "the confirm button's offer");
    evaluate("document.getElementById('confirmation').click()");
  }

  // Deletes `names` of the `listed` backups on the list in one run, and
  // waits for its end.
  void delete_listed(const std::vector<std::string>& names, std::size_t listed) {
    // Each with Ctrl held, so that one pick adds to the others.
    for (const std::string& name : names) {
      evaluate("document.getElementById(" + js_string(name) +
               ").dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })); true");
    }
    confirm();
    // The count comes back in place of the steps' progress once the run has ended.
    await("document.getElementById('backups_count_msg').textContent.startsWith(" +
              js_string("系统内查到有 " + std::to_string(listed - names.size()) + " 个备份") + ")",
          "the deletion's end");
  }
  // Lists the backups and deletes `names` in one run, and waits for its end.
  void list_and_delete(const std::vector<std::string>& names, std::size_t listed) {
    press_start();
    await_list(listed);
    delete_listed(names, listed);
  }

  // The gate's command line for `step`, as pkexec gives it to polkit.
  std::string step_line(const std::string& step) const { return gate_.string() + " " + step; }
  std::vector<std::string> step_lines(const std::vector<std::string>& steps) const {
    std::vector<std::string> lines;
    for (const std::string& step : steps) lines.push_back(step_line(step));
    return lines;
  }

  fs::path dir_;
  // The gate where the package's action names it.
  fs::path gate_;

 private:
  std::size_t count_of(const std::string& line) const {
    const std::string log = agent_log();
    std::size_t found = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++found;
    return found;
  }
  std::optional<testing::Kit> kit_;
  GObjectPtr<GSubprocess> agent_;
};

const std::string kListing = "ostree refs --repo /osroot/repo";

// Outside any session (ssh, a bare X server) polkit keeps nothing: each step
// asks, for the package's action.
TEST_F(PolkitTest, OutsideASessionEachStepAsks) {
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602", "v23.0.3.20240927"});
  answer({"defaults"});
  ASSERT_NO_FATAL_FAILURE(start_agent("answer"));
  open_window();
  ASSERT_NO_FATAL_FAILURE(list_and_delete({"v23.0.3.20240927", "v23.0.2.20240602"}, 3));

  EXPECT_EQ(command_lines(), step_lines({
                                 kListing,
                                 "ostree refs --repo /osroot/repo --delete v23.0.3.20240927 v23.0.2.20240602",
                                 "ostree prune --repo /osroot/repo --refs-only",
                                 "rm -rf /osroot/snapshot/v23.0.3.20240927 /osroot/snapshot/v23.0.2.20240602",
                                 "update-grub",
                             }));
  EXPECT_EQ(asked_for(), std::vector<std::string>(5, kStepAction)) << agent_log();
  EXPECT_EQ(authorized(), 5u) << agent_log();
  // Nothing is kept: a measuring that must ask nothing runs nothing, and one
  // that the person starts asks once.
  EXPECT_EQ(invoke("measure_space", {{"unless_asking", true}}),
            json({{"resolved", true}, {"value", {{"measured", false}}}}));
  EXPECT_EQ(asked_for(), std::vector<std::string>(5, kStepAction)) << agent_log();
  // So the page's measure button shows; pressed, it asks once.
  EXPECT_EQ(evaluate("document.getElementById('measure-space').hidden"), false);
  evaluate("document.getElementById('measure-space').click()");
  await("document.getElementById('measure-space').hidden", "the end of the measuring that the button asked for");
  EXPECT_EQ(asked_for(), std::vector<std::string>(6, kStepAction)) << agent_log();

  EXPECT_EQ(kit().refs(), std::vector<std::string>{"v23.0.1.20240318"});
  EXPECT_FALSE(fs::exists(kit().snapshot("v23.0.3.20240927")));
  EXPECT_FALSE(fs::exists(kit().snapshot("v23.0.2.20240602")));
  EXPECT_TRUE(fs::exists(kit().snapshot("v23.0.1.20240318")));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_TRUE(kit().fsck());
  EXPECT_FALSE(fs::exists(record())) << "a finished run leaves no record";
}

// In a local, active session the package's action keeps the administrator's
// authentication for the program's process: a listing and the deletion of
// two backups after it ask once, and the deletion's end gives it back, so
// that polkit keeps nothing of the action for anyone.
TEST_F(PolkitTest, InASessionAListingAndTheDeletionAfterItAskOnce) {
  ASSERT_NE(getenv("RAVLIN_POLKIT_SESSION"), nullptr) << "run it with polkit_kit.sh --session";
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602", "v23.0.3.20240927"});
  answer({"defaults"});
  ASSERT_NO_FATAL_FAILURE(start_agent("answer"));
  open_window();
  press_start();
  await_list(3);
  EXPECT_EQ(asked(), 1u) << agent_log();
  EXPECT_EQ(kept(), std::vector<std::string>{kStepAction}) << "the listing keeps it for the deletion after it";
  // What the listing keeps lets the page measure the space, asking nothing more.
  await_measured();
  EXPECT_TRUE(evaluate("document.getElementById('measure-space').hidden")) << "the measure button asks";
  EXPECT_EQ(asked(), 1u) << agent_log();

  ASSERT_NO_FATAL_FAILURE(delete_listed({"v23.0.3.20240927", "v23.0.2.20240602"}, 3));
  EXPECT_EQ(asked_for(), std::vector<std::string>{kStepAction}) << "the deletion asked again:\n" << agent_log();
  EXPECT_EQ(kept(0), std::vector<std::string>{}) << "the deletion's end gives it back";
  EXPECT_EQ(command_lines(), step_lines({
                                 kListing,
                                 "measure-snapshots",
                                 "ostree refs --repo /osroot/repo --delete v23.0.3.20240927 v23.0.2.20240602",
                                 "ostree prune --repo /osroot/repo --refs-only",
                                 "rm -rf /osroot/snapshot/v23.0.3.20240927 /osroot/snapshot/v23.0.2.20240602",
                                 "update-grub",
                             }));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"v23.0.1.20240318"});
  EXPECT_TRUE(fs::exists(kit().snapshot("v23.0.1.20240318")));
  EXPECT_EQ(kit().update_grub_runs(), 1u);
  EXPECT_TRUE(kit().fsck());
}

// What the listing keeps lets the program's process run the gate and
// nothing else: pkexec of another program asks, from that process as from a
// shell of the session that has run the gate through pkexec itself; and a
// process other than the one that was asked is asked.
TEST_F(PolkitTest, WhatIsKeptRunsTheGateAndNothingElse) {
  ASSERT_NE(getenv("RAVLIN_POLKIT_SESSION"), nullptr) << "run it with polkit_kit.sh --session";
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  answer({"defaults"});
  ASSERT_NO_FATAL_FAILURE(start_agent("answer"));
  open_window();
  press_start();
  await_list(2);
  await_measured();
  ASSERT_EQ(kept(), std::vector<std::string>{kStepAction}) << agent_log();

  // The person dismisses the dialog that this asks for: root runs nothing.
  stop_agent();
  ASSERT_NO_FATAL_FAILURE(start_agent("cancel"));
  const Ran id = run_here({"pkexec", "/usr/bin/id", "-u"});
  EXPECT_EQ(id.status, 126) << id.output << id.error;
  EXPECT_EQ(id.output, "") << "pkexec ran /usr/bin/id on what the listing kept";
  EXPECT_EQ(asked_for(), std::vector<std::string>{kExecAction}) << agent_log();

  // A shell of the session: its first run of the gate asks (the program's
  // authorization is not its own), its second does not, and /usr/bin/id asks.
  stop_agent();
  ASSERT_NO_FATAL_FAILURE(start_agent("answer"));
  EXPECT_EQ(run_elsewhere("pkexec \"$1\" ostree refs --repo /osroot/repo >/dev/null &&\n"
                          "pkexec \"$1\" ostree refs --repo /osroot/repo >/dev/null &&\n"
                          "pkexec /usr/bin/id -u >/dev/null"),
            0);
  EXPECT_EQ(asked_for(), (std::vector<std::string>{kStepAction, kExecAction})) << agent_log();
  EXPECT_EQ(command_lines(1), (std::vector<std::string>{step_line("measure-snapshots"), "/usr/bin/id -u",
                                                         step_line(kListing), step_line(kListing), "/usr/bin/id -u"}));
  EXPECT_EQ(kept(), std::vector<std::string>{kStepAction}) << "the program's own is still kept";
}

// A build run from its source folder: no action names its gate, so pkexec
// asks for its own action, which keeps nothing, in a session too.
TEST_F(PolkitTest, InASessionAGateThatNoActionNamesAsksAtEachStep) {
  ASSERT_NE(getenv("RAVLIN_POLKIT_SESSION"), nullptr) << "run it with polkit_kit.sh --session --without-action";
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  answer({"defaults"});
  ASSERT_NO_FATAL_FAILURE(start_agent("answer"));
  open_window();
  press_start();
  await_list(2);
  EXPECT_EQ(kept(0), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(delete_listed({"v23.0.2.20240602"}, 2));
  EXPECT_EQ(asked_for(), std::vector<std::string>(5, kExecAction)) << agent_log();
  EXPECT_EQ(authorized(), 5u) << agent_log();
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"v23.0.1.20240318"});
  EXPECT_EQ(kit().update_grub_runs(), 1u);
}

// pkexec runs the gate as root for whatever its caller names, once polkit
// has said yes; the gate itself refuses all but its five steps, and a step
// whose names the system does not allow, and runs nothing.
TEST_F(PolkitTest, TheGateRefusesWhatIsNotAStepAndRunsNothing) {
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  answer({"yes"});
  // The gate runs a step that it allows: what follows is refused for what
  // it asks, not because the gate cannot run here.
  const Ran listing = run_here({"pkexec", gate_.string(), "ostree", "refs", "--repo", "/osroot/repo"});
  ASSERT_EQ(listing.status, 0) << listing.error;
  EXPECT_EQ(listing.output, "v23.0.1.20240318\nv23.0.2.20240602\n");

  const std::vector<std::vector<std::string>> refused{
      {"/usr/bin/id"},
      {"sh", "-c", "id"},
      {"ostree", "refs", "--repo", "/tmp"},
      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", "v23.0.1.20240318", "--repo", "/tmp"},
      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", "no-such-backup"},
      {"ostree", "refs", "--repo", "/osroot/repo", "--delete", "-x"},
      {"rm", "-rf", "/osroot/snapshot/v23.0.2.20240602"},  // its ref exists
      {"rm", "-rf", "/osroot/snapshot/../../etc"},
      {"rm", "-rf", "/osroot/snapshot"},
      {"update-grub", "--help"},
  };
  for (const std::vector<std::string>& step : refused) {
    std::string line;
    for (const std::string& word : step) line += " " + word;
    SCOPED_TRACE(line);
    std::vector<std::string> argv{"pkexec", gate_.string()};
    argv.insert(argv.end(), step.begin(), step.end());
    const Ran ran = run_here(argv);
    EXPECT_EQ(ran.status, kGateRefused) << ran.output << ran.error;
    EXPECT_TRUE(ran.error.starts_with(kGatePrefix)) << ran.error;
    EXPECT_EQ(std::count(ran.error.begin(), ran.error.end(), '\n'), 1) << ran.error;
    EXPECT_EQ(ran.output, "");
  }
  EXPECT_EQ(kit().refs(), (std::vector<std::string>{"v23.0.1.20240318", "v23.0.2.20240602"}));
  EXPECT_TRUE(fs::exists(kit().snapshot("v23.0.1.20240318")));
  EXPECT_TRUE(fs::exists(kit().snapshot("v23.0.2.20240602")));
  EXPECT_EQ(kit().update_grub_runs(), 0u);
  EXPECT_EQ(checks().size(), refused.size() + 1) << "each ran through the real pkexec and polkit";
}

// The program itself, which finds the gate beside it as the installed one
// does, keeps the package's action for its listing, and gives it back when
// its window closes.
TEST_F(PolkitTest, TheProgramGivesItBackWhenItsWindowCloses) {
  ASSERT_NE(getenv("RAVLIN_POLKIT_SESSION"), nullptr) << "run it with polkit_kit.sh --session";
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  answer({"defaults"});
  ASSERT_NO_FATAL_FAILURE(start_agent("answer"));
  const std::string ravlin = (dir_ / "bin" / "ravlin").string();
  GError* error = nullptr;
  auto program = GObjectPtr<GSubprocess>::adopt(
      g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, ravlin.c_str(), nullptr));
  ASSERT_TRUE(program) << "the program did not start (run it with polkit_kit.sh --program): "
                       << (error ? error->message : "");
  const pid_t pid = std::stoi(g_subprocess_get_identifier(program.get()));
  const auto xdotool = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"10", "xdotool"});
    const ToolRun run = run_tool("timeout", args);
    const auto* finished = std::get_if<Finished>(&run);
    return finished && finished->success() ? finished->standard_output : std::string();
  };
  std::string window;
  ASSERT_TRUE(run_until([&] {
    window = xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--class", "ravlin"});
    return !window.empty();
  }, 90s)) << "the program's window did not appear within 90 s";
  window = window.substr(0, window.find('\n'));
  // Keys sent before the page is ready are lost: again until the listing is asked.
  ASSERT_TRUE(run_until([&] {
    xdotool({"windowfocus", "--sync", window, "key", "Tab", "Return"});
    return !checks().empty();
  }, kStepTime)) << "the start button never sent the listing";
  ASSERT_TRUE(run_until([&] { return kept(pid) == std::vector<std::string>{kStepAction}; }, kStepTime))
      << "polkit kept nothing for the program's listing; the agent:\n" << agent_log();
  EXPECT_EQ(asked_for(), std::vector<std::string>{kStepAction}) << agent_log();

  request_close(std::stoul(window));
  ASSERT_TRUE(await_end(program.get(), 60s)) << "the program did not end within 60 s of its window's closing";
  EXPECT_EQ(g_subprocess_get_exit_status(program.get()), 0);
  EXPECT_EQ(kept(pid), std::vector<std::string>{}) << "the program ended and left its authorization kept";
}

// A refused listing runs nothing and says why on the welcome screen, where
// the start button stays for another try.
TEST_F(PolkitTest, ARefusedListingSaysWhyOnTheWelcomeScreen) {
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  open_window();
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    const char* agent;  // null: none
    const char* said;
  };
  const Case cases[] = {
      {"dismissed", {"ask"}, "cancel", "未能查找备份：你取消了身份验证"},
      {"a wrong password", {"ask"}, "wrong", "未能查找备份：未获授权"},
      {"not authorized", {"no"}, nullptr, "未能查找备份：未获授权"},
      // pkexec's 127 says which: no agent is not a wrong password.
      {"no agent", {"ask"}, nullptr, "未能查找备份：没有可用的身份验证代理"},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.answers);
    if (c.agent) {
      ASSERT_NO_FATAL_FAILURE(start_agent(c.agent));
    }
    EXPECT_EQ(refused_listing(), c.said);
    stop_agent();
    EXPECT_EQ(command_lines(before), step_lines({kListing}));
    before = checks().size();
    EXPECT_EQ(evaluate("document.getElementById('authorize-btn').disabled"), false);
    EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('autherized-container')).display"), "none");
  }
  // Allowed at last, the same button lists.
  answer({"yes"});
  press_start();
  await_list(2);
  EXPECT_EQ(kit().refs().size(), 2u);
}

// A deletion refused at its first step deletes nothing and says whether the
// person dismissed the dialog or it was not authorized.
TEST_F(PolkitTest, ADeletionRefusedAtItsFirstStepSaysWhy) {
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602", "v23.0.3.20240927"});
  answer({"yes"});
  open_window();
  press_start();
  await_list(3);
  struct Case {
    const char* what;
    const char* answer;
    const char* agent;  // null: none
    const char* said;
  };
  const Case cases[] = {
      {"dismissed", "ask", "cancel", "删除未完成，该备份仍然保留：你取消了身份验证"},
      {"not authorized", "no", nullptr, "删除未完成，该备份仍然保留：未获授权"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = checks().size();
    answer({c.answer});
    if (c.agent) {
      ASSERT_NO_FATAL_FAILURE(start_agent(c.agent));
    }
    evaluate("document.getElementById('v23.0.3.20240927').click()");
    confirm();
    await("document.getElementById('message-status').textContent === " + js_string(c.said), "the refusal");
    stop_agent();
    EXPECT_EQ(command_lines(before), step_lines({"ostree refs --repo /osroot/repo --delete v23.0.3.20240927"}));
  }
  EXPECT_EQ(kit().refs().size(), 3u);
  EXPECT_TRUE(fs::exists(kit().snapshot("v23.0.3.20240927")));
  EXPECT_EQ(kit().update_grub_runs(), 0u);
  EXPECT_FALSE(fs::exists(record())) << "a run refused at its first step leaves no record";
}

// Started from a terminal with no agent anywhere, pkexec would ask on that
// terminal; the program's runs have none, so the listing ends at once.
TEST_F(PolkitTest, WithNoAgentFromATerminalTheListingEndsAtOnce) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << "the case has no controlling terminal; run it with polkit_kit.sh --terminal";
  ::close(terminal);
  kit().make_repo({"v23.0.1.20240318"});
  answer({"ask"});
  open_window();
  press_start();
  await("document.getElementById('welcome-status').textContent !== ''", "the refused listing's message", 20s);
  EXPECT_EQ(text_of("welcome-status"), "未能查找备份：没有可用的身份验证代理");
  EXPECT_EQ(command_lines(), step_lines({kListing}));
}

}  // namespace
}  // namespace ravlin::test
