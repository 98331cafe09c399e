#pragma once
// Standard output of a tool run as text, and that text as lines.

#include <string>
#include <string_view>
#include <vector>

namespace ravlin {

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart with one
// U+FFFD (the Unicode Standard's recommended practice). Never fails;
// well-formed input comes back unchanged.
std::string output_text(std::string_view bytes);

// Splits at every LF; one CR just before an LF goes with it. Text after the
// last LF is a line only when it is not empty.
std::vector<std::string> output_lines(std::string_view text);

}  // namespace ravlin
