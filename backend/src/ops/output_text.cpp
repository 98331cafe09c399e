#include "ops/output_text.hpp"

#include <cstdint>

namespace ravlin {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// The well-formed UTF-8 byte sequences (the Unicode Standard, Table 3-7) as
// seen from their first byte: how many bytes the sequence has, and the range
// its second byte must fall in. Every later byte is 80..BF.
struct Lead {
  std::size_t length;  // 0: never the first byte of a well-formed sequence
  std::uint8_t second_min;
  std::uint8_t second_max;
};

constexpr Lead lead_of(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};  // 80..BF, C0, C1, F5..FF
}

constexpr bool in_range(std::uint8_t byte, std::uint8_t min, std::uint8_t max) {
  return byte >= min && byte <= max;
}

}  // namespace

std::string output_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs are copied whole.
    std::size_t ascii_end = i;
    while (ascii_end < size && static_cast<std::uint8_t>(bytes[ascii_end]) < 0x80) ++ascii_end;
    text.append(bytes.data() + i, ascii_end - i);
    i = ascii_end;
    if (i == size) break;

    // A sequence starts at i. Take bytes for as long as they can still be
    // part of a well-formed sequence; if it is not complete, the bytes taken
    // are a maximal subpart of an ill-formed subsequence and become one
    // U+FFFD, and decoding resumes at the byte that broke it off.
    const Lead lead = lead_of(static_cast<std::uint8_t>(bytes[i]));
    std::size_t taken = 1;
    while (taken < lead.length && i + taken < size) {
      const auto next = static_cast<std::uint8_t>(bytes[i + taken]);
      const bool fits = taken == 1 ? in_range(next, lead.second_min, lead.second_max)
                                   : in_range(next, 0x80, 0xBF);
      if (!fits) break;
      ++taken;
    }
    if (lead.length != 0 && taken == lead.length) {
      text.append(bytes.data() + i, taken);
    } else {
      text.append(replacement_character);
    }
    i += taken;
  }
  return text;
}

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       start = lf + 1, lf = text.find('\n', start)) {
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace ravlin
