#include "ops/backups.hpp"

#include <gtest/gtest.h>

#include "commands.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

using namespace std::string_literals;

// The stand-ins go in the scratch folder, first on PATH.
class BackupsTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    put_first_on_path(scratch());
  }

  std::string runs(const std::string& program) { return read_file(scratch() / (program + ".runs")); }
  // The number of arguments, then the arguments, one to a line: a lone -a reads "1\n-a\n".
  std::string args(const std::string& program) { return read_file(scratch() / (program + ".args")); }
};

struct AvailabilityCase {
  const char* label;
  StandIn lsb_release;
  bool available;
};

TEST_F(BackupsTest, AvailableWhenALineOfLsbReleaseEndsWithDeepin23) {
  // The text must stand at the very end of a line, whatever comes before it, and case counts. A CR
  // is dropped as part of CRLF but not alone at the end of the output, so "Deepin 23\r" fails.
  // Exit status and signal do not matter once the line is printed. In the last row the literal is
  // split after \x80, since "Dee" are hex digits and would otherwise be read into the escape.
  const AvailabilityCase cases[] = {
      {"exactly", {"Deepin 23"}, true},
      {"exactly_with_lf", {"Deepin 23\n"}, true},
      {"after_other_text",
       {"Distributor ID:\tDeepin\nDescription:\tDeepin 23\nRelease:\t23\nCodename:\tbeige\n"},
       true},
      {"not_the_last_line", {"Description:\tDeepin 23\nOther:\tDebian 12\n"}, true},
      {"crlf", {"Deepin 23\r\n"}, true},
      {"cr_without_lf_at_end", {"Description:\tDeepin 23\r"}, false},
      {"trailing_blank", {"Deepin 23 \n"}, false},
      {"trailing_tab", {"Deepin 23\t\n"}, false},
      {"point_release", {"Deepin 23.1\n"}, false},
      {"longer_number", {"Deepin 230\n"}, false},
      {"in_the_middle", {"Deepin 23 (beige)\n"}, false},
      {"lower_case", {"deepin 23\n"}, false},
      {"upper_case", {"DEEPIN 23\n"}, false},
      {"too_short", {"eepin 23\n"}, false},
      {"other_release", {"Deepin 20.9\n"}, false},
      {"nothing", {""}, false},
      {"only_on_stderr", {"Description:\tDebian 12\n", "Deepin 23\n"}, false},
      {"failed_exit", {"Deepin 23\n", "", 1}, true},
      {"killed", {"Deepin 23\n", "", 0, "KILL"}, true},
      {"invalid_bytes_before", {"Description:\t\xFF\xC0\xE1\x80" "Deepin 23\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_stand_in(scratch(), "lsb_release", c.lsb_release);
    EXPECT_EQ(sysytem_available(), c.available);
  }
}

TEST_F(BackupsTest, UnavailableWithoutLsbRelease) {
  // An empty folder as the whole PATH keeps a real lsb_release on the test machine from being
  // found.
  const fs::path empty = scratch() / "empty";
  fs::create_directory(empty);
  set_path(empty.string());
  EXPECT_FALSE(sysytem_available());
}

TEST_F(BackupsTest, EachAvailabilityCheckRunsLsbReleaseOnce) {
  write_stand_in(scratch(), "lsb_release", {"Deepin 23\n"});
  EXPECT_TRUE(sysytem_available());
  EXPECT_EQ(runs("lsb_release"), "x");
  EXPECT_TRUE(sysytem_available());
  // The second check runs the program again, so an answer kept from the first would fail here.
  EXPECT_EQ(runs("lsb_release"), "xx");
  EXPECT_EQ(args("lsb_release"), "1\n-a\n");
}

struct ListingCase {
  const char* label;
  StandIn pkexec;
  std::vector<std::string> answer;
};

TEST_F(BackupsTest, ListingIsSuccessThenTheLinesOfStandardOutput) {
  // The first element is the success as a string, and lines printed before a failure still follow
  // it. An LF ends a line rather than opening another: "" gives no lines, "\n" gives one empty
  // line, and "\na\n\nb\n\n" gives five. The byte FF becomes EF BF BD, the UTF-8 form of U+FFFD,
  // because JSON text cannot carry invalid UTF-8.
  const ListingCase cases[] = {
      {"empty", {""}, {"true"}},
      {"terminated", {"a\nb\n"}, {"true", "a", "b"}},
      {"unterminated", {"a\nb"}, {"true", "a", "b"}},
      {"crlf", {"a\r\nb\r\n"}, {"true", "a", "b"}},
      {"inner_cr", {"a\rb\n"}, {"true", "a\rb"}},
      {"cr_at_end", {"a\r"}, {"true", "a\r"}},
      {"empty_lines", {"\na\n\nb\n\n"}, {"true", "", "a", "", "b", ""}},
      {"one_empty_line", {"\n"}, {"true", ""}},
      {"blanks_kept", {" deepin/os/v23 \n"}, {"true", " deepin/os/v23 "}},
      {"invalid_bytes", {"a\xFF\n"}, {"true", "a\xEF\xBF\xBD"}},
      {"stderr_left_out", {"a\n", "warning\n"}, {"true", "a"}},
      {"failed_exit", {"a\n", "error\n", 1}, {"false", "a"}},
      {"pkexec_dismissed", {"", "", 126}, {"false"}},
      {"killed", {"a\n", "", 0, "KILL"}, {"false", "a"}},
      {"terminated_by_signal", {"", "", 0, "TERM"}, {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_stand_in(scratch(), "pkexec", c.pkexec);
    EXPECT_EQ(list_ravlin_restorations(), c.answer);
  }
}

TEST_F(BackupsTest, ListingAsksOstreeForTheRefsOfTheSystemRepository) {
  write_stand_in(scratch(), "pkexec", {"a\n"});
  // The answer is dropped, as what counts here is the command line that pkexec received.
  list_ravlin_restorations();
  // The gate beside the program, by its path; never one found on PATH.
  EXPECT_EQ(args("pkexec"), "5\n" + installed_gate().string() + "\nostree\nrefs\n--repo\n/osroot/repo\n");
  EXPECT_EQ(runs("pkexec"), "x");
}

TEST_F(BackupsTest, ListingWithoutPkexecIsOnlyFalse) {
  const fs::path empty = scratch() / "empty";
  fs::create_directory(empty);
  set_path(empty.string());
  // A program that cannot be started gives the same shape of answer as one that fails without
  // output, not an exception.
  EXPECT_EQ(list_ravlin_restorations(), std::vector<std::string>{"false"});
}

// The jobs of the two commands answer with the JSON the page expects.
TEST_F(BackupsTest, CommandJobsAnswerWithJson) {
  write_stand_in(scratch(), "lsb_release", {"Deepin 23\n"});
  write_stand_in(scratch(), "pkexec", {"a\nb\n"});
  const struct {
    const char* command;
    Answer answer;
  } cases[] = {
      {"sysytem_available", Answer::resolve(true)},
      {"list_ravlin_restorations", Answer::resolve(nlohmann::json::array({"true", "a", "b"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Dispatch dispatch = handle_command(c.command, nlohmann::json::object());
    // Stops the test before std::get, which would throw if the command had not been given a job.
    ASSERT_TRUE(std::holds_alternative<CommandJob>(dispatch));
    EXPECT_EQ(std::get<CommandJob>(dispatch)(), c.answer);
  }
}

struct ListingFailureCase {
  const char* label;
  std::optional<StandIn> pkexec;  // none: there is no pkexec on PATH
  nlohmann::json answer;
  nlohmann::json status;  // of the event ahead of the answer; absent: no event
  nlohmann::json reason = nullptr;  // pkexec's refusal in words, in that event
};

// A listing that did not succeed tells the page why as an event ahead of its
// answer, which is the same whatever the reason; one that did tells nothing.
TEST_F(BackupsTest, AFailedListingTellsPkexecsStatusAheadOfItsAnswer) {
  using nlohmann::json;
  // A discarded value differs from null, and null is needed as a real status: that of a run that
  // has no exit status to tell.
  const json none = json::value_t::discarded;
  // Status 127 covers several causes, so the reason is picked by the text on standard error, and
  // unfamiliar text falls back to "pkexec failed (127)". Status 1 comes from the program that was
  // run, so its reason stays null. A kill or a missing pkexec has neither status nor reason.
  const ListingFailureCase cases[] = {
      {"listed", StandIn{"a\n"}, {"true", "a"}, none},
      {"dialog dismissed", StandIn{"", "Error executing command as another user: Request dismissed\n", 126},
       {"false"}, 126, "the authentication was dismissed"},
      // pkexec's 127, told apart by what it wrote, as polkit's pkexec writes it.
      {"not authorized",
       StandIn{"", "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
               127},
       {"false"}, 127, "it was not authorized"},
      {"no authentication agent",
       StandIn{"", "Error executing command as another user: No authentication agent found.\n", 127}, {"false"},
       127, "no authentication agent was found"},
      {"no terminal for its own agent",
       StandIn{"",
               "Error creating textual authentication agent: Error opening current controlling terminal for the "
               "process (`/dev/tty'): No such device or address\n",
               127},
       {"false"}, 127, "no authentication agent was found"},
      {"polkit not reached",
       StandIn{"",
               "Error checking for authorization org.freedesktop.policykit.exec: GDBus.Error:org.freedesktop.DBus."
               "Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by any .service files\n",
               127},
       {"false"}, 127, "polkit could not be reached"},
      {"no authority", StandIn{"", "Error getting authority: Could not connect: No such file or directory\n", 127},
       {"false"}, 127, "polkit could not be reached"},
      {"program not found", StandIn{"", "Cannot run program ostree: No such file or directory\n", 127}, {"false"}, 127,
       "the program could not be run"},
      {"program path missing", StandIn{"", "Error accessing /usr/bin/ostree: No such file or directory\n", 127},
       {"false"}, 127, "the program could not be run"},
      {"something else", StandIn{"", "Refusing to render service to dead parents.\n", 127}, {"false"}, 127,
       "pkexec failed (127)"},
      {"ostree failed", StandIn{"a\n", "error: opening repo\n", 1}, {"false", "a"}, 1},
      {"killed", StandIn{"", "", 0, "KILL"}, {"false"}, nullptr},
      {"no pkexec", std::nullopt, {"false"}, nullptr},
  };
  const CommandHandler handler = command_handler({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.pkexec) {
      write_stand_in(scratch(), "pkexec", *c.pkexec);
    } else {
      fs::create_directories(scratch() / "empty");
      set_path((scratch() / "empty").string());
    }
    Dispatch dispatch = handler("list_ravlin_restorations", json::object());
    ASSERT_TRUE(std::holds_alternative<CommandJob>(dispatch));
    std::vector<json> events;
    // The job calls this before it returns, so the list is complete once the answer is there.
    const Answer answer = std::get<CommandJob>(dispatch)([&](const std::string& event, const json& payload) {
      events.push_back(json::array({event, payload}));
    });
    EXPECT_EQ(answer, Answer::resolve(c.answer));
    std::vector<json> told;
    if (!c.status.is_discarded()) {
      told.push_back(json::array({"listing-failed", {{"status", c.status}, {"reason", c.reason}}}));
    }
    // Comparing whole lists also catches a second event, or one sent after a listing that
    // succeeded.
    EXPECT_EQ(events, told);
  }
}

}  // namespace
}  // namespace ravlin::testing
