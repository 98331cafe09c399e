// Which targets link opening accepts. No display needed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "shell/link_opening.hpp"

namespace ravlin::test {
namespace {

struct PatternCase {
  const char* target;
  bool allowed;
};

// The target as a JSON string, so that the test's name shows it readably.
void PrintTo(const PatternCase& c, std::ostream* out) {
  *out << nlohmann::json(c.target).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class LinkPatternTest : public ::testing::TestWithParam<PatternCase> {
 protected:
  static inline const shell::LinkOpening links{app_context().link_pattern};
};

TEST_P(LinkPatternTest, MatchesFromTheFirstCharacter) {
  EXPECT_EQ(links.allows(GetParam().target), GetParam().allowed) << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LinkPatternTest,
    ::testing::Values(
        PatternCase{"https://a/path", true}, PatternCase{"http://example.org", true},
        PatternCase{"https:///", false}, PatternCase{"https:///etc/passwd", false}, PatternCase{"https://?q", false},
        PatternCase{"file:///etc/passwd", false}, PatternCase{"javascript:alert(1)", false},
        PatternCase{"ftp://example.org/f", false}, PatternCase{" https://a/b", false},
        PatternCase{"mailto:", false}, PatternCase{"mailto:a", false}, PatternCase{"mailto:ab", true},
        PatternCase{"tel:123", true}, PatternCase{"TEL:123", false}, PatternCase{"HTTPS://a/b", false},
        PatternCase{"mailto:a\n", false},
        // Word characters in the Unicode sense.
        PatternCase{"https://日本/", true},        // letters
        PatternCase{"https://ü/", true},           // a Latin letter beyond ASCII
        PatternCase{"tel:\u0301x", true},          // a combining mark
        PatternCase{"tel:\u0661\u0662", true},     // Arabic-Indic digits
        PatternCase{"tel:\u203F1", true},          // "‿", connector punctuation
        PatternCase{"tel:\u200D1", true},          // zero width joiner
        PatternCase{"tel:\u00B21", false},         // "²" is a digit of another kind
        PatternCase{"https://\u00BDx", false},     // "½" neither
        PatternCase{"tel:\xff\xfe", false}));      // not UTF-8

TEST(LinkOpeningTest, ABadPatternDoesNotCompile) {
  EXPECT_THROW(shell::LinkOpening("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace ravlin::test
