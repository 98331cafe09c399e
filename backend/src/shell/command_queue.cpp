#include "shell/command_queue.hpp"

#include <chrono>

#include <gio/gio.h>

#include "ops/tool_run.hpp"

#include "gobject_ptr.hpp"

namespace ravlin::shell {

namespace {

// Runs `work` on the thread of the default main context. Everything handed
// over this way goes through one queue at one priority, so events and answers
// arrive in the order they were sent. The work is always queued, never run
// here: g_main_context_invoke would run it on this thread whenever the main
// thread is between two turns of its loop (before the loop starts, or while
// the shell is being taken down after it ends).
void on_main(std::function<void()> work) {
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
}

void post_to_main(CommandQueue::Completion done, Answer answer) {
  on_main([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

EventSink events_to_main(EventSink events) {
  if (!events) return {};
  return [events = std::move(events)](const std::string& event, const nlohmann::json& payload) {
    on_main([events, event, payload] { events(event, payload); });
  };
}

Answer run_guarded(const CommandJob& job, const EventSink& events = {}) {
  try {
    return job(events);
  } catch (const std::exception& e) {
    return Answer::reject(std::string("the request failed: ") + e.what());
  }
}

struct PoolWork {
  CommandJob job;
  CommandQueue::Completion done;
  EventSink events;
};

}  // namespace

void run_in_thread_pool(CommandJob job, CommandQueue::Completion done, EventSink events) {
  auto task = adopt_gobject(g_task_new(nullptr, nullptr, nullptr, nullptr));
  g_task_set_task_data(task.get(), new PoolWork{std::move(job), std::move(done), events_to_main(std::move(events))},
                       [](gpointer data) { delete static_cast<PoolWork*>(data); });
  g_task_run_in_thread(task.get(), [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<PoolWork*>(data);
    // The answer goes the events' way, so that it comes after them.
    post_to_main(std::move(work->done), run_guarded(work->job, work->events));
    g_task_return_boolean(task, TRUE);
  });
}

CommandQueue::CommandQueue() : worker_(work, state_) {}

CommandQueue::~CommandQueue() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->tasks.clear();
  state_->wake.notify_one();
  if (state_->busy) {
    // A listing waiting for its authentication changes nothing; it is not
    // waited for. The caller ends no job that must finish this way.
    end_tool_runs(worker_.get_id());
    state_->wake.wait_for(lock, std::chrono::seconds(2), [&] { return !state_->busy; });
  }
  const bool busy = state_->busy;
  lock.unlock();
  // A program out of reach (one that has authenticated) may still hold the
  // thread; it owns its share of the state.
  if (busy) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void CommandQueue::call_when_finished(State& state) {
  if (state.finishing > state.may_end) return;
  auto waiting = std::move(state.when_finished);
  state.when_finished.clear();
  for (auto& then : waiting) then();
}

void CommandQueue::push(CommandJob job, Completion done, EventSink events) {
  if (job.must_finish()) {
    ++state_->finishing;
    // Whether this job has said that it only waits; both run on the main thread.
    auto may_end = std::make_shared<bool>(false);
    events = [state = state_, may_end, events = std::move(events)](const std::string& event,
                                                                    const nlohmann::json& payload) {
      if (event != kMayEndEvent) {
        if (events) events(event, payload);
        return;
      }
      const bool now = payload.is_boolean() && payload.get<bool>();
      if (now == *may_end) return;
      *may_end = now;
      state->may_end += now ? 1 : -1;
      call_when_finished(*state);
    };
    done = [state = state_, may_end, done = std::move(done)](Answer answer) {
      done(std::move(answer));
      if (*may_end) --state->may_end;
      *may_end = false;
      --state->finishing;
      call_when_finished(*state);
    };
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back({std::move(job), std::move(done), events_to_main(std::move(events))});
  }
  state_->wake.notify_one();
}

void CommandQueue::when_finished(std::function<void()> then) {
  if (!finishing()) {
    then();
    return;
  }
  state_->when_finished.push_back(std::move(then));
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

    post_to_main(std::move(task.done), run_guarded(task.job, task.events));

    lock.lock();
    state->busy = false;
    state->wake.notify_all();
  }
}

}  // namespace ravlin::shell
