// Ravlin, "Snapshot Sweeper": lists a Deepin 23 system's backups and deletes
// the one the user picks.
//
// Start reading here, then: shell/application.cpp (window, web view, page
// files) → shell/bridge.cpp (the page's requests) → commands.cpp (the command
// table) → ops/backups.cpp (the backup operations) → ops/tool_run.cpp.

#include <iostream>

#include "app_context.hpp"
#include "commands.hpp"

int main() {
  // Runs until the window is closed and exits from there; back here only when
  // the application could not start.
  const std::string reason = ravlin::shell::run(ravlin::app_context(), ravlin::handle_command);
  std::cerr << ravlin::shell::kFatalPhrase << ": " << reason << "\n";
  return 101;
}
