// A page request's text, decoded as the bridge decodes it and dispatched as
// far as the command handler goes before a tool would run: any bytes get an
// answer or a job (never run here), and every rejection has its exact text.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "commands.hpp"
#include "property.hpp"
#include "shell/request.hpp"

namespace {

using nlohmann::json;
using ravlin::Answer;
using ravlin::fuzz::require;

// Written out again here and not taken from the decoder, so that a changed text breaks the
// property.
constexpr std::string_view no_command = "invalid request: expected a command name and its arguments";
constexpr std::string_view args_not_object = "invalid request: the arguments must be an object";

bool is_rejection(const Answer& answer, std::string_view text) {
  // The type is tested first because get_ref throws on a value that is no string.
  return !answer.resolved && answer.value.is_string() && answer.value.get_ref<const std::string&>() == text;
}

// Digits without the leading and trailing zeros, which only place the point.
std::string significant_digits(std::string_view text) {
  // "0.0120" gives "12", and "1500" gives "15" as "1.5e+03" does once its exponent is cut off.
  // Zero gives an empty string.
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// A number as the rejection writes it: plain decimal ("-", then "0" or digits
// without a leading zero, then maybe a point and digits without a trailing
// zero), reading back as the very same double, with no more significant
// digits than the shortest form that does.
bool reads_back_as(const std::string& written, double value) {
  std::string_view rest = written;
  if (rest.starts_with('-')) rest.remove_prefix(1);
  // Without a point, find gives npos and this becomes the end of the text. The min in the next
  // line then keeps substr within range and the fraction empty: "15" splits into "15" and "",
  // "1.5" into "1" and "5".
  const std::size_t point = std::min(rest.find('.'), rest.size());
  const std::string_view whole = rest.substr(0, point), fraction = rest.substr(std::min(point + 1, rest.size()));
  const auto all_digits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // An empty text fails here, which is how a description without the expected word and backticks
  // is turned down.
  if (whole.empty() || !all_digits(whole) || (whole.size() > 1 && whole.front() == '0')) return false;
  // Refuses "1." and "1.50".
  if (point < rest.size() && (fraction.empty() || !all_digits(fraction) || fraction.back() == '0')) return false;

  char* end = nullptr;
  const double read = std::strtod(written.c_str(), &end);
  if (end != written.c_str() + written.size()) return false;
  // Compared bit by bit, since == would take -0.0 for 0.0 and let a lost sign pass.
  if (std::bit_cast<std::uint64_t>(read) != std::bit_cast<std::uint64_t>(value)) return false;

  std::array<char, 64> shortest;
  // Without a precision, to_chars writes the fewest digits that read back as the same double. That
  // form has at most 24 characters, so the buffer is large enough.
  const auto written_shortest = std::to_chars(shortest.data(), shortest.data() + shortest.size(), value,
                                              std::chars_format::scientific);
  // Cut at the "e", so that the exponent's digits are not counted as significant.
  const std::string_view mantissa(shortest.data(), std::find(shortest.data(), written_shortest.ptr, 'e'));
  return significant_digits(written) == significant_digits(mantissa);
}

// Tells whether the description fits the value's JSON type and, for a boolean, number or string,
// its content too.
bool describes(std::string_view description, const json& value) {
  // Gives what stands between the backticks after the word, or an empty string when the form
  // differs: "integer `5`" gives "5". At least three characters must follow the word; with a
  // single backtick, as in "integer `", the subtraction below would wrap round.
  const auto in_backticks = [&](std::string_view word) -> std::string {
    if (!description.starts_with(word) || !description.ends_with('`')) return {};
    const std::string_view rest = description.substr(word.size());
    if (!rest.starts_with(" `") || rest.size() < 3) return {};
    return std::string(rest.substr(2, rest.size() - 3));
  };
  switch (value.type()) {
    case json::value_t::null:
      return description == "null";
    case json::value_t::boolean:
      return description == (value.get<bool>() ? "boolean `true`" : "boolean `false`");
    case json::value_t::number_integer:
      return in_backticks("integer") == std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case: the JSON reader stores integers without a minus sign as
    // unsigned, and those above 2^63 - 1 would not fit an int64_t.
    case json::value_t::number_unsigned:
      return in_backticks("integer") == std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return reads_back_as(in_backticks("floating point"), value.get<double>());
    case json::value_t::array:
      return description == "sequence";
    case json::value_t::object:
      return description == "map";
    case json::value_t::string:
      return description == "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    // Binary and discarded values, which do not occur inside a JSON text that was read
    // successfully.
    default:
      return false;
  }
}

// A request whose argument `key` did not decode is rejected at once: with
// the argument missing when `wrong` is null, else for the type of `wrong`.
void check_rejection(const ravlin::Dispatch& dispatch, const std::string& name, const std::string& key,
                     const json* wrong, std::string_view expected) {
  // Has to hold before std::get, which throws when the dispatch carries a job.
  require(std::holds_alternative<Answer>(dispatch), "a request with an argument that does not decode is answered at once");
  const Answer& answer = std::get<Answer>(dispatch);
  require(!answer.resolved && answer.value.is_string(), "a request with an argument that does not decode is rejected");
  const std::string& text = answer.value.get_ref<const std::string&>();
  // For remove_backup without a name the whole text is: invalid args `name` for command
  // `remove_backup`: command remove_backup missing required key name.
  const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";
  require(text.starts_with(prefix), "an argument rejection names the key and the command");
  const std::string_view reason = std::string_view(text).substr(prefix.size());
  if (wrong == nullptr) {
    require(reason == "command " + name + " missing required key " + key, "a missing argument is named as missing");
    return;
  }
  const std::string before = "invalid type: ", after = ", expected " + std::string(expected);
  // The length test ensures that the two parts do not overlap, so the subtraction below cannot
  // wrap round. From "invalid type: integer `5`, expected a borrowed string" it leaves "integer
  // `5`" for describes.
  require(reason.starts_with(before) && reason.ends_with(after) && reason.size() >= before.size() + after.size(),
          "an argument of another type is rejected for its type");
  require(describes(reason.substr(before.size(), reason.size() - before.size() - after.size()), *wrong),
          "the rejection describes the argument's value");
}

// What the command handler does with a request, up to the job it hands back.
void check_dispatch(const std::string& name, const json& args) {
  // A job that comes back is inspected for its flags and dropped without being called, so no tool
  // runs.
  ravlin::Dispatch dispatch = ravlin::handle_command(name, args);
  if (auto* answer = std::get_if<Answer>(&dispatch)) {
    // As the bridge writes an answer for the page.
    (void)answer->value.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // The arguments are not looked at for these names: whatever object came with the request, a job
  // is due.
  if (name == "sysytem_available" || name == "list_ravlin_restorations" || name == "disk_space" ||
      name == "unfinished_removal" || name == "finish_removal") {
    require(std::holds_alternative<ravlin::CommandJob>(dispatch), "a command without arguments always runs");
    require(std::get<ravlin::CommandJob>(dispatch).must_finish() == (name == "finish_removal"),
            "only the finish of a deletion must run to its end");
    return;
  }
  if (name == "remove_backup") {
    const auto found = args.find("name");
    if (found != args.end() && found->is_string()) {
      // Holds for any string, even one that is no backup name: at this stage only the type can
      // cause a rejection.
      require(std::holds_alternative<ravlin::CommandJob>(dispatch), "remove_backup with a string name runs");
      return;
    }
    // A null pointer stands for a missing key, so a key that is present with the JSON value null
    // is still judged by its type.
    check_rejection(dispatch, name, "name", found != args.end() ? &*found : nullptr, "a borrowed string");
    return;
  }
  if (name == "describe_backups" || name == "remove_backups") {
    const auto found = args.find("names");
    if (found == args.end() || !found->is_array()) {
      check_rejection(dispatch, name, "names", found != args.end() ? &*found : nullptr, "a sequence");
      return;
    }
    // The first element that is no string is the one the rejection has to describe: for ["a", 5,
    // null] that is 5. An empty list has none and goes on to be a job.
    const auto not_string = std::find_if(found->begin(), found->end(), [](const json& n) { return !n.is_string(); });
    if (not_string != found->end()) {
      check_rejection(dispatch, name, "names", &*not_string, "a borrowed string");
      return;
    }
    const bool describing = name == "describe_backups";
    // The two flags are opposite for these commands: describe_backups has beside_queue and not
    // must_finish, remove_backups the reverse.
    require(std::holds_alternative<ravlin::CommandJob>(dispatch) &&
                std::get<ravlin::CommandJob>(dispatch).beside_queue() == describing &&
                std::get<ravlin::CommandJob>(dispatch).must_finish() != describing,
            "a command of a list of strings runs: describe_backups beside the queue, remove_backups to its end");
    return;
  }
  // Reached by every name not handled above, the empty one included.
  require(std::holds_alternative<Answer>(dispatch) &&
              is_rejection(std::get<Answer>(dispatch), "command " + name + " not found"),
          "an unknown command is rejected as not found, by its very name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ravlin::shell::Request request = ravlin::shell::decode_request(text);

  // The same text read by the JSON reader alone.
  const json read = json::parse(text, nullptr, false);
  // The pointers it returns lead into the value read above, which lives to the end of this
  // function.
  const auto string_at = [&](const char* key) -> const json* {
    if (!read.is_object()) return nullptr;
    const auto found = read.find(key);
    return found != read.end() && found->is_string() ? &*found : nullptr;
  };
  const json* command = string_at("cmd");
  const json* feature = string_at("feature");
  // Comes before the look at the arguments: a text with neither name and with bad arguments is
  // rejected for the name.
  if (!command && !feature) {
    require(std::holds_alternative<Answer>(request) && is_rejection(std::get<Answer>(request), no_command),
            "a text without a command or feature name is rejected as such");
    return 0;
  }
  // The value is known to be an object here, since string_at found a name in it.
  const auto args = read.find("args");
  if (args != read.end() && !args->is_object()) {
    require(std::holds_alternative<Answer>(request) && is_rejection(std::get<Answer>(request), args_not_object),
            "arguments that are no object are rejected as such");
    return 0;
  }
  // A named object, because expected_args is a reference and needs something that lives as long as
  // it does.
  const json no_args = json::object();
  const json& expected_args = args != read.end() ? *args : no_args;

  // Tested before the feature, so with both names present the request must have become a command.
  if (command) {
    auto* decoded = std::get_if<ravlin::shell::CommandRequest>(&request);
    require(decoded && decoded->name == *command && decoded->args == expected_args,
            "a command request keeps its name and arguments");
    // Passes on what the decoder produced, so that decoder and command handler are exercised
    // together as one path.
    check_dispatch(decoded->name, decoded->args);
  } else {
    // A feature request is checked for its content alone and is not dispatched.
    const auto* decoded = std::get_if<ravlin::shell::FeatureRequest>(&request);
    require(decoded && decoded->name == *feature && decoded->args == expected_args,
            "a feature request keeps its name and arguments");
  }
  return 0;
}
