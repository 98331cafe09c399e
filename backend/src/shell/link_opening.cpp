/*
 * Opens a link by handing it to a desktop program, provided that it matches the pattern given at
 * construction. The constructor compiles the pattern once, and `open` then checks the opener's
 * name, checks the target and runs the candidates in turn until one has finished. `open` changes
 * nothing in the object and blocks while a program runs, so it belongs on a worker thread.
 */
#include "shell/link_opening.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <sys/wait.h>

#include "ops/tool_run.hpp"

namespace ravlin::shell {

namespace {

// Letters and other alphabetic characters, marks, decimal digits, connector
// punctuation and the joiners. PCRE's own \w, even with UCP, leaves marks out
// and lets "²" in.
constexpr std::string_view kWordClass = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])";

// Steps over each backslash together with the character after it, so an escaped backslash followed
// by a plain "w" is not taken for `\w`. Other escapes are copied as they are, and so is a lone
// backslash at the end.
std::string with_unicode_words(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'w') {
        out += kWordClass;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

struct Opener {
  std::string_view name;
  std::vector<std::string> arguments_before_target;
};

// The openers a page may name. The first two are the desktop's standard ones,
// tried in this order when the page names none.
const Opener kOpeners[] = {
    {"xdg-open", {}},       {"gio", {"open"}},      {"gnome-open", {}},       {"kde-open", {}},
    {"firefox", {}},        {"google-chrome", {}},  {"chromium", {}},         {"chromium-browser", {}},
};
// Counts entries from the start of `kOpeners`, so reordering the table changes what is tried by
// default.
constexpr size_t kStandardOpeners = 2;

// The exit code and the signal number mean something only after their own test has passed. On
// Linux a raw status of 768 is told as "exit status 3".
std::string describe(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

}  // namespace

LinkOpening::LinkOpening(std::string pattern) : pattern_(std::move(pattern)) {
  GError* error = nullptr;
  regex_ = g_regex_new(with_unicode_words(pattern_).c_str(), G_REGEX_OPTIMIZE, GRegexMatchFlags(0), &error);
  if (!regex_) {
    // Copied first, because the message is freed with the error.
    std::string message = error->message;
    g_error_free(error);
    throw std::invalid_argument("the link pattern does not compile: " + message);
  }
}

LinkOpening::~LinkOpening() { g_regex_unref(regex_); }

// GLib expects valid UTF-8 for this match, so validation comes first; given a length, it also
// turns down a target with a NUL byte inside. The match may start anywhere, so a pattern meant for
// the whole target must carry its own anchors.
bool LinkOpening::allows(const std::string& target) const {
  return g_utf8_validate(target.data(), static_cast<gssize>(target.size()), nullptr) &&
         g_regex_match_full(regex_, target.data(), static_cast<gssize>(target.size()), 0, GRegexMatchFlags(0), nullptr,
                            nullptr);
}

Answer LinkOpening::open(const std::string& target, const std::optional<std::string>& opener) const {
  const Opener* named = nullptr;
  if (opener) {
    for (const auto& candidate : kOpeners) {
      if (candidate.name == *opener) named = &candidate;
    }
    if (!named) return Answer::reject("failed to open: " + *opener + " is not a known opener");
  }
  if (!allows(target)) {
    return Answer::reject("failed to open: Scoped command argument at position 0 was found, but failed regex validation " +
                          pattern_);
  }

  const std::span<const Opener> candidates = named ? std::span<const Opener>(named, 1)
                                                   : std::span<const Opener>(kOpeners, kStandardOpeners);
  for (const Opener& candidate : candidates) {
    std::vector<std::string> arguments = candidate.arguments_before_target;
    arguments.push_back(target);
    const ToolRun run = run_tool(std::string(candidate.name), arguments);
    // Only a program that did not finish lets the next candidate try. If `xdg-open` finishes with
    // status 3, the request is rejected and `gio` is not run.
    if (const auto* finished = std::get_if<Finished>(&run)) {
      if (finished->success()) return Answer::resolve(nullptr);
      return Answer::reject("failed to open: " + std::string(candidate.name) + " ended with " +
                            describe(finished->wait_status));
    }
  }
  return Answer::reject("failed to open: no opener could be started");
}

}  // namespace ravlin::shell
