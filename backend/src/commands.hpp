#pragma once
// The program's command handler: the page's commands by exact name.

#include <string>
#include <string_view>
#include <variant>

#include <vector>

#include "answer.hpp"
#include "ops/backups.hpp"
#include "ops/removal_run.hpp"

namespace ravlin {

// Never throws: unknown names are rejected at once ("command NAME not found"),
// and a job answers with a rejection instead of throwing. `remove_backup`
// takes its `name` by decode_string_arg, and its job answers null once the
// ref is deleted, or rejects with why nothing was deleted (see remove_backup
// for the backups that the system protects). Its job must finish, and tells
// the page of each step as a "removal-step" event: {name, step: 1 to 4,
// phase: "start"} and {name, step, phase: "end", succeeded: whether pkexec
// started and exited with code 0}.
//
// `list_ravlin_restorations` resolves with list_ravlin_restorations' answer,
// ["true" or "false", NAME, ...], and remembers the names of a successful
// listing: `remove_backup` and `remove_backups` refuse any other. Ahead of a
// "false" it tells the page why as a "listing-failed" event: {"status":
// pkexec's exit status, or null when pkexec could not be started or ended by
// a signal, "reason": Listing::refusal or null} (see Listing).
//
// `remove_backups` takes its `names` by decode_strings_arg; its job is
// remove_backup's for all of them in one run (see remove_backups): its
// "removal-step" events carry {names, step, phase[, succeeded]}, phase being
// "wait" (the step waits for the system's backup service), "start" or "end",
// and at the first step's end "gone": the names whose refs are gone now
// (StepProgress::gone); and it resolves with {"space": the free space after
// the run or null, "freed": bytes or null, "unfinished": what is left (as
// below) or null, "deleted": [NAME, ...], "kept": [NAME, ...], "kept_reason":
// text or null, "failed": [{"step": 2 to 4, "reason": text}], "set_aside":
// [{"name", "reason"}] (a finish's), "record": null or {"path", "reason"}
// (the run's record went to the runtime folder; see Removed)},
// space being
//   {"backups": {"target": string, "available": int, "size": int},
//    "boot": the same for /boot when it is another file system, or null}.
// While its job only waits it tells the shell kMayEndEvent.
//
// `unfinished_removal` (no arguments) runs beside the queue and resolves with
// what the record of earlier deletions says is left undone of the backups
// that the last listing does not hold: {"names": [NAME, ...], "steps": [2 to
// 4, ascending]}, or null; once, "unreadable": where a record that could not
// be read was set aside (then with empty names and steps when nothing is
// left). `dismiss_removal` (no arguments) sets the record aside for good
// (dismiss_removal) and resolves with {"aside": [PATH, ...]}.
// `finish_removal` (no arguments) runs those steps once for all those names
// (see finish_removal); it must finish, tells the page its steps as
// remove_backups does with those `names`, and resolves as remove_backups does.
// `disk_space` (no arguments) runs beside the queue and resolves with such a
// space, or null when df did not tell.
// `measure_space` ({"unless_asking": bool}) runs beside the queue: what
// deleting each backup, and each set of them, frees (see commands.cpp), or
// {"measured": false} when `unless_asking` and polkit keeps no authorization
// that would spare asking. It tells the page "space-measuring" as it starts.
//
// `describe_backups` takes its `names` (the listing's names) by
// decode_strings_arg, and its job runs beside the queue. It tells the page
// {"service", "active", "oldest"} (as below) as a "backups-marked" event as
// soon as the service's versions and properties are known, then each
// description as it arrives as a "backup-described" event: {"name": NAME,
// "details": {...} as below}; and it resolves with
//   {"service": whether the backup service answered,
//    "active": the service's active version, or null,
//    "oldest": the system's first backups (several on a tie), [NAME, ...],
//    "details": {NAME: {"time": int, "kind": int, "version": string,
//                       "note": string, "text": string}}}
// where "active", each of "oldest" and each name of "details" are among `names`,
// and a key of a name's details is there only when known; see
// describe_backups and decode_backup_description.
Dispatch handle_command(const std::string& name, const nlohmann::json& args);

// A handler like handle_command whose commands learn what the system
// protects from `facts` (handle_command's are the system's own).
CommandHandler command_handler(SystemFacts facts);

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

// A string list argument of a command, or the rejection that answers the request.
using StringsArg = std::variant<std::vector<std::string>, Answer>;

// Takes `args[key]` when it is a JSON array of strings (any, even empty).
// Otherwise rejects as decode_string_arg does: "... missing required key
// KEY", or "invalid type: WHAT, expected a sequence" when the value is not an
// array (a string's WHAT is `string "a"`, its JSON text), or "invalid type:
// WHAT, expected a borrowed string" for the first element that is not a
// string.
StringsArg decode_strings_arg(const nlohmann::json& args, std::string_view command, std::string_view key);

}  // namespace ravlin
