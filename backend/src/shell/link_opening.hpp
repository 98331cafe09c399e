#pragma once
// Opening a link for the page: the target must match the link pattern, and it
// goes, as one argument, to a known opener program.

#include <optional>
#include <string>

#include <glib.h>

#include "answer.hpp"

namespace ravlin::shell {

class LinkOpening {
 public:
  // `pattern` as the program gives it; its \w means a Unicode word character.
  explicit LinkOpening(std::string pattern);
  ~LinkOpening();
  LinkOpening(const LinkOpening&) = delete;
  LinkOpening& operator=(const LinkOpening&) = delete;

  bool allows(const std::string& target) const;

  // Starts the named opener, or else the desktop's standard ones in turn, and
  // waits for it to exit. Resolves with null, or rejects with a
  // "failed to open: ..." text. Blocks: call it on a worker thread.
  Answer open(const std::string& target, const std::optional<std::string>& opener) const;

 private:
  std::string pattern_;
  GRegex* regex_ = nullptr;  // immutable once compiled; GRegex matching is thread-safe
};

}  // namespace ravlin::shell
