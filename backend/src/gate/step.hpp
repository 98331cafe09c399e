#pragma once
// Which of the steps a command line given to the gate is (the five of a
// listing and a deletion, and the measuring step), and what the
// system's refs say of it: pure functions, no system calls, so that they can
// be tested and fuzzed alone. main.cpp looks at the system and runs the step.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravlin::gate {

inline constexpr std::string_view kRepo = "/osroot/repo";
inline constexpr std::string_view kOsroot = "/osroot";
inline constexpr std::string_view kSnapshotRoot = "/osroot/snapshot";

enum class StepKind { list_refs, delete_refs, prune, remove_folders, update_grub, measure };

struct Step {
  StepKind kind;
  // The program that root runs, by its absolute path; "" for the measuring
  // step, which the gate does itself (measure.hpp).
  std::string program;
  // Its arguments, the first (its name) included: the command line as given.
  std::vector<std::string> args;
  // The backups that it names: ref names for delete_refs, folder names under
  // kSnapshotRoot for remove_folders; empty for the others.
  std::vector<std::string> names;
};

// Why the gate refuses, as the line that follows its prefix.
struct Refusal {
  std::string reason;
};

// The step that `args` (the gate's arguments after its own name) is, byte
// for byte, with every name a backup name; otherwise why not.
std::variant<Step, Refusal> read_step(const std::vector<std::string_view>& args);

// The refs that `ostree refs` printed, one a line.
std::vector<std::string_view> listed_refs(std::string_view listing);

// Why the ref `name` may not be deleted, given the repository's `refs`: it is
// not a ref, or refs lie below it (ostree deletes by prefix, and would take
// them all).
std::optional<Refusal> ref_deletion_refusal(std::string_view name, const std::vector<std::string_view>& refs);

// Why the snapshot folder of `name` may not be removed, given `refs`: it
// belongs to a ref that exists, or to refs below that name.
std::optional<Refusal> folder_removal_refusal(std::string_view name, const std::vector<std::string_view>& refs);

// `text` as one line of a message: control bytes as \xNN, "" when empty.
std::string shown(std::string_view text);

// The snapshot folder of the backup `name`.
std::string snapshot_folder(std::string_view name);

}  // namespace ravlin::gate
