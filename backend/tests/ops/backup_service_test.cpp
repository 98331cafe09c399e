// The client of the system's backup service against the stand-in of
// scripts/standins on a bus of the kit's own: what it answers, and what is
// left of a service that does not answer, answers with errors or lies.

#include "ops/backup_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kit.hpp"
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
// round of calls', all of it twice, and the time cancelled steps may take.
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

// A socket in `path` that a client connects to (the kernel accepts it into
// the backlog) but nobody ever accepts: the bus never says a word.
class MuteBus {
 public:
  explicit MuteBus(const fs::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot listen at " + path.string());
    }
  }
  ~MuteBus() { ::close(listener_); }
  MuteBus(const MuteBus&) = delete;
  MuteBus& operator=(const MuteBus&) = delete;
  int listener() const { return listener_; }

 private:
  int listener_ = -1;
};

// A bus that completes the authentication of each client and then never
// answers its Hello, nor anything else.
class HelloLessBus {
 public:
  explicit HelloLessBus(const fs::path& path) : bus_(path) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~HelloLessBus() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    for (const int client : clients_) ::close(client);
  }
  HelloLessBus(const HelloLessBus&) = delete;
  HelloLessBus& operator=(const HelloLessBus&) = delete;

 private:
  struct Client {
    int fd;
    std::string pending;
    bool begun = false;
  };

  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> polled = {{stop_[0], POLLIN, 0}, {bus_.listener(), POLLIN, 0}};
      for (const Client& client : clients) polled.push_back({client.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) break;
      if (polled[1].revents & POLLIN) {
        const int fd = ::accept4(bus_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back({fd, {}});
      }
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        Client& client = clients[i - 2];
        char buffer[512];
        const ssize_t got = ::read(client.fd, buffer, sizeof buffer);
        if (got <= 0 || client.begun) continue;
        client.pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; !client.begun && (end = client.pending.find("\r\n")) != std::string::npos;) {
          std::string line = client.pending.substr(0, end);
          client.pending.erase(0, end + 2);
          if (!line.empty() && line.front() == '\0') line.erase(0, 1);
          std::string reply;
          if (line.starts_with("AUTH EXTERNAL") || line.starts_with("DATA")) {
            reply = "OK 0123456789abcdef0123456789abcdef\r\n";
          } else if (line.starts_with("AUTH")) {
            reply = "REJECTED EXTERNAL\r\n";
          } else if (line.starts_with("NEGOTIATE_UNIX_FD")) {
            reply = "AGREE_UNIX_FD\r\n";
          } else if (line.starts_with("BEGIN")) {
            client.begun = true;
          } else {
            reply = "ERROR\r\n";
          }
          if (!reply.empty() && ::write(client.fd, reply.data(), reply.size()) < 0) client.begun = true;
        }
      }
    }
    for (const Client& client : clients) clients_.push_back(client.fd);
  }

  MuteBus bus_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<int> clients_;
};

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
    std::optional<HelloLessBus> hello_less;
    if (authenticates) {
      hello_less.emplace(socket_path);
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
