#include "ops/backups.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"

namespace ravlin {

bool sysytem_available() {
  const ToolRun run = run_tool("lsb_release", {"-a"});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return false;
  // The exit status and standard error say nothing that the lines do not.
  constexpr std::string_view release = "Deepin 23";
  for (const std::string& line : output_lines(output_text(finished->standard_output))) {
    if (line.ends_with(release)) return true;
  }
  return false;
}

std::vector<std::string> list_ravlin_restorations() { return list_backups(installed_gate()).answer; }

std::filesystem::path installed_gate() {
  std::array<char, 4096> self{};
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  // Without its own path the program names no gate, and pkexec runs none.
  if (length <= 0) return {};
  const std::filesystem::path program(std::string(self.data(), static_cast<std::size_t>(length)));
  return program.parent_path().parent_path() / "libexec" / "ravlin" / "ravlin-step";
}

Listing list_backups(const std::filesystem::path& gate) {
  const ToolRun run = run_tool("pkexec", {gate.string(), "ostree", "refs", "--repo", "/osroot/repo"});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return {{"false"}, std::nullopt};
  Listing listing{{finished->success() ? "true" : "false"}, std::nullopt};
  if (WIFEXITED(finished->wait_status)) listing.exit_status = WEXITSTATUS(finished->wait_status);
  if (step_ran_nothing(run)) listing.refusal = step_failure(run);
  for (std::string& line : output_lines(output_text(finished->standard_output))) {
    listing.answer.push_back(std::move(line));
  }
  return listing;
}

void BackupMemory::listed(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  has_listing_ = true;
  listing_ = std::set<std::string>(names.begin(), names.end());
  listing_order_ = std::move(names);
}

bool BackupMemory::is_listed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return listing_.contains(name);
}

std::vector<std::string> BackupMemory::listing() const {
  std::lock_guard lock(mutex_);
  return listing_order_;
}

std::size_t BackupMemory::listing_size() const {
  std::lock_guard lock(mutex_);
  return listing_order_.size();
}

bool BackupMemory::has_listing() const {
  std::lock_guard lock(mutex_);
  return has_listing_;
}

void BackupMemory::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (listing_.erase(name) > 0) std::erase(listing_order_, name);
}

void BackupMemory::answered(Kept kept, const std::vector<std::string>& versions) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
  service_listed_.insert(versions.begin(), versions.end());
}

BackupMemory::Kept BackupMemory::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool BackupMemory::service_listed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return service_listed_.contains(name);
}

Listing list_ravlin_restorations(const SystemFacts& facts) {
  Listing listing = list_backups(facts.gate);
  const std::vector<std::string>& answer = listing.answer;
  if (answer.front() == "true") {
    facts.memory->listed(std::vector<std::string>(answer.begin() + 1, answer.end()));
    // A record that cannot be read goes aside, unless a run that may be
    // writing it holds the lock.
    const DeletionLock lock(facts.deletion_lock);
    facts.removals->runs(lock.held());
  }
  return listing;
}

std::vector<std::string> first_backups(const ServiceState& service) {
  return oldest_by_naming_scheme(service.versions);
}

void remember(const ServiceState& service, BackupMemory& memory) {
  if (service.whole()) memory.answered({service.active, first_backups(service)}, service.versions);
}

Standing standing_of(const SystemFacts& facts) {
  Standing standing;
  if (facts.service) standing.service = facts.service({}, {});
  standing.rollback_pending = rollback_pending_in(facts.rollback_record);
  return standing;
}

BackupsDescription describe_backups(const std::vector<std::string>& names, const SystemFacts& facts,
                                    const DescriptionListener& listener) {
  const std::set<std::string> listed(names.begin(), names.end());
  const auto among_names = [&](const std::optional<std::string>& name) {
    return name && listed.contains(*name) ? name : std::nullopt;
  };
  BackupsDescription description;
  bool marked = false;
  const auto mark = [&](const ServiceState& state) {
    if (marked) return;
    marked = true;
    description.service = state.reach == ServiceReach::answered;
    if (description.service) {
      description.active = among_names(state.active);
      for (std::string& first : first_backups(state)) {
        if (listed.contains(first)) description.oldest.push_back(std::move(first));
      }
    } else {
      description.oldest = oldest_by_naming_scheme(names);
    }
    remember(state, *facts.memory);
    if (listener.marks) listener.marks(description);
  };
  ServiceListener heard;
  heard.facts = mark;
  heard.description = [&](const std::string& name, const std::string& text) {
    if (!listed.contains(name)) return;
    const auto [entry, added] = description.details.emplace(name, decode_backup_description(text));
    if (added && listener.details) listener.details(name, entry->second);
  };
  const ServiceState state = facts.service ? facts.service(names, heard) : ServiceState{};
  mark(state);
  return description;
}

}  // namespace ravlin
