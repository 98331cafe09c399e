#include "commands.hpp"

#include <array>
#include <charconv>
#include <exception>

#include "ops/backups.hpp"

namespace ravlin {

namespace {

// Runs a command's work; a failure to allocate becomes a rejection rather
// than an exception on the command thread.
template <class Work>
CommandJob::Work guarded(std::string_view command, Work work) {
  return [command, work](const EventSink& events) {
    try {
      return work(events);
    } catch (const std::exception& e) {
      return Answer::reject("command " + std::string(command) + " failed: " + e.what());
    }
  };
}

Dispatch sysytem_available_command(const nlohmann::json&) {
  return CommandJob(guarded("sysytem_available", [](const EventSink&) { return Answer::resolve(sysytem_available()); }),
                    false);
}

Dispatch list_ravlin_restorations_command(const nlohmann::json&) {
  return CommandJob(guarded("list_ravlin_restorations",
                            [](const EventSink&) { return Answer::resolve(list_ravlin_restorations()); }),
                    false);
}

// Each step's start and end reach the page as a "removal-step" event, so that
// the person sees which authentication is asked for and what did not succeed.
// Rejected when nothing was deleted, so that the page keeps the backup listed.
// Once the ref is gone the later steps belong to the deletion: the program
// does not end before they have run.
Dispatch remove_backup_command(const nlohmann::json& args) {
  StringArg decoded = decode_string_arg(args, "remove_backup", "name");
  if (auto* rejection = std::get_if<Answer>(&decoded)) return std::move(*rejection);
  auto work = [name = std::get<std::string>(std::move(decoded))](const EventSink& events) {
    const Removal removal = remove_backup(name, [&](const StepProgress& progress) {
      nlohmann::json payload = {{"name", name},
                                {"step", static_cast<int>(progress.step)},
                                {"phase", progress.ended ? "end" : "start"}};
      if (progress.ended) payload["succeeded"] = progress.succeeded;
      events("removal-step", payload);
    });
    if (const auto* not_removed = std::get_if<NotRemoved>(&removal)) {
      return Answer::reject(not_removed->reason);
    }
    return Answer::resolve(nullptr);
  };
  return CommandJob(guarded("remove_backup", std::move(work)), true);
}

struct Command {
  std::string_view name;
  Dispatch (*handler)(const nlohmann::json& args);
};

constexpr std::array commands{
    Command{"sysytem_available", sysytem_available_command},
    Command{"list_ravlin_restorations", list_ravlin_restorations_command},
    Command{"remove_backup", remove_backup_command},
};

// Plain decimal notation, never an exponent, with the fewest significant
// digits that read back as the same double: 1e300 is a 1 and 300 zeros.
std::string floating_point_text(double value) {
  std::array<char, 64> buffer;
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), written.ptr);  // "-1.25e+02"
  const std::size_t e = text.find('e');
  std::string sign, digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  const long point = exponent + 1L;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// How a rejection names a JSON value that is not a string.
std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + floating_point_text(value.get<double>()) + "`";
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::string:
    case Type::discarded:
      break;
  }
  return "null";
}

}  // namespace

StringArg decode_string_arg(const nlohmann::json& args, std::string_view command,
                            std::string_view key) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" +
                             std::string(command) + "`: ";
  if (!args.is_object()) {
    return Answer::reject(prefix + "command " + std::string(command) + " missing required key " +
                          std::string(key));
  }
  const auto found = args.find(std::string(key));
  if (found == args.end()) {
    return Answer::reject(prefix + "command " + std::string(command) + " missing required key " +
                          std::string(key));
  }
  if (!found->is_string()) {
    return Answer::reject(prefix + "invalid type: " + describe(*found) +
                          ", expected a borrowed string");
  }
  return found->get<std::string>();
}

Dispatch handle_command(const std::string& name, const nlohmann::json& args) {
  try {
    for (const Command& command : commands) {
      if (command.name == name) return command.handler(args);
    }
    return Answer::reject("command " + name + " not found");
  } catch (...) {
    // Only allocation can fail here; answer without allocating.
    return Answer{false, nlohmann::json()};
  }
}

}  // namespace ravlin
