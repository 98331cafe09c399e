/*
 * Matches a command line against a fixed table of steps, then checks each word after the fixed
 * ones as a backup name or a backup's folder. read_step collects the bare names, and the two
 * refusal functions later judge each of them against the refs that listed_refs cut from ostree's
 * output. Those refs are views into that output, so its text must outlive them.
 */
#include "gate/step.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "backup_name.hpp"
#include "gate/gate_protocol.hpp"

namespace ravlin::gate {

namespace {

// The steps' command lines: the words each starts with, and what may follow.
enum class Then { nothing, ref_names, folder_paths };

struct Form {
  StepKind kind;
  std::string_view program;
  std::vector<std::string_view> words;
  Then then;
};

const std::array<Form, 6>& forms() {
  static const std::array<Form, 6> table{{
      {StepKind::list_refs, "/usr/bin/ostree", {"ostree", "refs", "--repo", kRepo}, Then::nothing},
      {StepKind::delete_refs, "/usr/bin/ostree", {"ostree", "refs", "--repo", kRepo, "--delete"}, Then::ref_names},
      {StepKind::prune, "/usr/bin/ostree", {"ostree", "prune", "--repo", kRepo, "--refs-only"}, Then::nothing},
      {StepKind::remove_folders, "/usr/bin/rm", {"rm", "-rf"}, Then::folder_paths},
      {StepKind::update_grub, "/usr/sbin/update-grub", {"update-grub"}, Then::nothing},
      {StepKind::measure, "", {kMeasureStep}, Then::nothing},
  }};
  return table;
}

bool fits(const Form& form, const std::vector<std::string_view>& args) {
  // The length test comes first because std::equal reads as many arguments as the form has words.
  // A form that takes names needs at least one, so "rm -rf" alone matches nothing, and a form that
  // takes none allows no extra word.
  if (form.then == Then::nothing ? args.size() != form.words.size() : args.size() <= form.words.size()) return false;
  return std::equal(form.words.begin(), form.words.end(), args.begin());
}

bool has_refs_below(std::string_view name, const std::vector<std::string_view>& refs) {
  return std::any_of(refs.begin(), refs.end(), [name](std::string_view ref) {
    // The slash must follow the name directly: for "a", the ref "a/b" lies below it but "ab" does
    // not. The size test keeps the index in range.
    return ref.size() > name.size() && ref.starts_with(name) && ref[name.size()] == '/';
  });
}

bool is_ref(std::string_view name, const std::vector<std::string_view>& refs) {
  return std::find(refs.begin(), refs.end(), name) != refs.end();
}

}  // namespace

std::variant<Step, Refusal> read_step(const std::vector<std::string_view>& args) {
  const auto form = std::find_if(forms().begin(), forms().end(), [&](const Form& f) { return fits(f, args); });
  if (form == forms().end()) return Refusal{"not one of the steps"};

  Step step{form->kind, std::string(form->program), {args.begin(), args.end()}, {}};
  // Starts after the fixed words, so it does not run for forms that take nothing; the else branch
  // therefore sees folder paths only.
  for (auto arg = args.begin() + static_cast<std::ptrdiff_t>(form->words.size()); arg != args.end(); ++arg) {
    if (form->then == Then::ref_names) {
      if (!is_backup_name(*arg)) return Refusal{shown(*arg) + ": not a backup name"};
      step.names.emplace_back(*arg);
    } else {
      const std::string folder_of = std::string(kSnapshotRoot) + "/";
      // The prefix test comes first, so substr starts within the argument. What follows the 17
      // characters of "/osroot/snapshot/" must be a backup name as a whole.
      if (!arg->starts_with(folder_of) || !is_backup_name(arg->substr(folder_of.size()))) {
        return Refusal{shown(*arg) + ": not a backup's folder"};
      }
      step.names.emplace_back(arg->substr(folder_of.size()));
    }
  }
  return step;
}

std::vector<std::string_view> listed_refs(std::string_view listing) {
  std::vector<std::string_view> refs;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    refs.push_back(listing.substr(0, end));
    // The last line may lack its newline. With one, "a\nb\n" leaves an empty rest and gives two
    // refs, not a third empty one.
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return refs;
}

std::optional<Refusal> ref_deletion_refusal(std::string_view name, const std::vector<std::string_view>& refs) {
  // Checked before existence, so a name that is only a prefix of other refs is refused for holding
  // them, not as missing.
  if (has_refs_below(name, refs)) return Refusal{shown(name) + ": holds other refs"};
  if (!is_ref(name, refs)) return Refusal{shown(name) + ": not a ref"};
  return std::nullopt;
}

std::optional<Refusal> folder_removal_refusal(std::string_view name, const std::vector<std::string_view>& refs) {
  // The reverse of the deletion rule: here the ref must be gone, so a backup's folder can be
  // removed only after its ref was deleted.
  if (is_ref(name, refs)) return Refusal{shown(snapshot_folder(name)) + ": its ref exists"};
  if (has_refs_below(name, refs)) {
    return Refusal{shown(snapshot_folder(name)) + ": refs below " + shown(name) + "/ exist"};
  }
  return std::nullopt;
}

std::string shown(std::string_view text) {
  if (text.empty()) return "\"\"";
  std::string line;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 on would be negative and count as control bytes;
    // unsigned, they pass through and UTF-8 text stays whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Room for the backslash, the x, two hex digits and the closing null: a newline becomes
      // \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

std::string snapshot_folder(std::string_view name) { return std::string(kSnapshotRoot) + "/" + std::string(name); }

}  // namespace ravlin::gate
