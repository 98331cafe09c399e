// The page's language as the shell carries it to the page: the bridge
// object's `language` and the document's language, both in place before the
// page's own scripts run.

#include <optional>

#include "app_context.hpp"
#include "shell_fixture.hpp"

using nlohmann::json;

namespace ravlin::test {
namespace {

struct LanguageCase {
  const char* label;
  std::string tag;
  // The document's language, for a page whose markup says "xx".
  std::string document_language;
  // The language of the program's page's texts: the tag's when the page has
  // texts in it, the document's own otherwise.
  const char* texts;
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.label; }

// The page's first script notes what it finds; `ran` tells whether anything
// in the tag ran as script.
constexpr const char kProbePage[] = R"html(<!doctype html>
<html lang="xx"><head><script>
window.seen = { language: window.ravlin.language, lang: document.documentElement.lang, ran: window.ran === true };
</script></head><body></body></html>)html";

class LanguageTest : public ShellFixture, public ::testing::WithParamInterface<LanguageCase> {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    context_.emplace(app_context());
    context_->language = GetParam().tag;
    open([](const std::string& name, const json&) -> Dispatch { return Answer::reject("no command " + name); },
         *context_);
    wait_until_loaded();
  }

  // app_context() reads the environment once, so only after the fixture has set it.
  std::optional<shell::AppContext> context_;
};

TEST_P(LanguageTest, ThePageHasItsLanguageWhenItsOwnScriptsStart) {
  // The program's own page.
  EXPECT_EQ(evaluate("window.ravlin.language"), GetParam().tag);
  if (!GetParam().tag.empty()) {
    EXPECT_EQ(evaluate("document.documentElement.lang"), GetParam().tag);
  }

  // A fresh document of the application origin whose markup names another language.
  webkit_web_view_load_html(shell().web_view(), kProbePage, shell::Shell::address_of("probe.html").c_str());
  wait_until_loaded();
  EXPECT_EQ(evaluate("window.seen"),
            json({{"language", GetParam().tag}, {"lang", GetParam().document_language}, {"ran", false}}));
}

// A screen reader names the window as the menu entry names the program, in
// the language of the page's texts.
TEST_P(LanguageTest, TheWindowIsNamedInTheLanguageOfThePagesTexts) {
  const char* name = std::string(GetParam().texts) == "en" ? "Snapshot Sweeper" : "系统备份清理";
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(shell().window()))), name);
}

TEST_P(LanguageTest, TheProgramsPageShowsItsTextsInThatLanguage) {
  const json shown = call_async(
      "const { messages } = await import('/messages.js');\n"
      "const expected = messages[JSON.parse(input)];\n"
      "return [document.getElementById('authorize-btn').textContent === expected.start,\n"
      "        document.getElementById('confirmation').textContent === expected.confirm];",
      GetParam().texts);
  EXPECT_EQ(shown, json({true, true}));
}

TEST_P(LanguageTest, TheLanguageIsAStringThePageCannotChange) {
  const json attempts = evaluate(R"js((() => {
    "use strict";
    const attempt = (change) => {
      try {
        change();
        return "changed";
      } catch (error) {
        return error.name;
      }
    };
    return {
      assign: attempt(() => { window.ravlin.language = "de"; }),
      define: attempt(() => Object.defineProperty(window.ravlin, "language", { value: "de" })),
      remove: attempt(() => { delete window.ravlin.language; }),
      replace_bridge: attempt(() => { window.ravlin = { language: "de" }; }),
    };
  })())js");
  EXPECT_EQ(attempts, json({{"assign", "TypeError"},
                            {"define", "TypeError"},
                            {"remove", "TypeError"},
                            {"replace_bridge", "TypeError"}}));
  EXPECT_EQ(evaluate("Object.getOwnPropertyDescriptor(window.ravlin, 'language')"),
            json({{"value", GetParam().tag}, {"writable", false}, {"enumerable", true}, {"configurable", false}}));
}

INSTANTIATE_TEST_SUITE_P(
    Tags, LanguageTest,
    ::testing::Values(LanguageCase{"english", "en", "en", "en"}, LanguageCase{"chinese", "zh-CN", "zh-CN", "zh-CN"},
                      // No tag: the document keeps the language its markup gives.
                      LanguageCase{"none", "", "xx", "zh-CN"},
                      // The shell passes on whatever it is given, as text.
                      LanguageCase{"looks_like_script", "\"); window.ran = true; (\"\u2028</script>",
                                   "\"); window.ran = true; (\"\u2028</script>", "zh-CN"}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ravlin::test
