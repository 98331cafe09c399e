#pragma once
// What a page request is answered with: a JSON result that resolves the
// page's promise, or a rejection text that rejects it.

#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace ravlin {

struct Answer {
  bool resolved = true;
  nlohmann::json value;

  static Answer resolve(nlohmann::json result) { return {true, std::move(result)}; }
  static Answer reject(std::string text) { return {false, nlohmann::json(std::move(text))}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Tells the page of an event while a job runs; callable from the job's thread.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// An event that a job that must finish tells the shell, not the page: with
// `true` when from now on it only waits, with nothing of its own running, so
// that the program may end meanwhile as if the job had finished; with
// `false` when it goes on.
inline constexpr char kMayEndEvent[] = "may-end";

// Work that answers a request; run on the command thread, one at a time,
// unless it runs beside the queue.
class CommandJob {
 public:
  using Work = std::function<Answer(const EventSink& events)>;

  // Work that tells the page nothing on its way to the answer.
  template <class Plain>
    requires(!std::is_same_v<std::remove_cvref_t<Plain>, CommandJob> && std::is_invocable_r_v<Answer, Plain&>)
  CommandJob(Plain plain) : work_([plain = std::move(plain)](const EventSink&) mutable { return plain(); }) {}

  // `must_finish`: the work changes the system in steps that belong together,
  // so the program waits for it before it ends.
  CommandJob(Work work, bool must_finish) : work_(std::move(work)), must_finish_(must_finish) {}

  // Work that only reads: it runs side by side with the queued jobs, so it
  // neither waits behind a deletion nor holds one up.
  struct BesideQueue {};
  CommandJob(Work work, BesideQueue) : work_(std::move(work)), beside_queue_(true) {}

  // Events go nowhere when no sink is given.
  Answer operator()(const EventSink& events = {}) const {
    if (events) return work_(events);
    return work_([](const std::string&, const nlohmann::json&) {});
  }
  bool must_finish() const { return must_finish_; }
  bool beside_queue() const { return beside_queue_; }

 private:
  Work work_;
  bool must_finish_ = false;
  bool beside_queue_ = false;
};

// A command handler either answers at once (unknown names, bad arguments) or
// hands back the job that will answer.
using Dispatch = std::variant<Answer, CommandJob>;

using CommandHandler = std::function<Dispatch(const std::string& name, const nlohmann::json& args)>;

}  // namespace ravlin
