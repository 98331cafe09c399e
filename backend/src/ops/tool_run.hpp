#pragma once
// One run of an external program: looked up on PATH, argv without a shell,
// standard input from the null device, both outputs collected whole.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace ravlin {

// The program could not be started: not found on PATH, not executable, or a
// NUL inside the program name or an argument.
struct NotStarted {
  std::error_code reason;
};

// The program ran and has exited.
struct Finished {
  // Raw status from waitpid: normal exit with code, or signal. -1 when the
  // status was lost (SIGCHLD ignored process-wide); that is no success.
  int wait_status = 0;
  std::string standard_output;
  std::string standard_error;

  // A normal exit with code 0. An end by a signal is never a success.
  bool success() const;
};

using ToolRun = std::variant<NotStarted, Finished>;

// How a run's program is bound to this program's life.
enum class RunTie {
  // Its outputs are pipes to this program, and end_tool_runs reaches it.
  ended_with_us,
  // It runs to its end whatever becomes of this program: its outputs go to
  // files in memory that it holds itself (never a pipe, whose reader's end
  // would stop it by SIGPIPE), end_tool_runs leaves it alone, and the run
  // returns once it has exited, whatever it left behind.
  outlives_us,
};

// Runs `program` with `args` and returns once it has exited and both of its
// outputs have reached end of file. There is no time limit. The program runs
// in a session of its own, with no controlling terminal, so that a Ctrl+C or a
// hang-up of the terminal reaches only this program, which decides what
// becomes of its runs, and job control never stops it. Safe to call from
// several threads at once; nothing the child inherits leaks to other children.
// Throws only when memory runs out (the program has then been reaped).
//
// Actionable errors (as NotStarted::reason):
// - std::errc::invalid_argument: the program name or an argument holds a NUL;
// - ENOENT, EACCES and the other exec errors: the program cannot be run.
//
// `watch`, for a run that outlives us: hears the program's standard error
// so far, on the calling thread, while the program runs, each time it has
// grown (looked at four times a second).
using ErrorWatch = std::function<void(std::string_view standard_error)>;
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 RunTie tie = RunTie::ended_with_us, const ErrorWatch& watch = {});

// Sends SIGTERM to the process group of each program that `thread` is running
// through run_tool now, so that those runs come to an end; not to those that
// outlive us. A program that has
// become another user's (pkexec once it has authenticated) is out of reach.
void end_tool_runs(std::thread::id thread);

}  // namespace ravlin
