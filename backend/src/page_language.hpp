#pragma once
// Which language the page shows, chosen from the desktop's languages.

#include <string>

namespace ravlin {

// The page's language tag for the languages named in `names`, most wanted
// first, as g_get_language_names() lists them (null-terminated; null for
// none). The names are read in order, as gettext reads them, and the first
// language the page has texts in wins: a Chinese one ("zh", alone or followed
// by "_", "." or "@"; there is one Chinese page for every region) gives
// "zh-CN", an English one ("en", likewise) gives "en". Names of other
// languages are passed over; when they are all there is, the answer is "en".
// "C" and "POSIX" (in any encoding) name no language: alone, like no name at
// all, they give "zh-CN", the page's own. Empty names are passed over.
std::string page_language(const char* const* names);

// The page's language tag for this process's locale environment (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG, the first one set wins).
std::string desktop_page_language();

}  // namespace ravlin
