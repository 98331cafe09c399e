#pragma once
// Runs the page's commands one at a time, in arrival order, on one worker
// thread, and hands each answer back on the main thread. The window keeps
// drawing while a command waits on a program or an authentication dialog.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "answer.hpp"

namespace ravlin::shell {

class CommandQueue {
 public:
  // Called on the thread of the default GLib main context.
  using Completion = std::function<void(Answer)>;

  CommandQueue();
  // A job still running is abandoned: the programs it runs are ended, and the
  // thread is left to finish on its own if they do not end soon.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // `events` hears, on the main thread and before `done`, what the job tells
  // on its way.
  void push(CommandJob job, Completion done, EventSink events = {});

  // Whether a job that must finish is waiting or running, until its answer
  // has been handed back, unless it has told (kMayEndEvent) that it only
  // waits for now. Main thread only.
  bool finishing() const { return state_->finishing > state_->may_end; }
  // Calls `then` on the main thread once no job that must finish is left, or
  // the one left only waits: at once when none is.
  void when_finished(std::function<void()> then);

 private:
  struct Task {
    CommandJob job;
    Completion done;
    EventSink events;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool stopping = false;
    bool busy = false;
    // Main thread only.
    int finishing = 0;
    int may_end = 0;  // of those finishing, the ones that only wait
    std::vector<std::function<void()>> when_finished;
  };
  static void work(std::shared_ptr<State> state);
  // Calls what waits for no job to be finishing, once none is. Main thread only.
  static void call_when_finished(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

// Runs `job` on one of GLib's worker threads, side by side with others, and
// calls `done` with its answer on the main thread; `events` hears there,
// before `done`, what the job tells on its way.
void run_in_thread_pool(CommandJob job, CommandQueue::Completion done, EventSink events = {});

}  // namespace ravlin::shell
