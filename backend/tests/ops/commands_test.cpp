/*
 * Checks how a command name and its JSON arguments lead to one of two outcomes: an Answer that
 * rejects at once, or a CommandJob to be run later. The jobs are inspected for their must_finish
 * and beside_queue flags but not called, so nothing is listed or removed here. Rejections are
 * compared as whole texts, so wording, backticks and number formatting are all fixed by these
 * cases. The decoder of string arguments is also tested directly, because its reasons return in
 * the rejections of remove_backup.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ravlin {
namespace {

using namespace std::string_literals;
using nlohmann::json;

// Names must match exactly, and "sysytem_available" is the known spelling. The s suffix keeps the
// NUL in the literal, so that name has 25 characters and must not pass for the known one of 24.
TEST(HandleCommand, UnknownNamesAreRejectedAtOnce) {
  const std::string names[] = {
      "system_available",
      "Sysytem_available",
      "sysytem_available ",
      " sysytem_available",
      "list_ravlin_restoration",
      "list_ravlin_restorations\0"s,
      "",
      "say \"hi\" to 'Ünï' *$",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Dispatch dispatch = handle_command(name, json::object());
    ASSERT_TRUE(std::holds_alternative<Answer>(dispatch));
    EXPECT_EQ(std::get<Answer>(dispatch), Answer::reject("command " + name + " not found"));
  }
  // An empty name leaves two spaces in the text, and null arguments change nothing about it.
  EXPECT_EQ(std::get<Answer>(handle_command("", json())), Answer::reject("command  not found"));
}

TEST(HandleCommand, KnownNamesHandBackAJobWhateverTheArguments) {
  const struct {
    const char* name;
    bool must_finish;  // only what deletes holds the program open
    bool beside_queue;  // what only reads waits behind no deletion
  } commands[] = {
      {"sysytem_available", false, false},
      {"list_ravlin_restorations", false, false},
      {"unfinished_removal", false, true},
      {"finish_removal", true, false},
  };
  for (const auto& command : commands) {
    // These commands take no arguments, so even a wrongly typed "name" or a value that is no
    // object must not cause a rejection.
    for (const json& args : {json(), json::object(), json::parse(R"({"name": 5})"), json::array(),
                             json("text")}) {
      SCOPED_TRACE(std::string(command.name) + " " + args.dump());
      const Dispatch dispatch = handle_command(command.name, args);
      ASSERT_TRUE(std::holds_alternative<CommandJob>(dispatch));
      EXPECT_EQ(std::get<CommandJob>(dispatch).must_finish(), command.must_finish);
      EXPECT_EQ(std::get<CommandJob>(dispatch).beside_queue(), command.beside_queue);
    }
  }
}

struct DecodeCase {
  const char* args;  // JSON text
  // Holds either the decoded string or the Answer to reject with.
  StringArg decoded;
};

const std::string invalid_name = "invalid args `name` for command `remove_backup`: ";
// This has to stay below invalid_name: globals of one file are initialised in the order they are
// defined.
const std::string missing_name = invalid_name + "command remove_backup missing required key name";

Answer wrong_type(const std::string& what) {
  return Answer::reject(invalid_name + "invalid type: " + what + ", expected a borrowed string");
}

// Anything that is not an object counts as lacking the key. Integers keep their type up to
// 18446744073709551615 (2^64 - 1); one more is parsed as floating point and prints as
// 18446744073709552000, its shortest digits padded with zeros. Floating point is written without
// an exponent: 1.7976931348623157e308 has 16 digits after the point, which leaves 308 - 16 = 292
// zeros to append. Strings are taken as they are, even when empty or surrounded by blanks.
TEST(DecodeStringArg, TakesTheStringOrRejectsWithItsReason) {
  const DecodeCase cases[] = {
      {R"({})", Answer::reject(missing_name)},
      {R"({"Name": "a", "name ": "b"})", Answer::reject(missing_name)},
      {R"(null)", Answer::reject(missing_name)},
      {R"([{"name": "a"}])", Answer::reject(missing_name)},
      {R"("name")", Answer::reject(missing_name)},
      {R"(5)", Answer::reject(missing_name)},
      {R"({"name": null})", wrong_type("null")},
      {R"({"name": true})", wrong_type("boolean `true`")},
      {R"({"name": false})", wrong_type("boolean `false`")},
      {R"({"name": 5})", wrong_type("integer `5`")},
      {R"({"name": -3})", wrong_type("integer `-3`")},
      {R"({"name": 0})", wrong_type("integer `0`")},
      {R"({"name": -9223372036854775808})", wrong_type("integer `-9223372036854775808`")},
      {R"({"name": 18446744073709551615})", wrong_type("integer `18446744073709551615`")},
      {R"({"name": 18446744073709551616})", wrong_type("floating point `18446744073709552000`")},
      {R"({"name": 1.5})", wrong_type("floating point `1.5`")},
      {R"({"name": -0.25})", wrong_type("floating point `-0.25`")},
      {R"({"name": 0.1})", wrong_type("floating point `0.1`")},
      {R"({"name": 2.0})", wrong_type("floating point `2`")},
      {R"({"name": 5e0})", wrong_type("floating point `5`")},
      {R"({"name": 1e300})", wrong_type("floating point `1" + std::string(300, '0') + "`")},
      {R"({"name": 1e-7})", wrong_type("floating point `0.0000001`")},
      {R"({"name": -1.25e2})", wrong_type("floating point `-125`")},
      {R"({"name": 1.7976931348623157e308})",
       wrong_type("floating point `17976931348623157" + std::string(292, '0') + "`")},
      {R"({"name": ["a"]})", wrong_type("sequence")},
      {R"({"name": []})", wrong_type("sequence")},
      {R"({"name": {"name": "a"}})", wrong_type("map")},
      {R"({"name": ""})", ""s},
      {R"({"name": "  deepin/os/v23 \n"})", "  deepin/os/v23 \n"s},
      {R"({"other": 1, "name": "a", "more": [null]})", "a"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(decode_string_arg(json::parse(c.args), "remove_backup", "name"), c.decoded);
  }
}

// Only a `name` that decodes makes a job; everything else is answered at once.
TEST(HandleCommand, RemoveBackupRejectsAnUndecodableNameAtOnce) {
  const struct {
    const char* args;
    bool job;
    // Read only where job is false, as the part that follows the shared prefix.
    const char* rejection;
  } cases[] = {
      {R"({})", false, "command remove_backup missing required key name"},
      {R"({"Name": "a"})", false, "command remove_backup missing required key name"},
      {R"({"name": 5})", false, "invalid type: integer `5`, expected a borrowed string"},
      {R"({"name": null})", false, "invalid type: null, expected a borrowed string"},
      {R"({"name": ["a"]})", false, "invalid type: sequence, expected a borrowed string"},
      {R"({"name": "a", "more": 1})", true, ""},
      {R"({"name": ""})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Dispatch dispatch = handle_command("remove_backup", json::parse(c.args));
    if (c.job) {
      ASSERT_TRUE(std::holds_alternative<CommandJob>(dispatch));
      // An empty name still makes a job here, so refusing one cannot be left to the decoding.
      EXPECT_TRUE(std::get<CommandJob>(dispatch).must_finish());
    } else {
      ASSERT_TRUE(std::holds_alternative<Answer>(dispatch));
      EXPECT_EQ(std::get<Answer>(dispatch), Answer::reject(invalid_name + c.rejection));
    }
  }
}

// Only a list of strings makes a job: one that runs beside the queue for
// describe_backups, one that must finish for remove_backups.
TEST(HandleCommand, CommandsOfNamesTakeOnlyAListOfStrings) {
  // Both commands share these cases. The first bad element decides the reason: ["a", null, 5] is
  // rejected for the null, not for the 5. An empty list, empty strings and duplicates all pass.
  const struct {
    const char* args;
    const char* rejection;  // none: a job
  } cases[] = {
      {R"({})", "command COMMAND missing required key names"},
      {R"(null)", "command COMMAND missing required key names"},
      {R"(["a"])", "command COMMAND missing required key names"},
      {R"({"Names": ["a"]})", "command COMMAND missing required key names"},
      {R"({"names": "a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"names": null})", "invalid type: null, expected a sequence"},
      {R"({"names": {"a": "b"}})", "invalid type: map, expected a sequence"},
      {R"({"names": 1.5})", "invalid type: floating point `1.5`, expected a sequence"},
      {R"({"names": ["a", 5]})", "invalid type: integer `5`, expected a borrowed string"},
      {R"({"names": ["a", null, 5]})", "invalid type: null, expected a borrowed string"},
      {R"({"names": [["a"]]})", "invalid type: sequence, expected a borrowed string"},
      {R"({"names": [{"name": "a"}]})", "invalid type: map, expected a borrowed string"},
      {R"({"names": []})", nullptr},
      {R"({"names": ["a", "", "a"], "more": 1})", nullptr},
  };
  // Each literal is turned into a std::string, so that == below compares text, not pointers, and +
  // can join it to other text.
  for (const std::string command : {"describe_backups", "remove_backups"}) {
    const std::string invalid_names = "invalid args `names` for command `" + command + "`: ";
    for (const auto& c : cases) {
      SCOPED_TRACE(command + " " + c.args);
      const Dispatch dispatch = handle_command(command, json::parse(c.args));
      if (c.rejection == nullptr) {
        ASSERT_TRUE(std::holds_alternative<CommandJob>(dispatch));
        const bool describing = command == "describe_backups";
        EXPECT_EQ(std::get<CommandJob>(dispatch).beside_queue(), describing);
        EXPECT_EQ(std::get<CommandJob>(dispatch).must_finish(), !describing);
      } else {
        std::string rejection = c.rejection;
        // Only the missing-key reasons contain the placeholder. The check is needed because
        // replace throws when given npos as a position; 7 is the length of "COMMAND".
        if (const std::size_t at = rejection.find("COMMAND"); at != std::string::npos) {
          rejection.replace(at, 7, command);
        }
        ASSERT_TRUE(std::holds_alternative<Answer>(dispatch));
        EXPECT_EQ(std::get<Answer>(dispatch), Answer::reject(invalid_names + rejection));
      }
    }
  }
}

}  // namespace
}  // namespace ravlin
