// The line split: the lines, each followed by the line end it lost, give back
// the text, and no line holds a line feed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/output_text.hpp"
#include "property.hpp"

using ravlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = ravlin::output_lines(text);

  // Walk the text line by line: each line is followed by CR LF, by LF (and
  // then it does not end with the CR that would have gone with the LF), or,
  // only the last one and only when it is not empty, by the end of the text.
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    require(line.find('\n') == std::string::npos, "no line holds an LF");
    require(text.substr(at, line.size()) == line, "each line is the text where the one before it ended");
    at += line.size();
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\r\n")) {
      at += 2;
    } else if (rest.starts_with("\n")) {
      require(!line.ends_with('\r'), "a CR just before an LF is not part of the line");
      at += 1;
    } else {
      require(rest.empty() && i + 1 == lines.size(), "only the last line may end without an LF");
      require(!line.empty(), "text after the last LF is a line only when it is not empty");
    }
  }
  require(at == text.size(), "the lines and their line ends give back the whole text");
  return 0;
}
