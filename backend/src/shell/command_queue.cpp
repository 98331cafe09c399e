#include "shell/command_queue.hpp"

#include <glib.h>

namespace ravlin::shell {

namespace {

struct Delivery {
  CommandQueue::Completion done;
  Answer answer;
};

gboolean deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  delivery->done(std::move(delivery->answer));
  return G_SOURCE_REMOVE;
}

void post_to_main(CommandQueue::Completion done, Answer answer) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, new Delivery{std::move(done), std::move(answer)},
                             [](gpointer data) { delete static_cast<Delivery*>(data); });
}

}  // namespace

CommandQueue::CommandQueue() : worker_(work, state_) {}

CommandQueue::~CommandQueue() {
  bool busy;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->tasks.clear();
    busy = state_->busy;
  }
  state_->wake.notify_one();
  // A command may be waiting on an authentication dialog for as long as the
  // user leaves it open; the window is already gone, so the process does not
  // wait for it. The thread owns its share of the state.
  if (busy) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void CommandQueue::push(CommandJob job, Completion done) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back({std::move(job), std::move(done)});
  }
  state_->wake.notify_one();
}

void CommandQueue::work(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    if (state->stopping) return;
    Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    state->busy = true;
    lock.unlock();

    Answer answer;
    try {
      answer = task.job();
    } catch (const std::exception& e) {
      answer = Answer::reject(std::string("the command failed: ") + e.what());
    }
    post_to_main(std::move(task.done), std::move(answer));

    lock.lock();
    state->busy = false;
  }
}

}  // namespace ravlin::shell
