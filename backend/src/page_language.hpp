#pragma once
// Which language the page shows, chosen from the desktop's languages.

#include <string>

namespace ravlin {

// The page's language tag for the languages named in `names`, most wanted
// first, as g_get_language_names() lists them (null-terminated; null for
// none): "zh-CN" when the first one named is Chinese ("zh", alone or followed
// by "_", "." or "@") or when none is (no name, or "C" or "POSIX" in any
// encoding); "en" for any other language. Empty names are passed over.
std::string page_language(const char* const* names);

// The page's language tag for this process's locale environment (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG, the first one set wins).
std::string desktop_page_language();

}  // namespace ravlin
