/*
 * Checks two functions through tables of cases: output_text, which turns raw bytes into valid
 * UTF-8, and output_lines, which splits text into lines. Each table row carries an input and the
 * exact result expected, and one parameterised test body per function compares the two. The rows
 * share no state, so they can run in any order or alone.
 */
#include "ops/output_text.hpp"

#include <gtest/gtest.h>

namespace ravlin {
namespace {

using namespace std::string_literals;

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

struct TextCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // ASCII letters, digits and underscores.
  const char* label;
  // A plain literal converted to std::string stops at its first NUL, so a row with an embedded NUL
  // needs the s suffix on both strings. A hex escape takes in every hex digit after it, hence
  // "\x82" "A" is split in two.
  std::string bytes;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.label; }

class OutputText : public ::testing::TestWithParam<TextCase> {};

// The number of replacements matters, not just their presence. E1 80 is a valid start of a
// sequence and gives one when cut short, while in ED A0 80 the A0 may not follow ED, so each of
// the three bytes gives its own.
TEST_P(OutputText, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  EXPECT_EQ(output_text(GetParam().bytes), GetParam().text);
}

// The examples of "U+FFFD Substitution of Maximal Subparts" in chapter 3 of
// the Unicode Standard, the edges of every row of its Table 3-7, and
// sequences cut short by the end of the output.
INSTANTIATE_TEST_SUITE_P(
    UnicodeExamples, OutputText,
    ::testing::Values(
        TextCase{"maximal_subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        TextCase{"non_shortest_forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
                 R + R + R + R + R + R + R + R + "A"},
        TextCase{"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41",
                 R + R + R + R + R + R + R + R + "A"},
        TextCase{"other_ill_formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
                 R + R + R + R + R + "A" + R + R + "B"},
        TextCase{"truncated_sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41",
                 R + R + R + R + "A"},
        TextCase{"overlong_slash", "\xC0\xAF", R + R},
        TextCase{"overlong_three_bytes", "\xE0\x80\xAF", R + R + R},
        TextCase{"five_byte_form", "\xF8\x80\x80\x80\xAF", R + R + R + R + R},
        TextCase{"lone_surrogate", "\xED\xA0\x80", R + R + R},
        TextCase{"past_10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        TextCase{"C1_lead", "\xC1\xBF", R + R},
        TextCase{"F5_lead", "\xF5\x80\x80\x80", R + R + R + R},
        TextCase{"lone_continuation", "x\x80y", "x" + R + "y"},
        TextCase{"end_after_two_byte_lead", "ab\xC2", "ab" + R},
        TextCase{"end_inside_three_bytes", "\xE1\x80", R},
        TextCase{"end_inside_four_bytes", "\xF0\x90\x80", R},
        TextCase{"end_after_F4", "\xF4", R},
        TextCase{"ascii_breaks_sequence", "\xE2\x82" "A\xF0\x9F\x98" "B", R + "A" + R + "B"},
        TextCase{"empty", "", ""},
        TextCase{"ascii_with_controls", "a\0b\r\n\x7F"s, "a\0b\r\n\x7F"s},
        TextCase{"two_byte_edges", "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        TextCase{"E0_edges", "\xE0\xA0\x80\xE0\xBF\xBF", "\xE0\xA0\x80\xE0\xBF\xBF"},
        TextCase{"before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        TextCase{"after_surrogates", "\xEE\x80\x80\xEF\xBF\xBF", "\xEE\x80\x80\xEF\xBF\xBF"},
        TextCase{"F0_edges", "\xF0\x90\x80\x80\xF0\xBF\xBF\xBF", "\xF0\x90\x80\x80\xF0\xBF\xBF\xBF"},
        TextCase{"last_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        TextCase{"mixed_scripts", "Ünïcödé 日本語 😀 Deepin 23", "Ünïcödé 日本語 😀 Deepin 23"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

struct LinesCase {
  const char* label;
  std::string text;
  // {} means no lines at all, {""} a single empty line.
  std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.label; }

class OutputLines : public ::testing::TestWithParam<LinesCase> {};

// A line feed ends a line rather than separating two, so "a\nb\n" gives two lines, not three, and
// a last line without one still counts. One carriage return directly before the line feed goes
// with it: "a\r\r\n" leaves "a\r".
TEST_P(OutputLines, SplitsAtLineFeeds) {
  EXPECT_EQ(output_lines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OutputLines,
    ::testing::Values(LinesCase{"empty", "", {}},
                      LinesCase{"one_line_feed", "\n", {""}},
                      LinesCase{"crlf_alone", "\r\n", {""}},
                      LinesCase{"terminated", "a\nb\n", {"a", "b"}},
                      LinesCase{"unterminated_last", "a\nb", {"a", "b"}},
                      LinesCase{"empty_line_inside", "a\n\nb", {"a", "", "b"}},
                      LinesCase{"empty_lines_at_end", "a\n\n\n", {"a", "", ""}},
                      LinesCase{"crlf", "a\r\nb\r\n", {"a", "b"}},
                      LinesCase{"cr_at_end_stays", "a\r", {"a\r"}},
                      LinesCase{"only_one_cr_goes", "a\r\r\n", {"a\r"}},
                      LinesCase{"inner_cr_is_text", "a\rb\nc\r d", {"a\rb", "c\r d"}},
                      LinesCase{"lone_cr", "\r", {"\r"}},
                      LinesCase{"blanks_kept", " a \n\t", {" a ", "\t"}}),
    [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ravlin
