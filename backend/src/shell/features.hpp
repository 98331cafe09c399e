#pragma once
// The shell's own features on the page's bridge object, besides `invoke`:
// link opening, application information, notification permission, window
// queries and announcements for screen readers. Everything else the page could ask for is refused as not enabled.
// None of it reaches the command handler.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "answer.hpp"
#include "shell/link_opening.hpp"

namespace ravlin::shell {

struct AppInfo;

// Says texts to a screen reader: each in a label of the notification role of
// its own, shown over the page, fully transparent and letting every pointer
// event through. Screen readers speak such a label as it shows, reading its
// text when they come to it, which may be after the next one has shown: one
// label a text keeps each text as it was. The last few are kept; older ones go.
class Announcer {
 public:
  explicit Announcer(GtkOverlay* overlay) : overlay_(overlay) {}
  void announce(const std::string& text);

 private:
  static constexpr std::size_t kKept = 8;
  GtkOverlay* overlay_;             // owned by the window
  std::deque<GtkWidget*> labels_;  // owned by the overlay, oldest first
};

class Features {
 public:
  Features(const AppInfo& info, GtkWindow* window, Announcer& announcer, std::shared_ptr<const LinkOpening> links);

  // An answer now (refusals, window queries: GTK lives on the main thread), or
  // work for a worker thread that must not hold up the window.
  Dispatch handle(const std::string& name, const nlohmann::json& args) const;

 private:
  std::optional<nlohmann::json> query_window(const std::string& name) const;

  const AppInfo& info_;
  GtkWindow* window_;
  Announcer& announcer_;
  std::shared_ptr<const LinkOpening> links_;  // shared with link openings still running
};

// The refusal text for a feature that is off or not part of the program.
std::string refusal_for(const std::string& name);

}  // namespace ravlin::shell
