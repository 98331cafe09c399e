#pragma once
// What a page request is answered with: a JSON result that resolves the
// page's promise, or a rejection text that rejects it.

#include <functional>
#include <string>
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

// Work that answers a request; run on the command thread, one at a time.
using CommandJob = std::function<Answer()>;

// A command handler either answers at once (unknown names, bad arguments) or
// hands back the job that will answer.
using Dispatch = std::variant<Answer, CommandJob>;

using CommandHandler = std::function<Dispatch(const std::string& name, const nlohmann::json& args)>;

}  // namespace ravlin
