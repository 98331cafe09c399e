#pragma once
// The text of a page request, as the bridge script sends it: a JSON object
// {cmd, args} for the program's commands or {feature, args} for the shell's own.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "answer.hpp"

namespace ravlin::shell {

struct CommandRequest {
  std::string name;
  nlohmann::json args;  // always an object
  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};

struct FeatureRequest {
  std::string name;
  nlohmann::json args;  // always an object
  friend bool operator==(const FeatureRequest&, const FeatureRequest&) = default;
};

// A request to run, or the rejection that answers it.
using Request = std::variant<CommandRequest, FeatureRequest, Answer>;

// Rejects with "invalid request: expected a command name and its arguments"
// unless `text` is a JSON object with a string `cmd` or `feature` (`cmd` wins
// when both are there), and with "invalid request: the arguments must be an
// object" when it has an `args` that is not an object. Missing `args` are an
// empty object; other keys are ignored. Never throws but for lack of memory.
Request decode_request(std::string_view text);

}  // namespace ravlin::shell
