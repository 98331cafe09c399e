// The backup service's description decoder: whatever the service says, every
// text it gives the page is well-formed UTF-8 of at most kDetailTextLimit code
// points, a time is within range and a kind is one of the three known ones.

#include <unicode/ustring.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ops/backup_facts.hpp"
#include "property.hpp"

namespace {

using ravlin::fuzz::require;

bool is_utf8(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

void check_text(const std::optional<std::string>& text) {
  if (!text) return;
  require(!text->empty(), "an empty text is left out");
  require(is_utf8(*text), "every text is well-formed UTF-8");
  require(code_points(*text) <= ravlin::kDetailTextLimit, "no text is longer than the limit");
  const std::string_view blanks = " \t\n\v\f\r";
  require(blanks.find(text->front()) == std::string_view::npos &&
              blanks.find(text->back()) == std::string_view::npos,
          "every text is trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view description(reinterpret_cast<const char*>(data), size);
  const ravlin::BackupDetails details = ravlin::decode_backup_description(description);
  if (details.time) require(*details.time > 0 && *details.time < ravlin::kTimeLimit, "a time is within range");
  if (details.kind) require(*details.kind >= 0 && *details.kind <= 2, "a kind is 0, 1 or 2");
  for (const auto* text : {&details.version, &details.note, &details.text}) check_text(*text);
  require(!details.text || (!details.time && !details.kind && !details.version && !details.note),
          "a whole text comes alone");
  return 0;
}
