// The output decoder against ICU's UTF-8 converter, whose default callback
// puts one U+FFFD for each maximal ill-formed subpart.

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ops/output_text.hpp"
#include "property.hpp"

namespace {

using ravlin::fuzz::require;

// Opened once in LLVMFuzzerInitialize and reused for every input, since opening a converter each
// time would slow the run. It keeps state between calls, so icu_text resets it first.
UConverter* utf8_converter = nullptr;

std::string icu_text(std::string_view bytes) {
  // Each byte gives at most one UTF-16 unit: a four-byte sequence gives two.
  std::vector<UChar> units(bytes.size() + 1);
  // ICU moves both pointers forward as it converts; the distance target has moved is the number of
  // units written.
  UChar* target = units.data();
  const char* source = bytes.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetToUnicode(utf8_converter);
  // The true asks ICU to flush: a sequence cut off by the end of the input becomes U+FFFD now and
  // is not held back for a next call.
  ucnv_toUnicode(utf8_converter, &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                 nullptr, true, &status);
  require(U_SUCCESS(status), "ICU converts any bytes");

  // Three bytes for each UTF-16 unit are enough: a unit outside a surrogate pair takes at most
  // three, and a pair takes four where six are set aside.
  std::string text(3 * static_cast<std::size_t>(target - units.data()), '\0');
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), static_cast<int32_t>(text.size()), &length, units.data(),
              static_cast<int32_t>(target - units.data()), &status);
  // A text that fills the buffer exactly has no room for a terminating null, which ICU reports as
  // a warning; U_SUCCESS accepts warnings.
  require(U_SUCCESS(status), "ICU's UTF-16 goes back to UTF-8");
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Asks ICU for the length alone, with no room for output. Well-formed bytes such as C2 80 then end
// in a buffer overflow, which counts as a yes; ill-formed ones end in another error.
bool is_utf8(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

// ICU serves as the reference only if it follows the Unicode Standard's
// examples of U+FFFD substitution and tells well-formed UTF-8 as the
// standard's Table 3-7 does.
void check_reference() {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    // A std::string and not a C string, so that the last example can hold a zero byte.
    std::string bytes;
    std::string text;
  } examples[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R + R + R + R + R + "A" + R + R + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
      {"\xF0\x90\x80", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // In E1 80 E2 F0 91 92 F1 BF 41, for instance, the cut-off sequences E1 80, E2, F0 91 92 and F1
  // BF give one U+FFFD each, then comes "A".
  for (const auto& example : examples) {
    require(icu_text(example.bytes) == example.text, "ICU substitutes as the Unicode Standard's examples do");
  }
  // Overlong forms, a surrogate, values above U+10FFFF, a lone continuation byte and a sequence
  // cut short.
  for (std::string_view ill_formed : {"\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                                      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80", "\xE1\x80"}) {
    require(!is_utf8(ill_formed), "ICU rejects ill-formed UTF-8");
  }
  // The edges of the allowed ranges, such as ED 9F BF and EE 80 80 on either side of the
  // surrogates, and F4 8F BF BF for U+10FFFF.
  for (std::string_view well_formed : {"", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                       "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    require(is_utf8(well_formed), "ICU accepts well-formed UTF-8");
  }
}

}  // namespace

// libFuzzer calls this once before the first input, so a reference that does not fit stops the run
// before anything is compared with it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UErrorCode status = U_ZERO_ERROR;
  utf8_converter = ucnv_open("UTF-8", &status);
  require(U_SUCCESS(status), "ICU opens its UTF-8 converter");
  check_reference();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = ravlin::output_text(bytes);
  require(text == icu_text(bytes), "the text is ICU's, one U+FFFD for each maximal ill-formed subpart");
  require(is_utf8(text), "the text is well-formed UTF-8");
  if (is_utf8(bytes)) require(text == bytes, "well-formed input comes back unchanged");
  return 0;
}
