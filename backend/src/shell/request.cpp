/*
 * Turns the text of a page request into a command, a feature call or a rejection, by moving the
 * name and arguments out of the parsed JSON.
 */
#include "shell/request.hpp"

namespace ravlin::shell {

Request decode_request(std::string_view text) {
  // With exceptions off, bad text gives a discarded value; that is no object, so neither name is
  // found.
  nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
  const auto name_of = [&](const char* key) -> std::string* {
    if (!request.is_object()) return nullptr;
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get_ptr<std::string*>() : nullptr;
  };
  std::string* command = name_of("cmd");
  std::string* feature = command ? nullptr : name_of("feature");
  if (!command && !feature) return Answer::reject("invalid request: expected a command name and its arguments");

  // Moved, not copied: copying a JSON value recurses as deep as it nests.
  nlohmann::json args = nlohmann::json::object();
  if (const auto found = request.find("args"); found != request.end()) args = std::move(*found);
  if (!args.is_object()) return Answer::reject("invalid request: the arguments must be an object");

  // The name pointer is still good: the move above emptied only the value of args.
  if (command) return CommandRequest{std::move(*command), std::move(args)};
  return FeatureRequest{std::move(*feature), std::move(args)};
}

}  // namespace ravlin::shell
