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

#include "answer.hpp"

namespace ravlin::shell {

class CommandQueue {
 public:
  // Called on the thread of the default GLib main context.
  using Completion = std::function<void(Answer)>;

  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  void push(CommandJob job, Completion done);

 private:
  struct Task {
    CommandJob job;
    Completion done;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool stopping = false;
    bool busy = false;
  };
  static void work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

// Runs `job` on one of GLib's worker threads, side by side with others, and
// calls `done` with its answer on the main thread.
void run_in_thread_pool(CommandJob job, CommandQueue::Completion done);

}  // namespace ravlin::shell
