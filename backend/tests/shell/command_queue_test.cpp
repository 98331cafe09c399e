// The command thread hands answers and events back to the main thread.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/command_queue.hpp"

namespace ravlin::shell {
namespace {

using namespace std::chrono_literals;

// Spins the default main context until `done` holds; false after 20 s.
template <class Condition>
bool iterate_until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What reached the main thread, in order, and on which thread.
struct Heard {
  std::vector<std::string> what;
  std::vector<std::thread::id> threads;
  void operator()(std::string item) {
    what.push_back(std::move(item));
    threads.push_back(std::this_thread::get_id());
  }
};

// The main thread here is between two turns of its loop, as the program is
// before its loop starts or after it ends. Events and answers must still wait
// for the main thread, and arrive in the order they were sent.
TEST(CommandQueueTest, EventsAndAnswersArriveOnTheMainThreadInOrder) {
  Heard heard;
  CommandQueue queue;
  auto steps = [](const EventSink& events) {
    for (const char* step : {"1", "2", "3"}) events("step", step);
    return Answer::resolve("first");
  };
  queue.push(CommandJob(steps, false), [&](Answer answer) { heard("answer " + answer.value.get<std::string>()); },
             [&](const std::string& event, const nlohmann::json& payload) {
               heard(event + " " + payload.get<std::string>());
             });

  // Jobs run one at a time: once the second one runs, the first one has
  // handed over all it had to tell.
  std::promise<void> second_started;
  std::promise<void> second_may_end;
  queue.push(CommandJob(
                 [&, may_end = second_may_end.get_future().share()] {
                   second_started.set_value();
                   may_end.wait();
                   return Answer::resolve("second");
                 }),
             [&](Answer answer) { heard("answer " + answer.value.get<std::string>()); });
  ASSERT_EQ(second_started.get_future().wait_for(20s), std::future_status::ready) << "the second job never started";
  EXPECT_EQ(heard.what, std::vector<std::string>{}) << "handed over without the main thread";

  second_may_end.set_value();
  ASSERT_TRUE(iterate_until([&] { return heard.what.size() == 5; }))
      << "heard only " << heard.what.size() << " of 3 events and 2 answers";
  EXPECT_EQ(heard.what, (std::vector<std::string>{"step 1", "step 2", "step 3", "answer first", "answer second"}));
  for (const auto& thread : heard.threads) EXPECT_EQ(thread, std::this_thread::get_id());
}


// A job that must finish holds the program only while something of its own
// runs: while it says that it only waits, the program may end.
TEST(CommandQueueTest, AJobThatOnlyWaitsHoldsNothing) {
  CommandQueue queue;
  std::promise<void> waiting_told, going_on_told;
  std::promise<void> go_on, finish;
  auto job = [&, go_on = go_on.get_future().share(), finish = finish.get_future().share()](const EventSink& events) {
    events(kMayEndEvent, true);
    waiting_told.set_value();
    go_on.wait();
    events(kMayEndEvent, false);
    going_on_told.set_value();
    finish.wait();
    return Answer::resolve(nullptr);
  };
  std::vector<std::string> heard;
  bool answered = false;
  queue.push(CommandJob(job, true), [&](Answer) { answered = true; },
             [&](const std::string& event, const nlohmann::json&) { heard.push_back(event); });
  EXPECT_TRUE(queue.finishing());
  int ended = 0;
  queue.when_finished([&] { ++ended; });
  EXPECT_EQ(ended, 0);

  ASSERT_EQ(waiting_told.get_future().wait_for(20s), std::future_status::ready) << "the job never said it waits";
  ASSERT_TRUE(iterate_until([&] { return !queue.finishing(); })) << "a job that only waits still held the program";
  EXPECT_EQ(ended, 1) << "whoever waited for the end was not told";

  go_on.set_value();
  ASSERT_EQ(going_on_told.get_future().wait_for(20s), std::future_status::ready) << "the job never went on";
  ASSERT_TRUE(iterate_until([&] { return queue.finishing(); })) << "a job that runs again did not hold the program";
  queue.when_finished([&] { ++ended; });
  EXPECT_EQ(ended, 1);

  finish.set_value();
  ASSERT_TRUE(iterate_until([&] { return answered; })) << "the job never answered";
  EXPECT_FALSE(queue.finishing());
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(heard, std::vector<std::string>{}) << "the shell's own events reached the page";
}

}  // namespace
}  // namespace ravlin::shell
