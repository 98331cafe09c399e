#pragma once
// The shell's own features on the page's bridge object, besides `invoke`:
// link opening, application information, notification permission, window
// queries and announcements for screen readers. Everything else the page could ask for is refused as not enabled.
// None of it reaches the command handler.

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "answer.hpp"
#include "shell/link_opening.hpp"

namespace ravlin::shell {

struct AppInfo;

class Features {
 public:
  Features(const AppInfo& info, GtkWindow* window, GtkLabel* announcer, std::shared_ptr<const LinkOpening> links);

  // An answer now (refusals, window queries: GTK lives on the main thread), or
  // work for a worker thread that must not hold up the window.
  Dispatch handle(const std::string& name, const nlohmann::json& args) const;

 private:
  std::optional<nlohmann::json> query_window(const std::string& name) const;
  void announce(const std::string& text) const;

  const AppInfo& info_;
  GtkWindow* window_;
  GtkLabel* announcer_;  // a notification label, shown anew for each announcement
  std::shared_ptr<const LinkOpening> links_;  // shared with link openings still running
};

// The refusal text for a feature that is off or not part of the program.
std::string refusal_for(const std::string& name);

}  // namespace ravlin::shell
