#include "page_language.hpp"

#include <string_view>

#include <glib.h>

namespace ravlin {

namespace {

// The page's own texts are Chinese, and it keeps them when no language is set
// ("C", "POSIX"); every other language gets the English ones.
struct LanguageTag {
  std::string_view language;  // what a name holds before "_", "." or "@"
  const char* tag;
};
constexpr LanguageTag kTags[] = {{"zh", "zh-CN"}, {"C", "zh-CN"}, {"POSIX", "zh-CN"}};
constexpr char kOtherTag[] = "en";
constexpr char kUnsetTag[] = "zh-CN";

}  // namespace

std::string page_language(const char* const* names) {
  for (; names && *names; ++names) {
    const std::string_view name = *names;
    if (name.empty()) continue;
    const std::string_view language = name.substr(0, name.find_first_of("_.@"));
    for (const LanguageTag& entry : kTags) {
      if (language == entry.language) return entry.tag;
    }
    return kOtherTag;
  }
  return kUnsetTag;
}

std::string desktop_page_language() { return page_language(g_get_language_names()); }

}  // namespace ravlin
