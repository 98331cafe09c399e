// Which language the page shows for the desktop's locale environment. No
// display needed.

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_language.hpp"

namespace ravlin::test {
namespace {

// The variables GLib reads for the messages' language, first one set wins.
constexpr const char* kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// The label becomes the last part of the test's name through the lambda given to
// INSTANTIATE_TEST_SUITE_P, so each must be unique in its suite and made of letters, digits and
// underscores.
struct EnvironmentCase {
  const char* label;
  // One value for each of kLocaleVariables, in its order; null leaves it unset.
  const char* values[4];
  const char* tag;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's own
// namespace; without it a failing case is printed as the raw bytes of the struct.
void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.label; }

// The environment belongs to the whole process, so each case puts back what it found; otherwise
// its settings would reach the tests that run after it.
class PageLanguageFromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {
 protected:
  void SetUp() override {
    for (const char* variable : kLocaleVariables) {
      const char* value = getenv(variable);
      // Copied into a string, as a later setenv or unsetenv may invalidate the pointer that getenv
      // gave. nullopt stands for an unset variable, which TearDown must tell from one set to "".
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    // Relies on SetUp having pushed one entry for each variable in the same order. GoogleTest runs
    // this after a failed expectation too.
    for (std::size_t i = 0; i < std::size(kLocaleVariables); ++i) set(kLocaleVariables[i], saved_[i]);
  }
  // An empty string is set as an empty value and not removed: the cases with LANGUAGE "" depend on
  // that difference.
  static void set(const char* variable, const std::optional<std::string>& value) {
    if (value) {
      setenv(variable, value->c_str(), 1);
    } else {
      unsetenv(variable);
    }
  }

 private:
  // Runs parallel to kLocaleVariables. GoogleTest builds a new fixture object for each case, so it
  // starts empty.
  std::vector<std::optional<std::string>> saved_;
};

// Through GLib's own reading of the environment, which it redoes whenever the
// deciding variable's value has changed.
TEST_P(PageLanguageFromEnvironment, FollowsTheFirstLanguageThePageHas) {
  // All four variables are written, the null ones by unsetting them, so that nothing from the
  // environment the tests were started in decides a case.
  for (std::size_t i = 0; i < std::size(kLocaleVariables); ++i) {
    // Null must be turned into nullopt before a string is made of it, since building a std::string
    // from null is undefined.
    const char* value = GetParam().values[i];
    set(kLocaleVariables[i], value ? std::optional<std::string>(value) : std::nullopt);
  }
  EXPECT_EQ(desktop_page_language(), GetParam().tag);
}

// Two defaults are told apart here. With nothing set, or only C, the page is Chinese; with only
// languages the page lacks, it is English. So {"de:fr", LANG zh_CN.UTF-8} gives "en": LANGUAGE
// decides, and the Chinese in LANG is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Environments, PageLanguageFromEnvironment,
    ::testing::Values(
        //                                LANGUAGE   LC_ALL    LC_MESSAGES LANG
        EnvironmentCase{"lang_english", {nullptr, nullptr, nullptr, "en_US.UTF-8"}, "en"},
        EnvironmentCase{"language_list_german_first", {"de:en", nullptr, nullptr, nullptr}, "en"},
        EnvironmentCase{"lang_chinese", {nullptr, nullptr, nullptr, "zh_CN.UTF-8"}, "zh-CN"},
        EnvironmentCase{"language_taiwanese", {"zh_TW", nullptr, nullptr, nullptr}, "zh-CN"},
        EnvironmentCase{"nothing_set", {nullptr, nullptr, nullptr, nullptr}, "zh-CN"},
        EnvironmentCase{"lang_c", {nullptr, nullptr, nullptr, "C"}, "zh-CN"},
        EnvironmentCase{"lang_c_utf8", {nullptr, nullptr, nullptr, "C.UTF-8"}, "zh-CN"},
        EnvironmentCase{"language_wins_over_lang", {"en", nullptr, nullptr, "zh_CN.UTF-8"}, "en"},
        EnvironmentCase{"lc_all_french", {nullptr, "fr_FR", nullptr, nullptr}, "en"},
        EnvironmentCase{"lc_messages_wins_over_lang", {nullptr, nullptr, "zh_CN", "en_US"}, "zh-CN"},
        EnvironmentCase{"empty_language_passed_over", {"", nullptr, nullptr, "en_GB.UTF-8"}, "en"},
        EnvironmentCase{"empty_first_entry_passed_over", {":en:zh", nullptr, nullptr, nullptr}, "en"},
        // A list is read in order up to the first language the page has.
        EnvironmentCase{"language_french_then_chinese", {"fr:zh_CN", nullptr, nullptr, nullptr}, "zh-CN"},
        EnvironmentCase{"language_japanese_chinese_english", {"ja_JP:zh_CN:en", nullptr, nullptr, nullptr}, "zh-CN"},
        EnvironmentCase{"language_taiwanese_then_english", {"zh_TW:en", nullptr, nullptr, nullptr}, "zh-CN"},
        EnvironmentCase{"language_only_others", {"de:fr", nullptr, nullptr, nullptr}, "en"},
        EnvironmentCase{"language_others_over_chinese_lang", {"de:fr", nullptr, nullptr, "zh_CN.UTF-8"}, "en"},
        EnvironmentCase{"language_c_utf8", {"C.UTF-8", nullptr, nullptr, nullptr}, "zh-CN"},
        EnvironmentCase{"language_empty", {"", nullptr, nullptr, nullptr}, "zh-CN"}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.label); });

// Feeds page_language directly, so these cases need no change to the environment.
struct NamesCase {
  const char* label;
  std::vector<const char*> names;  // without the terminating null
  const char* tag;
};

void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.label; }

class PageLanguageFromNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(PageLanguageFromNames, FirstLanguageThePageHas) {
  // A copy, because the parameter is const and the list still needs its end mark. The pointers in
  // it refer to string literals, which outlive the test.
  std::vector<const char*> names = GetParam().names;
  // page_language gets no length, so the null marks the end; for "empty_list" it is the sole
  // element.
  names.push_back(nullptr);
  EXPECT_EQ(page_language(names.data()), GetParam().tag);
}

// {"de", "fr", "C"} and {"C", "fr"} both give "en": one named language that the page lacks is
// enough to leave the Chinese default, wherever "C" stands. {"C.utf8", "C"} names no language and
// stays "zh-CN".
INSTANTIATE_TEST_SUITE_P(
    Names, PageLanguageFromNames,
    ::testing::Values(NamesCase{"empty_list", {}, "zh-CN"},
                      NamesCase{"only_empty_names", {"", ""}, "zh-CN"},
                      NamesCase{"zh", {"zh", "C"}, "zh-CN"},
                      NamesCase{"zh_hong_kong_utf8", {"zh_HK.UTF-8", "zh_HK", "zh", "C"}, "zh-CN"},
                      NamesCase{"zh_encoding_only", {"zh.GB18030", "zh", "C"}, "zh-CN"},
                      NamesCase{"zh_modifier", {"zh@pinyin", "zh", "C"}, "zh-CN"},
                      NamesCase{"posix_utf8", {"POSIX.UTF-8", "POSIX", "C"}, "zh-CN"},
                      NamesCase{"c_utf8_lower", {"C.utf8", "C"}, "zh-CN"},
                      // The first language the page has counts; others before it are passed over.
                      NamesCase{"english_before_chinese", {"en_US", "zh_CN", "C"}, "en"},
                      NamesCase{"chinese_before_english", {"zh_SG", "en", "C"}, "zh-CN"},
                      NamesCase{"other_before_english", {"ja_JP.UTF-8", "ja_JP", "ja", "en_GB", "en", "C"}, "en"},
                      NamesCase{"other_before_chinese", {"fr", "zh_HK", "zh", "C"}, "zh-CN"},
                      NamesCase{"only_others", {"de", "fr", "C"}, "en"},
                      NamesCase{"english_modifier", {"en@shaw", "C"}, "en"},
                      NamesCase{"c_before_other", {"C", "fr"}, "en"},
                      // "zh", "en" and "C" must be the whole of the language's code.
                      NamesCase{"zha", {"zha", "C"}, "en"},
                      NamesCase{"eng_then_chinese", {"eng", "zh", "C"}, "zh-CN"},
                      NamesCase{"c_with_letters", {"Cx", "C"}, "en"}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return std::string(info.param.label); });

// A null pointer in place of a list, unlike "empty_list" above, which passes a valid pointer to a
// lone null.
TEST(PageLanguageTest, NoListGivesChinese) { EXPECT_EQ(page_language(nullptr), "zh-CN"); }

}  // namespace
}  // namespace ravlin::test
