#include "commands.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>
#include <variant>
#include <vector>

#include "ops/space_measure.hpp"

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

// A deletion's or a finish's work, after which what polkit keeps for this
// process is given back however the work ended: the next run asks again.
template <class Work>
auto giving_back(const SystemFacts& facts, Work work) {
  return [give_back = facts.give_back_authorization, work = std::move(work)](const EventSink& events) {
    struct AtEnd {
      const std::function<GiveBack()>& give_back;
      ~AtEnd() {
        // polkit lets it lapse within minutes if this fails; the person
        // learns nothing from it, the one who reads the log might.
        try {
          const GiveBack done = give_back();
          if (!done.error.empty()) std::cerr << "ravlin: " << done.error << "\n";
        } catch (const std::exception&) {
        }
      }
    } at_end{give_back};
    return work(events);
  };
}

Dispatch sysytem_available_command(const nlohmann::json&, const SystemFacts&) {
  return CommandJob(guarded("sysytem_available", [](const EventSink&) { return Answer::resolve(sysytem_available()); }),
                    false);
}

// The names listed are the only ones a deletion may ask for. A listing that
// did not succeed tells the page why as a "listing-failed" event ahead of its
// answer, which stays the same whatever the reason: pkexec's exit status
// (126: the person dismissed the authentication dialog; 127: see
// pkexec_127_cause), or null when pkexec could not be started or ended by a
// signal, and pkexec's refusal in words (Listing::refusal) or null.
Dispatch list_ravlin_restorations_command(const nlohmann::json&, const SystemFacts& facts) {
  auto work = [facts](const EventSink& events) {
    Listing listing = list_ravlin_restorations(facts);
    if (listing.answer.front() != "true") {
      const nlohmann::json status = listing.exit_status ? nlohmann::json(*listing.exit_status) : nlohmann::json();
      const nlohmann::json reason = listing.refusal.empty() ? nlohmann::json() : nlohmann::json(listing.refusal);
      events("listing-failed", {{"status", status}, {"reason", reason}});
    }
    return Answer::resolve(std::move(listing.answer));
  };
  return CommandJob(guarded("list_ravlin_restorations", std::move(work)), false);
}

// Tells the page of each step of a removal as a "removal-step" event: `who`
// (the backups it is for), the step, its phase ("wait" while the system's
// backup service is at work, "start", "queued" once the step waits for an
// earlier one, another program's, to end, "end") and, at its end, whether pkexec
// started and exited with code 0. While the run only waits, the program may
// end (kMayEndEvent). Lives no longer than `events`.
RemovalProgress step_events(const EventSink& events, nlohmann::json who) {
  return [&events, who = std::move(who), waiting = false](const StepProgress& progress) mutable {
    if (waiting != progress.waiting) {
      waiting = progress.waiting;
      events(kMayEndEvent, waiting);
    }
    nlohmann::json payload = who;
    payload["step"] = static_cast<int>(progress.step);
    payload["phase"] = progress.waiting ? "wait" : progress.queued ? "queued" : progress.ended ? "end" : "start";
    if (progress.ended) payload["succeeded"] = progress.succeeded;
    if (progress.ended && progress.step == RemovalStep::delete_ref) payload["gone"] = progress.gone;
    events("removal-step", payload);
  };
}

// Each step's start and end reach the page as a "removal-step" event, so that
// the person sees which authentication is asked for and what did not succeed.
// Rejected when nothing was deleted, so that the page keeps the backup listed.
// Once the ref is gone the later steps belong to the deletion: the program
// does not end before they have run.
Dispatch remove_backup_command(const nlohmann::json& args, const SystemFacts& facts) {
  StringArg decoded = decode_string_arg(args, "remove_backup", "name");
  if (auto* rejection = std::get_if<Answer>(&decoded)) return std::move(*rejection);
  auto work = [name = std::get<std::string>(std::move(decoded)), facts](const EventSink& events) {
    const Removal removal = remove_backup(name, step_events(events, {{"name", name}}), facts);
    if (const auto* not_removed = std::get_if<NotRemoved>(&removal)) {
      return Answer::reject(not_removed->reason);
    }
    return Answer::resolve(nullptr);
  };
  return CommandJob(guarded("remove_backup", giving_back(facts, std::move(work))), true);
}

nlohmann::json space_json(const std::optional<DiskSpace>& space) {
  if (!space) return nullptr;
  const auto file_system = [](const FileSystemSpace& fs) {
    return nlohmann::json{{"target", fs.target}, {"available", fs.available}, {"size", fs.size}};
  };
  return {{"backups", file_system(space->backups)},
          {"boot", space->boot ? file_system(*space->boot) : nlohmann::json(nullptr)}};
}

// What earlier deletions left undone: {"names", "steps": [2 to 4]}, or null.
nlohmann::json leftover_json(const std::optional<Leftover>& left) {
  if (!left) return nullptr;
  nlohmann::json steps = nlohmann::json::array();
  for (RemovalStep step : left->steps) steps.push_back(static_cast<int>(step));
  return {{"names", left->names}, {"steps", std::move(steps)}};
}

// A run's answer: the free space after it, what it freed, what is left, and
// what came of each part of it.
Answer removal_answer(const Removal& removal) {
  if (const auto* not_removed = std::get_if<NotRemoved>(&removal)) return Answer::reject(not_removed->reason);
  const Removed& removed = std::get<Removed>(removal);
  nlohmann::json failed = nlohmann::json::array();
  for (const Removed::Failure& failure : removed.failed) {
    failed.push_back({{"step", static_cast<int>(failure.step)}, {"reason", failure.reason}});
  }
  nlohmann::json set_aside = nlohmann::json::array();
  for (const Removed::SetAside& each : removed.set_aside) {
    set_aside.push_back({{"name", each.name}, {"reason", each.reason}});
  }
  nlohmann::json record = nullptr;
  if (removed.record_fallback) {
    record = {{"path", removed.record_fallback->string()},
              {"reason", std::generic_category().message(removed.record_error)}};
  }
  return Answer::resolve({{"space", space_json(removed.space)},
                          {"freed", removed.freed ? nlohmann::json(*removed.freed) : nlohmann::json(nullptr)},
                          {"unfinished", leftover_json(removed.left)},
                          {"deleted", removed.deleted},
                          {"kept", removed.kept},
                          {"kept_reason", removed.kept.empty() ? nlohmann::json(nullptr) : nlohmann::json(removed.kept_reason)},
                          {"failed", std::move(failed)},
                          {"set_aside", std::move(set_aside)},
                          {"record", std::move(record)}});
}

// Several backups in one run: the same four steps once for all of them, so
// that the system asks for authentication four times whatever their number.
// Its "removal-step" events carry the run's `names` in place of one `name`.
Dispatch remove_backups_command(const nlohmann::json& args, const SystemFacts& facts) {
  StringsArg decoded = decode_strings_arg(args, "remove_backups", "names");
  if (auto* rejection = std::get_if<Answer>(&decoded)) return std::move(*rejection);
  auto work = [names = std::get<std::vector<std::string>>(std::move(decoded)), facts](const EventSink& events) {
    return removal_answer(remove_backups(names, step_events(events, {{"names", names}}), facts));
  };
  return CommandJob(guarded("remove_backups", giving_back(facts, std::move(work))), true);
}

// What the record of earlier deletions says is left of the backups that the
// last listing does not hold, and, once, where a record that could not be
// read was set aside, and which of its names were set aside as no backup
// names (as a finish's answer tells them); it only reads.
Dispatch unfinished_removal_command(const nlohmann::json&, const SystemFacts& facts) {
  auto work = [facts](const EventSink&) {
    nlohmann::json answer = leftover_json(unfinished_removal(facts));
    const auto told = [&](const char* key, nlohmann::json value) {
      if (answer.is_null()) answer = {{"names", nlohmann::json::array()}, {"steps", nlohmann::json::array()}};
      answer[key] = std::move(value);
    };
    if (std::optional<std::filesystem::path> unreadable = facts.removals->take_unreadable()) {
      told("unreadable", unreadable->string());
    }
    // Names of the record that are no backup names, set aside as it was read.
    if (std::vector<std::string> aside = facts.removals->take_set_aside(); !aside.empty()) {
      nlohmann::json set_aside = nlohmann::json::array();
      for (const std::string& name : aside) set_aside.push_back({{"name", name}, {"reason", "not a backup name"}});
      told("set_aside", std::move(set_aside));
    }
    return Answer::resolve(std::move(answer));
  };
  return CommandJob(guarded("unfinished_removal", std::move(work)), CommandJob::BesideQueue{});
}

// Sets the record of earlier deletions aside for good; answers where it is.
Dispatch dismiss_removal_command(const nlohmann::json&, const SystemFacts& facts) {
  auto work = [facts](const EventSink&) {
    const Dismissal dismissal = dismiss_removal(facts);
    if (const auto* refused = std::get_if<NotRemoved>(&dismissal)) return Answer::reject(refused->reason);
    nlohmann::json aside = nlohmann::json::array();
    for (const std::filesystem::path& path : std::get<std::vector<std::filesystem::path>>(dismissal)) {
      aside.push_back(path.string());
    }
    return Answer::resolve({{"aside", std::move(aside)}});
  };
  return CommandJob(guarded("dismiss_removal", std::move(work)), false);
}

// The later steps that earlier deletions left undone, once for all their
// backups; its "removal-step" events carry those backups as `names`.
Dispatch finish_removal_command(const nlohmann::json&, const SystemFacts& facts) {
  auto work = [facts](const EventSink& events) {
    const std::optional<Leftover> left = unfinished_removal(facts);
    const nlohmann::json names = left ? left->names : std::vector<std::string>{};
    return removal_answer(finish_removal(step_events(events, {{"names", names}}), facts));
  };
  return CommandJob(guarded("finish_removal", giving_back(facts, std::move(work))), true);
}

// What deleting each backup, and each set of them, gives back, measured by
// the gate (space_measure.hpp), by file system: "disk" where the backups
// are kept, "boot" for /boot when it is another. `unless_asking`: only while
// polkit keeps the authorization that the listing was given, so that it
// asks nothing; {"measured": false} otherwise. Answers
//   {"measured": true,
//    "backups": {NAME: {"disk": BYTES, "boot": BYTES}},  each measured folder
//    "groups": [{"names": [NAME...], "disk": BYTES, "boot": BYTES}],
//    "missing": [NAME...]}  listed backups without a folder
// where a set of backups frees the sum of the groups whose names it holds
// all, and tells the page "space-measuring" as it starts to measure. It only
// reads, beside the other commands.
Dispatch measure_space_command(const nlohmann::json& args, const SystemFacts& facts) {
  const bool unless_asking = args.is_object() && args.value("unless_asking", false);
  auto work = [unless_asking, facts](const EventSink& events) {
    if (unless_asking && !facts.authorization_kept()) return Answer::resolve({{"measured", false}});
    events("space-measuring", nullptr);
    std::variant<SpaceMeasure, std::string> measured = measure_space(facts.gate);
    if (const auto* failure = std::get_if<std::string>(&measured)) return Answer::reject("space not measured: " + *failure);
    const SpaceMeasure& measure = std::get<SpaceMeasure>(measured);
    const auto place = [&](std::uint64_t device) -> const char* {
      if (device == measure.disk) return "disk";
      return measure.boot && device == *measure.boot ? "boot" : nullptr;
    };
    std::map<std::vector<std::uint32_t>, nlohmann::json> sets;
    measure.sums.for_each_group([&](const std::vector<std::uint32_t>& backups, std::uint64_t device, std::uint64_t bytes) {
      const char* where = place(device);
      if (where == nullptr) return;
      nlohmann::json& set = sets[backups];
      if (set.is_null()) {
        set = {{"names", nlohmann::json::array()}, {"disk", 0}, {"boot", 0}};
        for (std::uint32_t backup : backups) set["names"].push_back(measure.names[backup]);
      }
      set[where] = set[where].get<std::uint64_t>() + bytes;
    });
    nlohmann::json groups = nlohmann::json::array();
    nlohmann::json each = nlohmann::json::object();
    for (auto& [backups, set] : sets) {
      if (backups.size() == 1) each[measure.names[backups[0]]] = {{"disk", set["disk"]}, {"boot", set["boot"]}};
      groups.push_back(std::move(set));
    }
    for (const std::string& name : measure.names) {
      if (!each.contains(name)) each[name] = {{"disk", 0}, {"boot", 0}};
    }
    nlohmann::json missing = nlohmann::json::array();
    for (const std::string& name : facts.memory->listing()) {
      if (std::find(measure.names.begin(), measure.names.end(), name) == measure.names.end()) missing.push_back(name);
    }
    return Answer::resolve(
        {{"measured", true}, {"backups", std::move(each)}, {"groups", std::move(groups)}, {"missing", std::move(missing)}});
  };
  return CommandJob(guarded("measure_space", std::move(work)), CommandJob::BesideQueue{});
}

// The free space where the backups are kept; df needs no rights.
Dispatch disk_space_command(const nlohmann::json&, const SystemFacts&) {
  auto work = [](const EventSink&) { return Answer::resolve(space_json(read_disk_space())); };
  return CommandJob(guarded("disk_space", std::move(work)), CommandJob::BesideQueue{});
}

nlohmann::json details_json(const BackupDetails& details) {
  nlohmann::json known = nlohmann::json::object();
  if (details.time) known["time"] = *details.time;
  if (details.kind) known["kind"] = *details.kind;
  if (details.version) known["version"] = *details.version;
  if (details.note) known["note"] = *details.note;
  if (details.text) known["text"] = *details.text;
  return known;
}

nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json marks_json(const BackupsDescription& description) {
  return {{"service", description.service},
          {"active", optional_json(description.active)},
          {"oldest", description.oldest}};
}

// Asked by the page once it shows the list, so that it can tell which
// backups the system keeps; a deletion under way does not hold it up. The
// marks and each description reach the page as they come, so that a
// description that is slow or never comes holds up nothing else.
Dispatch describe_backups_command(const nlohmann::json& args, const SystemFacts& facts) {
  StringsArg decoded = decode_strings_arg(args, "describe_backups", "names");
  if (auto* rejection = std::get_if<Answer>(&decoded)) return std::move(*rejection);
  auto work = [names = std::get<std::vector<std::string>>(std::move(decoded)), facts](const EventSink& events) {
    DescriptionListener listener;
    listener.marks = [&](const BackupsDescription& marks) { events("backups-marked", marks_json(marks)); };
    listener.details = [&](const std::string& name, const BackupDetails& details) {
      events("backup-described", {{"name", name}, {"details", details_json(details)}});
    };
    const BackupsDescription description = describe_backups(names, facts, listener);
    nlohmann::json answer = marks_json(description);
    nlohmann::json& details = answer["details"] = nlohmann::json::object();
    for (const auto& [name, known] : description.details) details[name] = details_json(known);
    return Answer::resolve(std::move(answer));
  };
  return CommandJob(guarded("describe_backups", std::move(work)), CommandJob::BesideQueue{});
}

struct Command {
  std::string_view name;
  Dispatch (*handler)(const nlohmann::json& args, const SystemFacts& facts);
};

constexpr std::array commands{
    Command{"sysytem_available", sysytem_available_command},
    Command{"list_ravlin_restorations", list_ravlin_restorations_command},
    Command{"remove_backup", remove_backup_command},
    Command{"describe_backups", describe_backups_command},
    Command{"remove_backups", remove_backups_command},
    Command{"disk_space", disk_space_command},
    Command{"unfinished_removal", unfinished_removal_command},
    Command{"finish_removal", finish_removal_command},
    Command{"dismiss_removal", dismiss_removal_command},
    Command{"measure_space", measure_space_command},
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

// How a rejection names a JSON value of a type it does not take.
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
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Type::discarded:
      break;
  }
  return "null";
}

std::string invalid_arg(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// `args[key]`, or null when `args` has no such key (an `args` that is not an
// object has no keys).
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(std::string(key));
  return found == args.end() ? nullptr : &*found;
}

Answer missing_arg(std::string_view command, std::string_view key) {
  return Answer::reject(invalid_arg(command, key) + "command " + std::string(command) + " missing required key " +
                        std::string(key));
}

Answer wrong_type(std::string_view command, std::string_view key, const nlohmann::json& value,
                  std::string_view expected) {
  return Answer::reject(invalid_arg(command, key) + "invalid type: " + describe(value) + ", expected " +
                        std::string(expected));
}

Dispatch dispatch_command(const std::string& name, const nlohmann::json& args, const SystemFacts& facts) {
  try {
    for (const Command& command : commands) {
      if (command.name == name) return command.handler(args, facts);
    }
    return Answer::reject("command " + name + " not found");
  } catch (...) {
    // Only allocation can fail here; answer without allocating.
    return Answer{false, nlohmann::json()};
  }
}

}  // namespace

StringArg decode_string_arg(const nlohmann::json& args, std::string_view command,
                            std::string_view key) {
  const nlohmann::json* value = find_arg(args, key);
  if (value == nullptr) return missing_arg(command, key);
  if (!value->is_string()) return wrong_type(command, key, *value, "a borrowed string");
  return value->get<std::string>();
}

StringsArg decode_strings_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* value = find_arg(args, key);
  if (value == nullptr) return missing_arg(command, key);
  if (!value->is_array()) return wrong_type(command, key, *value, "a sequence");
  std::vector<std::string> strings;
  strings.reserve(value->size());
  for (const nlohmann::json& element : *value) {
    if (!element.is_string()) return wrong_type(command, key, element, "a borrowed string");
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

Dispatch handle_command(const std::string& name, const nlohmann::json& args) {
  static const SystemFacts system_facts;
  return dispatch_command(name, args, system_facts);
}

CommandHandler command_handler(SystemFacts facts) {
  return [facts = std::move(facts)](const std::string& name, const nlohmann::json& args) {
    return dispatch_command(name, args, facts);
  };
}

}  // namespace ravlin
