// Ravlin, "Snapshot Sweeper": lists a Deepin 23 system's backups and deletes
// the one the user picks.
//
// Start reading here, then: shell/application.cpp (window, web view, page
// files) → shell/bridge.cpp (the page's requests) → commands.cpp (the command
// table) → ops/backups.cpp (the backup operations) → ops/tool_run.cpp.

#include <cstdlib>
#include <iostream>
#include <memory>

#include "app_context.hpp"
#include "commands.hpp"
#include "ops/kept_authorization.hpp"

int main() {
  // The record of the deletions lies in the program's data folder, beside
  // what the web view keeps there; without a home folder, in memory only.
  // When the data folder cannot take it (its disk full, the day a person
  // deletes backups), it goes to the session's runtime folder, in memory.
  const std::string data_folder = ravlin::shell::web_data_directory(ravlin::kIdentifier);
  ravlin::SystemFacts facts;
  if (!data_folder.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string fallback;
    if (runtime != nullptr && runtime[0] == '/') fallback = std::string(runtime) + "/" + ravlin::kIdentifier + "/removals.json";
    facts.removals = std::make_shared<ravlin::RemovalRecord>(data_folder + "/removals.json", fallback);
  }
  // What polkit may still keep for this process (a listing keeps it for the
  // deletion after it) is given back once the window has closed.
  std::atexit([] { ravlin::give_back_kept_authorization(); });
  // Runs until the window is closed and exits from there; back here only when
  // the application could not start.
  const std::string reason = ravlin::shell::run(ravlin::app_context(), ravlin::command_handler(std::move(facts)));
  std::cerr << ravlin::shell::kFatalPhrase << ": " << reason << "\n";
  return 101;
}
