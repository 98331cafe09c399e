// The client of the system's backup service against the stand-in of
// scripts/standins on a bus of the kit's own: what it answers, and what is
// left of a service that does not answer, answers with errors or lies.

#include "ops/backup_service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kit.hpp"
#include "service_kit.hpp"
#include "test_support.hpp"

namespace ravlin {

void PrintTo(const ServiceState& state, std::ostream* out) {
  nlohmann::json shown = {{"versions", state.versions}, {"descriptions", state.descriptions}};
  shown["active"] = state.active ? nlohmann::json(*state.active) : nlohmann::json("(unknown)");
  shown["running"] = state.running ? nlohmann::json(*state.running) : nlohmann::json("(unknown)");
  *out << shown.dump();
}

namespace testing {
namespace {

const std::string first = "v23.0.1.20240318";
const std::string second = "v23.0.2.20240602";
const std::string third = "v23.0.10.20240927";
const std::string other = "deepin/snapshot/other";

// The longest a query may take: the connection's bound, one call's, and
// the time a cancelled step may take to end.
constexpr auto kQueryLimit = 3 * kServiceStepBound;

// A kit with four backups, at first on no system bus at all.
class BackupServiceTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    fs::create_directory(scratch() / "kit");
    kit_.emplace(scratch() / "kit");
    kit_->make_repo({first, other, third, second});
    no_bus_.emplace(scratch());
  }

  const Kit& kit() const { return *kit_; }

  // The query on a thread of its own; a failure when it takes longer than
  // `limit`, so that a query that hangs fails the test instead of holding it.
  static std::optional<ServiceState> query_within(std::chrono::milliseconds limit,
                                                  const std::vector<std::string>& describe = {}) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<std::optional<ServiceState>> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, describe] {
      std::optional<ServiceState> answer = query_backup_service(describe);
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
      shared->done.notify_one();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, limit, [&] { return shared->answer.has_value(); })) {
      ADD_FAILURE() << "the query did not return within " << limit.count() << " ms";
      return std::nullopt;
    }
    return *shared->answer;
  }

 private:
  std::optional<Kit> kit_;
  std::optional<NoSystemBus> no_bus_;
};

TEST_F(BackupServiceTest, GivesTheServicesBackupsPropertiesAndTheDescriptionsAsked) {
  write_service_facts(kit(), {.active = second,
                              .running = true,
                              .descriptions = {{first, R"({"SubmissionType":2})"}, {other, "Release 23"}}});
  ServiceBus bus(kit());
  const std::vector<std::string> versions = {third, second, first, other};

  EXPECT_EQ(query_within(kQueryLimit), (ServiceState{versions, second, true, {}}));
  // Only names that the service listed are asked for, each once; a name it
  // did not describe is described as the stand-in does it, by "".
  EXPECT_EQ(query_within(kQueryLimit, {other, "not/listed", first, "", other, third}),
            (ServiceState{versions, second, true, {{first, R"({"SubmissionType":2})"}, {other, "Release 23"}, {third, ""}}}));
  using nlohmann::json;
  const json list = json::array({"ListVersion"});
  const json properties = json::array({"GetAll", "org.deepin.AtomicUpgrade1"});
  const std::vector<json> calls = {list, properties, list, properties,
                                   json::array({"QuerySubject", json::array({third, first, other})})};
  EXPECT_EQ(service_calls(kit()), calls);

  // Properties left out are unknown.
  write_service_facts(kit(), {.active = std::nullopt, .running = std::nullopt, .unlisted = {other, third}});
  EXPECT_EQ(query_within(kQueryLimit, {first}), (ServiceState{{second, first}, std::nullopt, std::nullopt, {{first, ""}}}));
}

TEST_F(BackupServiceTest, NoAnswerWithoutABusOrFromAServiceThatAnswersWithErrors) {
  EXPECT_EQ(query_within(kQueryLimit, {first}), std::nullopt) << "no bus";

  write_service_facts(kit(), {.mode = "error", .active = first});
  ServiceBus bus(kit());
  EXPECT_EQ(query_within(kQueryLimit, {first}), std::nullopt) << "errors";
}

// The query gives up on a call at its bound and stops there: a silent
// service costs one bound, not one for each step.
TEST_F(BackupServiceTest, ASilentServiceIsGivenUpOnAtTheFirstCall) {
  write_service_facts(kit(), {.mode = "silent"});
  ServiceBus bus(kit());
  EXPECT_EQ(query_within(kQueryLimit, {first}), std::nullopt);
  EXPECT_EQ(service_calls(kit()), std::vector<nlohmann::json>{nlohmann::json::array({"ListVersion"})});
}

// The kernel lets a client connect to a listening socket before anyone
// accepts it; nobody ever does here, so the bus never says a word.
TEST_F(BackupServiceTest, ABusThatNeverAnswersIsGivenUpOnAtItsBound) {
  const fs::path socket_path = scratch() / "mute-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  {
    SystemBusAddress mute("unix:path=" + socket_path.string());
    EXPECT_EQ(query_within(kQueryLimit, {first}), std::nullopt);
  }
  ::close(listener);
}

// Properties of the wrong types are unknown; descriptions that cannot be
// paired with their names are dropped; the names it makes up are listed as
// it lists them.
TEST_F(BackupServiceTest, WhatALyingServiceSaysIsNotTakenForMore) {
  write_service_facts(kit(), {.mode = "lying", .active = first, .running = true});
  ServiceBus bus(kit());
  const ServiceState expected{{third, second, first, other, "v23.9.9.29991231", "not/in/the/repo"},
                              std::nullopt, std::nullopt, {}};
  EXPECT_EQ(query_within(kQueryLimit, {first, second, other}), expected);
  EXPECT_EQ(query_within(kQueryLimit), expected);
}

}  // namespace
}  // namespace testing
}  // namespace ravlin
