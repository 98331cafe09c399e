// The client of the system's backup service against the stand-in of
// scripts/standins on a bus of the kit's own: what it answers, and what is
// left of a service that does not answer, answers with errors or lies.

#include "ops/backup_service.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "fake_bus.hpp"
#include "kit.hpp"
#include "ops/backups.hpp"
#include "ops/removal_run.hpp"
#include "service_kit.hpp"
#include "test_support.hpp"

namespace ravlin {

void PrintTo(const ServiceState& state, std::ostream* out) {
  nlohmann::json shown = {{"reach", static_cast<int>(state.reach)},
                          {"versions", state.versions},
                          {"descriptions", state.descriptions}};
  shown["active"] = state.active ? nlohmann::json(*state.active) : nlohmann::json("(unknown)");
  shown["running"] = state.running ? nlohmann::json(*state.running) : nlohmann::json("(unknown)");
  *out << shown.dump();
}

namespace testing {
namespace {

using nlohmann::json;

const std::string first = "v23.0.1.20240318";
const std::string second = "v23.0.2.20240602";
const std::string third = "v23.0.10.20240927";
const std::string other = "deepin.snapshot.other";

// The longest a query may take: the connection's bound, the Hello's, one
// round of calls' (for up to 32 descriptions that never come), all of it
// twice, and the time cancelled steps may take.
constexpr auto kQueryLimit = 8 * kServiceStepBound;

constexpr ServiceReach answered = ServiceReach::answered;

// What a query that got no versions answers.
ServiceState reached(ServiceReach reach) {
  ServiceState state;
  state.reach = reach;
  return state;
}

// What a query heard on its way, in order: ["facts", reach] and
// ["description", name, text].
struct Heard {
  ServiceState state;
  std::vector<json> events;
};

// The number of file descriptors this process holds.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A kit with four backups, described as the service describes them, at first
// on no system bus at all.
class BackupServiceTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    fs::create_directory(scratch() / "kit");
    kit_.emplace(scratch() / "kit");
    kit_->make_backups({{first, R"({"SubmissionType":2})"},
                        {other, std::nullopt, "Release 23"},
                        {third, "Release 23.10"},
                        {second, R"({"Note":"手动"})"}});
    no_bus_.emplace(scratch());
  }

  const Kit& kit() const { return *kit_; }

  // The query on a thread of its own; a failure when it takes longer than
  // `limit`, so that a query that hangs fails the test instead of holding it.
  static Heard query_within(std::chrono::milliseconds limit, const std::vector<std::string>& describe = {}) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Heard> heard;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, describe] {
      Heard heard;
      ServiceListener listener;
      listener.facts = [&](const ServiceState& state) {
        heard.events.push_back({"facts", static_cast<int>(state.reach)});
      };
      listener.description = [&](const std::string& name, const std::string& text) {
        heard.events.push_back({"description", name, text});
      };
      heard.state = query_backup_service(describe, listener);
      std::lock_guard lock(shared->mutex);
      shared->heard = std::move(heard);
      shared->done.notify_one();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, limit, [&] { return shared->heard.has_value(); })) {
      ADD_FAILURE() << "the query did not return within " << limit.count() << " ms";
      return {};
    }
    return *shared->heard;
  }

  static ServiceState query(const std::vector<std::string>& describe = {}) {
    return query_within(kQueryLimit, describe).state;
  }

 private:
  std::optional<Kit> kit_;
  std::optional<NoSystemBus> no_bus_;
};

TEST_F(BackupServiceTest, GivesTheServicesBackupsPropertiesAndTheDescriptionsAsked) {
  write_service_facts(kit(), {.active = second, .running = true});
  ServiceBus bus(kit());
  const std::vector<std::string> versions = {third, second, first, other};

  EXPECT_EQ(query(), (ServiceState{answered, versions, second, true, {}}));
  // Only names that the service listed are asked for, each once and each in
  // a call of its own; an old one's plain subject gets no answer, and holds
  // up no other.
  const Heard heard = query_within(kQueryLimit, {other, "not/listed", first, "", other, third});
  EXPECT_EQ(heard.state, (ServiceState{answered, versions, second, true,
                                       {{first, R"({"SubmissionType":2})"}, {third, "Release 23.10"}}}));
  ASSERT_EQ(heard.events.size(), 3u);
  EXPECT_EQ(heard.events[0], json({"facts", static_cast<int>(answered)})) << "facts come before any description";
  EXPECT_EQ(std::set<json>(heard.events.begin() + 1, heard.events.end()),
            (std::set<json>{{"description", first, R"({"SubmissionType":2})"},
                            {"description", third, "Release 23.10"}}));
  const json list = json::array({"ListVersion"});
  const json properties = json::array({"GetAll", "org.deepin.AtomicUpgrade1"});
  const auto subject = [](const std::string& name) { return json::array({"QuerySubject", json::array({name})}); };
  const std::vector<json> calls = {list, properties, list, properties, subject(third), subject(first), subject(other)};
  EXPECT_EQ(service_calls(kit()), calls);

  // Properties left out are unknown: the answer is not whole.
  write_service_facts(kit(), {.active = std::nullopt, .running = std::nullopt, .unlisted = {other, third}});
  const ServiceState partial = query({first});
  EXPECT_EQ(partial, (ServiceState{answered, {second, first}, std::nullopt, std::nullopt,
                                   {{first, R"({"SubmissionType":2})"}}}));
  EXPECT_FALSE(partial.whole());
}

// A service that cannot be started or asked is absent; one that answers
// with another error is there, and did not answer.
TEST_F(BackupServiceTest, AbsentWithoutABusOrAServiceThatCanStartOtherwiseUnanswered) {
  EXPECT_EQ(query({first}).reach, ServiceReach::absent) << "no bus";

  write_service_facts(kit(), {.mode = "error", .active = first});
  {
    ServiceBus bus(kit());
    EXPECT_EQ(query({first}), reached(ServiceReach::unanswered)) << "errors";
  }
  // A ref of fewer than three fields makes the service fail at every start.
  kit().make_repo({"short.ref"});
  write_service_facts(kit(), {.active = first});
  ServiceBus bus(kit());
  EXPECT_EQ(query({first}), reached(ServiceReach::absent)) << "a service that cannot start";
}

// Only a bus that is not there is no service: its socket does not exist, or
// nobody listens at it. A bus that is there and does not let the client in,
// or fails its Hello in any way, is there and did not answer; none of these
// waits for a bound.
TEST_F(BackupServiceTest, OnlyABusThatIsNotThereIsNoService) {
  const fs::path socket_path = scratch() / "bus-socket";
  const struct {
    const char* label;
    std::function<std::shared_ptr<void>()> bus;  // what stands at socket_path while the query runs
    ServiceReach reach;
  } cases[] = {
      {"no such socket", [] { return nullptr; }, ServiceReach::absent},
      {"nobody listens: connection refused",
       [&] { return std::make_shared<SocketFile>(socket_path); }, ServiceReach::absent},
      {"it accepts and closes at once",
       [&] { return std::make_shared<ScriptedBus>(socket_path, Conduct::close_at_once); }, ServiceReach::unanswered},
      {"it rejects the authentication",
       [&] { return std::make_shared<ScriptedBus>(socket_path, Conduct::reject_authentication); },
       ServiceReach::unanswered},
      {"it closes during the authentication",
       [&] { return std::make_shared<ScriptedBus>(socket_path, Conduct::close_at_authentication); },
       ServiceReach::unanswered},
      {"its queue of connections is full", [&] { return std::make_shared<FullBus>(socket_path); },
       ServiceReach::unanswered},
      {"Hello: LimitsExceeded",
       [&] {
         return std::make_shared<ScriptedBus>(socket_path, Conduct::fail_hello,
                                              "org.freedesktop.DBus.Error.LimitsExceeded");
       },
       ServiceReach::unanswered},
      // Errors that say of a service call that the service is absent.
      {"Hello: AccessDenied",
       [&] {
         return std::make_shared<ScriptedBus>(socket_path, Conduct::fail_hello,
                                              "org.freedesktop.DBus.Error.AccessDenied");
       },
       ServiceReach::unanswered},
      {"Hello: ServiceUnknown",
       [&] {
         return std::make_shared<ScriptedBus>(socket_path, Conduct::fail_hello,
                                              "org.freedesktop.DBus.Error.ServiceUnknown");
       },
       ServiceReach::unanswered},
  };
  SystemBusAddress address("unix:path=" + socket_path.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(socket_path);
    const std::shared_ptr<void> bus = c.bus();
    const auto start = std::chrono::steady_clock::now();
    const Heard heard = query_within(kQueryLimit, {first});
    EXPECT_EQ(heard.state, reached(c.reach));
    EXPECT_EQ(heard.events, std::vector<json>{json({"facts", static_cast<int>(c.reach)})});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kServiceStepBound);
  }
  {
    SCOPED_TRACE("an empty address, which is not none");
    SystemBusAddress empty("");
    EXPECT_EQ(query({first}), reached(ServiceReach::unanswered));
  }
}

// A whole answer names the active version: an empty one, as one left out,
// is no fact about the system.
TEST_F(BackupServiceTest, AWholeAnswerNamesTheActiveVersion) {
  const std::vector<std::string> versions = {third, second, first, other};
  const struct {
    const char* label;
    std::optional<std::string> active;
    bool whole;
  } cases[] = {
      {"named", second, true},
      {"empty", "", false},
      {"left out", std::nullopt, false},
  };
  ServiceBus bus(kit());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_service_facts(kit(), {.active = c.active, .running = false});
    const ServiceState state = query();
    EXPECT_EQ(state, (ServiceState{answered, versions, c.active, false, {}}));
    EXPECT_EQ(state.whole(), c.whole);
  }
}

// However many backups the service lists, each one's description comes, as
// it arrives: no more calls are on their way at once than a bus lets a
// connection wait for, on the system bus's limit and on one of just the
// calls the query keeps on their way.
TEST_F(BackupServiceTest, DescribesAnyNumberOfBackups) {
  constexpr int kMany = 140;
  std::vector<Kit::Backup> backups;
  std::vector<std::string> names;
  std::map<std::string, std::string> descriptions;
  for (int i = 1; i <= kMany; ++i) {
    const std::string name = "v23.1." + std::to_string(i) + ".20250101";
    const std::string text = R"({"Note":")" + std::to_string(i) + R"("})";
    backups.push_back({name, text});
    names.push_back(name);
    descriptions.emplace(name, text);
  }
  // Without a sync of each commit, the repository is made in seconds.
  const ToolRun config = run_tool("ostree",
                                  {"config", "--repo=" + kit().repo().string(), "set", "core.fsync", "false"});
  ASSERT_TRUE(std::holds_alternative<Finished>(config) && std::get<Finished>(config).success());
  kit().make_backups(backups);
  write_service_facts(kit(), {.active = second, .subject_delay = 0.005});
  for (const int max_replies : {128, 32}) {
    SCOPED_TRACE("a connection may wait for " + std::to_string(max_replies) + " replies");
    fs::remove(kit().dir() / "backup-service.log");
    ServiceBus bus(kit(), {{"max_replies_per_connection", max_replies}});
    const Heard heard = query_within(kQueryLimit, names);
    EXPECT_EQ(heard.state.reach, answered);
    EXPECT_EQ(heard.state.versions.size(), kMany + 4u);
    EXPECT_EQ(heard.state.descriptions, descriptions);
    ASSERT_EQ(heard.events.size(), kMany + 1u);
    EXPECT_EQ(heard.events.front(), json({"facts", static_cast<int>(answered)}));
    std::map<std::string, std::string> heard_descriptions;
    for (auto event = heard.events.begin() + 1; event != heard.events.end(); ++event) {
      ASSERT_EQ(event->size(), 3u);
      EXPECT_EQ(event->at(0), "description");
      heard_descriptions.emplace(event->at(1), event->at(2));
    }
    EXPECT_EQ(heard_descriptions, descriptions) << "each description is heard once, as it comes";
    // Each name in a call of its own, once.
    std::multiset<std::string> asked;
    for (const json& call : service_calls(kit())) {
      if (call.at(0) == "QuerySubject") asked.insert(call.at(1).dump());
    }
    std::multiset<std::string> expected;
    for (const std::string& name : names) expected.insert(json::array({name}).dump());
    EXPECT_EQ(asked, expected);
  }
}

// A deletion waits for a whole answer: a bus that lets no client in, and a
// service that names no active version, keep every backup as busy.
TEST_F(BackupServiceTest, ADeletionWithoutAWholeAnswerIsRefusedAsBusy) {
  const fs::path socket_path = scratch() / "bus-socket";
  const struct {
    const char* label;
    std::optional<std::string> active;  // with the kit's service; none: a bus that closes at once
  } cases[] = {
      {"a bus that closes at once", std::nullopt},
      {"an empty active version", ""},
  };
  // Were a deletion to go on, it would meet the kit's pkexec, and so the
  // kit's repository.
  put_first_on_path(kit().bin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ScriptedBus> closing;
    std::optional<SystemBusAddress> address;
    std::optional<ServiceBus> bus;
    if (c.active) {
      write_service_facts(kit(), {.active = c.active, .running = false});
      bus.emplace(kit());
    } else {
      closing.emplace(socket_path, Conduct::close_at_once);
      address.emplace("unix:path=" + socket_path.string());
    }
    SystemFacts facts;
    facts.gate = RAVLIN_TEST_GATE;
    facts.deletion_lock = test_lock_name();
    facts.rollback_record = scratch() / "no-record";
    facts.memory->listed({third, second, first, other});
    const Removal removal = remove_backups({second}, {}, facts);
    ASSERT_TRUE(std::holds_alternative<NotRemoved>(removal));
    EXPECT_EQ(std::get<NotRemoved>(removal).reason,
              "backup not deleted: " + second + ": the system's backup service is busy");
    EXPECT_EQ(kit().gate_steps(), std::vector<json>{});
  }
}

// The query gives up on the calls at their bound: a silent service costs one
// bound, not one for each call.
TEST_F(BackupServiceTest, ASilentServiceIsGivenUpOnAtTheFirstCalls) {
  write_service_facts(kit(), {.mode = "silent"});
  ServiceBus bus(kit());
  const Heard heard = query_within(kQueryLimit, {first});
  EXPECT_EQ(heard.state, reached(ServiceReach::unanswered));
  EXPECT_EQ(heard.events, std::vector<json>{json({"facts", static_cast<int>(ServiceReach::unanswered)})});
  EXPECT_EQ(service_calls(kit()),
            (std::vector<json>{json::array({"ListVersion"}), json::array({"GetAll", "org.deepin.AtomicUpgrade1"})}));
}

// A service that quits as a call arrives is asked once more, on a new
// connection, and the bus starts a new one; a second quit in a row leaves
// the question unanswered.
TEST_F(BackupServiceTest, ACallThatMeetsTheServicesEndIsAskedOnceMore) {
  const std::vector<std::string> versions = {third, second, first, other};
  const struct {
    const char* label;
    std::vector<int> quit_on;
    ServiceState expected;
  } cases[] = {
      {"at its list", {1}, {answered, versions, second, false, {{first, R"({"SubmissionType":2})"}}}},
      {"at a description", {3}, {answered, versions, second, false, {{first, R"({"SubmissionType":2})"}}}},
      {"at its list twice", {1, 2}, reached(ServiceReach::unanswered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(kit().dir() / "backup-service.log");
    write_service_facts(kit(), {.active = second, .quit_on = c.quit_on});
    ServiceBus bus(kit());
    EXPECT_EQ(query({first}), c.expected);
  }
}

// A bus that never answers, before or after its authentication, is given up
// on at its bound, every time, and nothing of the queries is left behind.
TEST_F(BackupServiceTest, ABusThatNeverFinishesItsHandshakeLeavesNothingBehind) {
  constexpr int kQueries = 6;
  // GIO's own lasting descriptors (its D-Bus worker's, its thread pool's)
  // open with the first rounds; from there on nothing may be added.
  std::size_t descriptors = 0;
  for (int round = 0; round < 4; ++round) {
    const bool authenticates = round % 2 == 1;
    SCOPED_TRACE(std::string(authenticates ? "no answer to its Hello" : "no answer at all") + ", round " +
                 std::to_string(round));
    if (round == 2) descriptors = open_descriptors();
    const fs::path socket_path = scratch() / ("mute-bus-" + std::to_string(round));
    std::optional<MuteBus> mute;
    std::optional<ScriptedBus> hello_less;
    if (authenticates) {
      hello_less.emplace(socket_path, Conduct::silent_after_hello);
    } else {
      mute.emplace(socket_path);
    }
    SystemBusAddress address("unix:path=" + socket_path.string());
    // Side by side, so that together they take one bound.
    std::vector<std::thread> queries;
    std::vector<ServiceState> states(kQueries);
    std::atomic<int> done = 0;
    for (int i = 0; i < kQueries; ++i) {
      queries.emplace_back([&, i] {
        states[i] = query_backup_service({first});
        ++done;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
    while (done < kQueries && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done < kQueries) {
      for (std::thread& query : queries) query.detach();
      FAIL() << "the queries did not return within " << kQueryLimit.count() << " ms";
    }
    for (std::thread& query : queries) query.join();
    for (const ServiceState& state : states) EXPECT_EQ(state, reached(ServiceReach::unanswered));
  }
  EXPECT_EQ(open_descriptors(), descriptors) << "the queries left descriptors open";
}

// Properties of the wrong types are unknown; descriptions that cannot be
// paired with their names are dropped; the names it makes up are listed as
// it lists them.
TEST_F(BackupServiceTest, WhatALyingServiceSaysIsNotTakenForMore) {
  write_service_facts(kit(), {.mode = "lying", .active = first, .running = true});
  ServiceBus bus(kit());
  const ServiceState expected{answered,
                              {third, second, first, other, "v23.9.9.29991231", "not/in/the/repo"},
                              std::nullopt,
                              std::nullopt,
                              {}};
  EXPECT_EQ(query({first, second, other}), expected);
  EXPECT_EQ(query(), expected);
}

}  // namespace
}  // namespace testing
}  // namespace ravlin
