#pragma once
// The program's command handler: the page's commands by exact name.

#include <string>
#include <string_view>
#include <variant>

#include "answer.hpp"

namespace ravlin {

// Never throws: unknown names are rejected at once ("command NAME not found"),
// and a job answers with a rejection instead of throwing. `remove_backup`
// takes its `name` by decode_string_arg, and its job answers null once the
// ref is deleted, or rejects with why nothing was deleted. Its job must
// finish, and tells the page of each step as a "removal-step" event:
// {name, step: 1 to 4, phase: "start"} and {name, step, phase: "end",
// succeeded: whether pkexec started and exited with code 0}.
Dispatch handle_command(const std::string& name, const nlohmann::json& args);

// A string argument of a command, or the rejection that answers the request.
using StringArg = std::variant<std::string, Answer>;

// Takes `args[key]` when it is a JSON string (any string, even empty, as is).
// Otherwise rejects with "invalid args `KEY` for command `COMMAND`: " and
// - "command COMMAND missing required key KEY" when there is no such key (an
//   `args` that is not an object has no keys);
// - "invalid type: WHAT, expected a borrowed string" when the value is not a
//   string, WHAT being "null", "boolean `true`", "integer `-3`",
//   "floating point `1.5`", "sequence" or "map". Floating point numbers are
//   written with the fewest digits that read back as the same double, in
//   plain decimal notation: 2.0 is "2", 1e300 is a 1 and 300 zeros.
// Other keys are ignored.
StringArg decode_string_arg(const nlohmann::json& args, std::string_view command,
                            std::string_view key);

}  // namespace ravlin
