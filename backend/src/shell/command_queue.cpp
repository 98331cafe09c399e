#include "shell/command_queue.hpp"

#include <gio/gio.h>

#include "shell/gobject_ptr.hpp"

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

Answer run_guarded(const CommandJob& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return Answer::reject(std::string("the request failed: ") + e.what());
  }
}

struct PoolWork {
  CommandJob job;
  CommandQueue::Completion done;
  Answer answer;
};

}  // namespace

void run_in_thread_pool(CommandJob job, CommandQueue::Completion done) {
  auto task = adopt_gobject(g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* work = static_cast<PoolWork*>(g_task_get_task_data(G_TASK(result)));
        work->done(std::move(work->answer));
      },
      nullptr));
  g_task_set_task_data(task.get(), new PoolWork{std::move(job), std::move(done), {}},
                       [](gpointer data) { delete static_cast<PoolWork*>(data); });
  g_task_run_in_thread(task.get(), [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<PoolWork*>(data);
    work->answer = run_guarded(work->job);
    g_task_return_boolean(task, TRUE);
  });
}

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

    post_to_main(std::move(task.done), run_guarded(task.job));

    lock.lock();
    state->busy = false;
  }
}

}  // namespace ravlin::shell
