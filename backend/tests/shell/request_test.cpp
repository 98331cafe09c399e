// How the bridge reads a page request's text. No display needed.

#include <gtest/gtest.h>

#include "shell/request.hpp"

namespace ravlin::test {
namespace {

using nlohmann::json;
using shell::CommandRequest;
using shell::FeatureRequest;
using shell::Request;

// The exact texts the page receives; the request fuzz target holds the same two, so a change of
// wording has to be made in both places.
const Answer no_command = Answer::reject("invalid request: expected a command name and its arguments");
const Answer args_not_object = Answer::reject("invalid request: the arguments must be an object");

// The expected request holds one of three alternatives: a command, a feature, or the Answer that
// rejects the text.
struct RequestCase {
  const char* label;
  std::string text;
  Request request;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.label; }

class DecodeRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DecodeRequest, GivesTheCommandOrFeatureOrTheRejection) {
  // The text is added to the failure message, since PrintTo shows just the label.
  EXPECT_EQ(shell::decode_request(GetParam().text), GetParam().request) << GetParam().text;
}

// The name is settled before the arguments. A "cmd" that is a string wins wherever it stands in
// the object; {"cmd":5,"feature":"open"} falls through to the feature. Missing "args" become an
// empty object, while "args" given as null are rejected like an array or a string.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeRequest,
    ::testing::Values(
        RequestCase{"command", R"({"cmd":"remove_backup","args":{"name":"a/b"}})",
                    CommandRequest{"remove_backup", {{"name", "a/b"}}}},
        RequestCase{"no_args_is_empty_object", R"({"cmd":"sysytem_available"})",
                    CommandRequest{"sysytem_available", json::object()}},
        RequestCase{"other_keys_ignored", R"({"cmd":"x","args":{"a":1},"id":2})", CommandRequest{"x", {{"a", 1}}}},
        RequestCase{"empty_name_kept", R"({"cmd":"","args":{}})", CommandRequest{"", json::object()}},
        RequestCase{"feature", R"({"feature":"open","args":{"target":"tel:1"}})",
                    FeatureRequest{"open", {{"target", "tel:1"}}}},
        RequestCase{"command_wins_over_feature", R"({"feature":"open","cmd":"x"})",
                    CommandRequest{"x", json::object()}},
        RequestCase{"feature_when_cmd_is_no_string", R"({"cmd":5,"feature":"open"})",
                    FeatureRequest{"open", json::object()}},
        RequestCase{"not_json", "not json", no_command},
        RequestCase{"empty_text", "", no_command},
        RequestCase{"trailing_text", R"({"cmd":"x"} x)", no_command},
        RequestCase{"not_an_object", R"(["cmd","x"])", no_command},
        RequestCase{"no_name", R"({"args":{}})", no_command},
        RequestCase{"name_not_a_string", R"({"cmd":5})", no_command},
        RequestCase{"ill_formed_utf8", "{\"cmd\":\"\xff\"}", no_command},
        RequestCase{"args_array", R"({"cmd":"x","args":[1]})", args_not_object},
        RequestCase{"args_null", R"({"cmd":"x","args":null})", args_not_object},
        RequestCase{"feature_args_string", R"({"feature":"open","args":"x"})", args_not_object}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.label); });

// A value nested a million deep is read and released without a call per
// level, which would overrun the main thread's stack.
TEST(DecodeRequestTest, DeeplyNestedArgumentsDoNotOverrunTheStack) {
  constexpr std::size_t depth = 1'000'000;
  // A million opening brackets and as many closing ones: about 2 MB of valid JSON, an array within
  // an array down to the innermost empty one.
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // Here the arguments are themselves the deep array, so the request is rejected and the value has
  // to be released on that path.
  EXPECT_EQ(shell::decode_request(R"({"cmd":"x","args":)" + nested + "}"), Request(args_not_object));

  // Wrapped in an object under "a", the same value is accepted and lives in the request until the
  // end of the test, where it is released.
  const Request request = shell::decode_request(R"({"cmd":"x","args":{"a":)" + nested + "}}");
  const auto* command = std::get_if<CommandRequest>(&request);
  // ASSERT and not EXPECT, as the next line would dereference the null pointer.
  ASSERT_NE(command, nullptr);
  // Looks at the outermost level alone: comparing or dumping the whole value would itself recurse
  // through every level.
  EXPECT_TRUE(command->args["a"].is_array());
}

}  // namespace
}  // namespace ravlin::test
