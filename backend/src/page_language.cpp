#include "page_language.hpp"

#include <string_view>

#include <glib.h>

namespace ravlin {

namespace {

// The languages the page has texts in, as the language part of a name; "C"
// and "POSIX" are no language, and leave the choice to the names around them.
struct LanguageTag {
  std::string_view language;  // what a name holds before "_", "." or "@"
  const char* tag;            // null: no language
};
constexpr LanguageTag kTags[] = {{"zh", "zh-CN"}, {"en", "en"}, {"C", nullptr}, {"POSIX", nullptr}};
// The page's own texts are Chinese: it keeps them when no language is named.
constexpr char kUnsetTag[] = "zh-CN";
// A person who named only languages the page lacks reads English more likely than Chinese.
constexpr char kOtherTag[] = "en";

}  // namespace

std::string page_language(const char* const* names) {
  bool other_named = false;
  for (; names && *names; ++names) {
    const std::string_view name = *names;
    if (name.empty()) continue;
    const std::string_view language = name.substr(0, name.find_first_of("_.@"));
    const LanguageTag* known = nullptr;
    for (const LanguageTag& entry : kTags) {
      if (language == entry.language) known = &entry;
    }
    if (!known) {
      other_named = true;
    } else if (known->tag) {
      return known->tag;
    }
  }
  return other_named ? kOtherTag : kUnsetTag;
}

std::string desktop_page_language() { return page_language(g_get_language_names()); }

}  // namespace ravlin
