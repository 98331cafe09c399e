#include "ops/step_outcome.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "gate/gate_protocol.hpp"
#include "ops/output_text.hpp"

namespace ravlin {

namespace {

bool holds_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool exited_with(const Finished& finished, int code) {
  return WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == code;
}

// The gate's one line, after its prefix; empty when it wrote none.
std::string gate_refusal(std::string_view standard_error) {
  for (std::string_view line : output_lines(standard_error)) {
    if (line.starts_with(kGatePrefix) && line != kGateWaitLine) {
      return std::string(line.substr(kGatePrefix.size()));
    }
  }
  return {};
}

}  // namespace

std::string pkexec_127_cause(std::string_view standard_error) {
  // polkit's own pkexec: its messages as it writes them.
  if (holds_text(standard_error, "Error executing command as another user: Not authorized")) {
    return "it was not authorized";
  }
  // With no agent of the session, pkexec tries one of its own on the
  // controlling terminal, which a program started from the desktop has not.
  if (holds_text(standard_error, "No authentication agent found") ||
      holds_text(standard_error, "Error creating textual authentication agent") ||
      holds_text(standard_error, "Error registering local authentication agent")) {
    return "no authentication agent was found";
  }
  if (holds_text(standard_error, "Error getting authority") ||
      holds_text(standard_error, "Error checking for authorization")) {
    return "polkit could not be reached";
  }
  if (holds_text(standard_error, "Cannot run program ") || holds_text(standard_error, "Error accessing ") ||
      (holds_text(standard_error, "Error executing ") &&
       !holds_text(standard_error, "Error executing command as another user"))) {
    return "the program could not be run";
  }
  return "pkexec failed (127)";
}

bool step_succeeded(const ToolRun& run) {
  const auto* finished = std::get_if<Finished>(&run);
  return finished != nullptr && finished->success();
}

bool step_ran_nothing(const ToolRun& run) {
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return true;
  return exited_with(*finished, 126) || exited_with(*finished, 127) || exited_with(*finished, kGateRefused);
}

std::string step_failure(const ToolRun& run) {
  if (const auto* not_started = std::get_if<NotStarted>(&run)) {
    return "pkexec could not be started (" + not_started->reason.message() + ")";
  }
  const Finished& finished = std::get<Finished>(run);
  if (finished.success()) return {};
  const int status = finished.wait_status;
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  // pkexec exits with 126 when the person dismissed its authentication
  // dialog, and with 127 when it was not authorized, found no authentication
  // agent, could not reach polkit or could not run the gate.
  if (exited_with(finished, 126)) return "the authentication was dismissed";
  if (exited_with(finished, 127)) return pkexec_127_cause(finished.standard_error);
  if (exited_with(finished, kGateRefused)) {
    const std::string why = gate_refusal(finished.standard_error);
    if (!why.empty()) return "the step was refused: " + why;
  }
  return "exit status " + (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("unknown"));
}

bool gate_waits(std::string_view standard_error) {
  const std::vector<std::string> lines = output_lines(standard_error);
  return std::find(lines.begin(), lines.end(), kGateWaitLine) != lines.end();
}

}  // namespace ravlin
