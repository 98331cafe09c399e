#pragma once
// What a privileged step came to, in the words the page is told. Each step
// is one pkexec run of the gate (ravlin-step), which runs the step's program
// as root: pkexec may refuse (126, 127), the gate may refuse (its own status,
// see gate/gate_protocol.hpp), or the program ran and exited as it did.

#include <string>
#include <string_view>

#include "ops/tool_run.hpp"

namespace ravlin {

// Why pkexec exited with 127, by what it wrote to its standard error: "it
// was not authorized" (a wrong password, a policy that says no), "no
// authentication agent was found", "polkit could not be reached", "the
// program could not be run", or "pkexec failed (127)".
std::string pkexec_127_cause(std::string_view standard_error);

// Whether pkexec started and exited with code 0.
bool step_succeeded(const ToolRun& run);

// Whether the run surely ran nothing: pkexec did not start, or refused (126:
// the person dismissed its dialog; 127: not authorized, or the program could
// not be run), or the gate refused the step.
bool step_ran_nothing(const ToolRun& run);

// Why a step did not succeed; empty when it did:
// - "the authentication was dismissed" (126);
// - pkexec_127_cause's words (127);
// - "the step was refused: WHY", the gate's own words after its prefix;
// - "exit status N", the program's own failure;
// - "ended by signal N";
// - "pkexec could not be started (WHY)".
std::string step_failure(const ToolRun& run);

// Whether the gate said, on `standard_error`, that the step waits for an
// earlier one to end.
bool gate_waits(std::string_view standard_error);

}  // namespace ravlin
