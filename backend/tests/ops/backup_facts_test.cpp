// The decoders of what the system tells of its backups: the service's
// descriptions, the rollback record and the naming scheme.

#include "ops/backup_facts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ravlin {

// GoogleTest finds this by argument-dependent lookup, so it stands in ravlin and not in the
// unnamed namespace below.
void PrintTo(const BackupDetails& details, std::ostream* out) {
  const auto part = [&](const char* key, const auto& value) {
    // dump() quotes and escapes strings, so a stray blank or tab at either end shows in a failure
    // message.
    if (value) *out << key << "=" << nlohmann::json(*value).dump() << " ";
  };
  *out << "{ ";
  part("time", details.time);
  part("kind", details.kind);
  part("version", details.version);
  part("note", details.note);
  part("text", details.text);
  *out << "}";
}

namespace testing {
namespace {

using namespace std::string_literals;

// The count is of pieces, not bytes: 200 times "é" is 200 code points but 400 bytes.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Details of which only the one part is known.
template <auto part, class Value>
BackupDetails only(Value value) {
  BackupDetails details;
  // Assigning a value engages the optional, so kind_only(0) differs from details with no kind.
  details.*part = std::move(value);
  return details;
}
// Naming Value in full makes each of these a plain function pointer whose argument converts:
// text_only("42") builds a std::string, time_only(1) widens to 64 bits.
const auto text_only = only<&BackupDetails::text, std::string>;
const auto time_only = only<&BackupDetails::time, std::int64_t>;
const auto kind_only = only<&BackupDetails::kind, int>;
const auto note_only = only<&BackupDetails::note, std::string>;

// The note must be well-formed UTF-8, since dump() throws on anything else; the case with an
// ill-formed byte in a JSON string spells its description by hand.
std::string with_note(const std::string& note) { return R"({"Note":)" + nlohmann::json(note).dump() + "}"; }

struct DescriptionCase {
  const char* label;
  std::string description;
  // The cases fill this by position, in the order time, kind, version, note, text, so reordering
  // the members of BackupDetails would break them.
  BackupDetails details;
};

// Whole details are compared, so a part that should stay unknown fails the case when it is filled
// in. Anything but a JSON object ends up in text, trimmed and with ill-formed bytes replaced:
// "null" gives the text "null", while "{}" gives nothing. Within an object, a wrong type or a
// blank string leaves just its part unset. The 100000 brackets could exhaust the stack of a
// decoder that recursed for each one.
TEST(BackupDescription, ReadsTheKnownKeysOfAJsonObjectAndKeepsAnyOtherTextWhole) {
  const DescriptionCase cases[] = {
      {"the service's own",
       R"({"SubmissionTime":"1653034897","SystemVersion":"UOS-V23-2000-107","SubmissionType":0,)"
       R"("UUID":"b0b9b06a-2b09-4b6e-9d24-4d3a3c5b8e11","Note":"系统更新"})",
       {1653034897, 0, "UOS-V23-2000-107", "系统更新", std::nullopt}},
      {"blanks around the object", " \n{\"SubmissionType\":2}\t ", kind_only(2)},
      {"only unknown keys", R"({"UUID":"x","Other":1})", {}},
      {"empty object", "{}", {}},
      {"release text", "Release V23-2000-107", text_only("Release V23-2000-107")},
      {"release text with blanks", " \t Release 23 \r\n", text_only("Release 23")},
      {"empty", "", {}},
      {"only blanks", " \t\r\n\v\f", {}},
      {"json string", R"("Release 23")", text_only(R"("Release 23")")},
      {"json number", "42", text_only("42")},
      {"json array", R"([{"Note":"a"}])", text_only(R"([{"Note":"a"}])")},
      {"json null", "null", text_only("null")},
      {"cut-off object", R"({"Note":"a")", text_only(R"({"Note":"a")")},
      {"object then more", R"({"Note":"a"} {})", text_only(R"({"Note":"a"} {})")},
      {"ill-formed bytes", "Release \xFF" "23\xC0", text_only("Release \uFFFD" "23\uFFFD")},
      {"ill-formed bytes in a json string", "{\"Note\":\"\xFF\"}", text_only("{\"Note\":\"\uFFFD\"}")},
      {"deep nesting", repeated("[", 100000), text_only(repeated("[", 199) + "…")},
      {"wrong types",
       R"({"SubmissionTime":1653034897.0,"SubmissionType":"1","SystemVersion":23,"Note":["a"]})", {}},
      {"null values", R"({"SubmissionTime":null,"SubmissionType":null,"SystemVersion":null,"Note":null})", {}},
      {"keys in another case", R"({"submissiontime":"1653034897","note":"a"})", {}},
      {"empty strings", R"({"SystemVersion":"","Note":""})", {}},
      {"blank strings", R"({"SystemVersion":" \t","Note":"\n"})", {}},
      {"strings trimmed", R"({"SystemVersion":" V23 ","Note":"\t手动备份\n"})",
       {std::nullopt, std::nullopt, "V23", "手动备份", std::nullopt}},
      {"inner blanks kept", with_note("a  b\tc"), note_only("a  b\tc")},
      {"other unicode blanks kept", with_note("\u3000a\u3000"), note_only("\u3000a\u3000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_backup_description(c.description), c.details);
  }
}

// Strings and integers share the range 1 to 253402300799, both ends included. A string may also
// have no more than twelve digits, leading zeros counted: "000000000001" is 1, but "0001653034897"
// is refused although its value would fit. 18446744073709551615 would become -1 if it were cast to
// a signed 64-bit integer before the range check.
TEST(BackupDescription, TakesATimeOnlyFromDigitsOrAnIntegerInRange) {
  const struct {
    const char* time;  // the value's JSON text
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {R"("1653034897")", 1653034897},
      {"1653034897", 1653034897},
      {R"("1")", 1},
      {"1", 1},
      {R"("000000000001")", 1},
      {R"("253402300799")", 253402300799},
      {"253402300799", 253402300799},
      {R"("0")", std::nullopt},
      {"0", std::nullopt},
      {R"("000000000000")", std::nullopt},
      {R"("253402300800")", std::nullopt},
      {"253402300800", std::nullopt},
      {R"("999999999999")", std::nullopt},
      {R"("0001653034897")", std::nullopt},  // thirteen digits
      {R"("")", std::nullopt},
      {R"("-5")", std::nullopt},
      {"-5", std::nullopt},
      {R"("+5")", std::nullopt},
      {R"(" 1653034897")", std::nullopt},
      {R"("1653034897 ")", std::nullopt},
      {R"("1653034897.5")", std::nullopt},
      {R"("1e9")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("１２３")", std::nullopt},  // fullwidth digits
      {"1653034897.0", std::nullopt},
      {"1e9", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    // The value goes in as raw JSON, so the case itself decides between a string and a number.
    const std::string description = R"({"SubmissionTime":)"s + c.time + "}";
    // A refused time gives empty details, not text, because the description is still a JSON
    // object.
    EXPECT_EQ(decode_backup_description(description),
              c.seconds ? time_only(*c.seconds) : BackupDetails{});
  }
}

// Unlike a time, a kind is not taken from a string. The two huge values catch a narrowing before
// the range check: the low 32 bits of -9223372036854775808 are all zero, which would pass for kind
// 0.
TEST(BackupDescription, TakesOnlyTheThreeKnownKinds) {
  const struct {
    const char* kind;
    std::optional<int> known;
  } cases[] = {
      {"0", 0},        {"1", 1},      {"2", 2},          {"3", std::nullopt},     {"-1", std::nullopt},
      {"1.0", std::nullopt}, {R"("1")", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
      {"18446744073709551615", std::nullopt},           {"-9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string description = R"({"SubmissionType":)"s + c.kind + "}";
    // This asks whether a kind is expected at all, not whether it is nonzero, so kind 0 takes the
    // first branch.
    EXPECT_EQ(decode_backup_description(description), c.known ? kind_only(*c.known) : BackupDetails{});
  }
}

// Long texts end in "…" as their 200th code point, cut between code points
// of one, two, three and four bytes alike.
TEST(BackupDescription, CutsLongTextsAtACodePoint) {
  for (const std::string& piece : {"a"s, "é"s, "谎"s, "😀"s}) {
    SCOPED_TRACE(piece);
    // The table is built anew for each piece, since the expected texts are made of it.
    const struct {
      std::size_t length;
      std::string kept;
    } cases[] = {
        {199, repeated(piece, 199)},
        {200, repeated(piece, 200)},
        {201, repeated(piece, 199) + "…"},
        {100000, repeated(piece, 199) + "…"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.length);
      EXPECT_EQ(decode_backup_description(with_note(repeated(piece, c.length))), note_only(c.kept));
      // "Release " takes 8 of the 200 code points, so 192 pieces still fit whole. From 193 on, 191
      // pieces and the "…" remain: 8 + 191 + 1 = 200. The length 199, kept whole as a note, is
      // therefore cut here.
      EXPECT_EQ(decode_backup_description("Release " + repeated(piece, c.length)),
                text_only("Release " + (c.length > 192 ? repeated(piece, 191) + "…" : repeated(piece, c.length))));
      // The pieces need no JSON escaping, so they can be put between the quotes as they are.
      const std::string version = R"({"SystemVersion":")" + repeated(piece, c.length) + R"("})";
      EXPECT_EQ(decode_backup_description(version).version, c.kept);
    }
  }
  // Blanks go before the count: 200 code points between them are kept whole.
  EXPECT_EQ(decode_backup_description(with_note("  " + repeated("a", 200) + "  ")), note_only(repeated("a", 200)));
}

struct RecordCase {
  const char* record;
  bool pending;
};

// Only an integer CurrentState from 1 to 4 is a pending rollback; anything
// that cannot be read as one is none.
TEST(RollbackRecord, PendingOnlyWhileCurrentStateIsOneToFour) {
  // Many of the refused records hold a 2, which would count as pending, in a form that must not: a
  // string, a float, an array, a nested object, a record cut off or followed by more text. A
  // decoder too lenient about one of these fails at that case.
  const RecordCase cases[] = {
      {R"({"CurrentState":1})", true},
      {R"({"CurrentState":2})", true},
      {R"({"CurrentState":3})", true},
      {R"({"CurrentState":4})", true},
      {R"({"Version":"v23.0.1.20240215","CurrentState":3,"Stage":["a"]})", true},
      {" \n{ \"CurrentState\" : 2 }\n", true},
      {R"({"CurrentState":0})", false},
      {R"({"CurrentState":5})", false},
      {R"({"CurrentState":100})", false},
      {R"({"CurrentState":101})", false},
      {R"({"CurrentState":-1})", false},
      {R"({"CurrentState":18446744073709551615})", false},
      {R"({"CurrentState":"2"})", false},
      {R"({"CurrentState":2.0})", false},
      {R"({"CurrentState":true})", false},
      {R"({"CurrentState":null})", false},
      {R"({"CurrentState":[2]})", false},
      {R"({"currentstate":2})", false},
      {R"({"State":{"CurrentState":2}})", false},
      {R"({})", false},
      {R"([{"CurrentState":2}])", false},
      {R"({"CurrentState":2)", false},
      {R"({"CurrentState":2} x)", false},
      {"2", false},
      {"CurrentState=2", false},
      {"", false},
      {"\xFF\xFE{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(rollback_pending(c.record), c.pending);
  }
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need a folder have
// a suite apart from RollbackRecord.
class RollbackRecordFile : public ScratchFixture {};

TEST_F(RollbackRecordFile, AFileThatCannotBeReadIsNoPendingRollback) {
  const fs::path record = scratch() / "state.records";
  EXPECT_FALSE(rollback_pending_in(record)) << "missing";

  // The temporary stream is flushed and closed at the end of the statement, so the check that
  // follows reads the complete record.
  std::ofstream(record) << R"({"CurrentState":2})";
  EXPECT_TRUE(rollback_pending_in(record));
  std::ofstream(record, std::ios::trunc) << R"({"CurrentState":100})";
  EXPECT_FALSE(rollback_pending_in(record));

  // On Linux a folder can be opened for reading and fails only when read, so this is a different
  // failure from the missing file.
  EXPECT_FALSE(rollback_pending_in(scratch())) << "a folder";

  // Root reads the file whatever its mode.
  std::ofstream(record, std::ios::trunc) << R"({"CurrentState":2})";
  // The record says 2 again, so for a user other than root only the denied permission can make the
  // answer false. If the mode cannot be changed, the next check would prove nothing, hence the
  // ASSERT.
  ASSERT_EQ(::chmod(record.c_str(), 0), 0);
  EXPECT_EQ(rollback_pending_in(record), ::geteuid() == 0) << "no read permission";
}

// A name counts when it has exactly four fields between dots and the second and third are plain
// decimal digits; the first and fourth may be empty. The pairs compare as numbers, second field
// first: 0.9 comes before 0.10, and 0.99 before 1.0. The numbers have no upper limit, so a parser
// that stopped at 64 bits could not tell the 23-digit ones apart.
TEST(NamingScheme, TheOldestAreTheNamesWithTheSmallestSecondAndThirdNumbers) {
  const struct {
    const char* label;
    std::vector<std::string> names;
    std::vector<std::string> oldest;
  } cases[] = {
      {"none", {}, {}},
      {"one", {"v23.0.1.20240318"}, {"v23.0.1.20240318"}},
      {"in any order", {"v23.0.3.20240927", "v23.0.1.20240318", "v23.0.2.20240602"}, {"v23.0.1.20240318"}},
      {"numbers, not text", {"v23.0.10.x", "v23.0.9.y"}, {"v23.0.9.y"}},
      {"the second number first", {"v23.1.0.a", "v23.0.99.b"}, {"v23.0.99.b"}},
      {"first and fourth fields do not count", {"v99.0.2.1", "v1.0.3.0"}, {"v99.0.2.1"}},
      {"numbers past 64 bits",
       {"v.99999999999999999999999.1.a", "v.99999999999999999999998.1.b", "v.100000000000000000000000.0.c"},
       {"v.99999999999999999999998.1.b"}},
      {"other names left out", {"deepin/snapshot/1", "v23.0.2.b", "zz"}, {"v23.0.2.b"}},
      {"no name follows the scheme", {"deepin/snapshot/1", "a.b.c.d", "v23.0.1", "v23.0.1.a.b"}, {}},
      {"fields that are not decimal",
       {"v23.x.1.a", "v23.0.-1.a", "v23.+1.1.a", "v23. 1.1.a", "v23..1.a", "v23.1..a", "v23.0x1.1.a", "v23.١.1.a"},
       {}},
      {"empty first and fourth fields", {".0.5.", "v23.0.6.a"}, {".0.5."}},
      {"shared smallest pair", {"v23.0.1.a", "v23.0.1.b", "v23.0.2.c"}, {"v23.0.1.a", "v23.0.1.b"}},
      {"shared with leading zeros", {"v23.00.01.a", "v23.0.1.b"}, {"v23.00.01.a", "v23.0.1.b"}},
      {"shared, then a smaller one", {"v.0.2.a", "v.0.2.b", "v.0.1.c"}, {"v.0.1.c"}},
      {"smallest, then one sharing it", {"v.0.1.c", "v.0.2.a", "v.0.1.d"}, {"v.0.1.c", "v.0.1.d"}},
      {"the same name twice", {"v23.0.1.a", "v23.0.2.b", "v23.0.1.a"}, {"v23.0.1.a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing vectors also fixes the order: names that share the smallest pair come as they
    // stood in the input, in their own spelling, and a repeated name comes once.
    EXPECT_EQ(oldest_by_naming_scheme(c.names), c.oldest);
  }
}

}  // namespace
}  // namespace testing
}  // namespace ravlin
