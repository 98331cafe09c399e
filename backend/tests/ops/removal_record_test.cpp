// The record of the program's deletions: its text, its file, and what it says
// is left once a listing has said which refs are there.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "ops/removal_record.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

using S = StepState;
using R = RemovalStep;

// A file record in the scratch folder.
class RecordTest : public ScratchFixture {
 protected:
  fs::path file() const { return scratch() / "removals.json"; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::trunc) << text; }
  std::optional<std::vector<RecordedRun>> on_disk() const {
    if (!fs::exists(file())) return std::vector<RecordedRun>{};
    return read_record(read_file(file()));
  }
  std::vector<std::string> set_aside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("removals.json.unreadable-")) names.push_back(name);
    }
    return names;
  }
};

TEST(RecordText, ReadsWhatItWritesAndNothingElse) {
  const std::vector<RecordedRun> runs = {
      {{"v23.0.1.20240318", "a/b"}, {S::succeeded, S::started, S::pending, S::failed}},
      {{"名字 with blanks"}, {S::pending, S::pending, S::pending, S::pending}},
  };
  EXPECT_EQ(read_record(record_text(runs)), runs);
  EXPECT_EQ(read_record(record_text({})), std::vector<RecordedRun>{});

  const struct {
    const char* label;
    const char* text;
  } unreadable[] = {
      {"empty", ""},
      {"cut short", R"({"runs": [{"names": ["a"], "steps": ["succeeded", "pending")"},
      {"not an object", R"([])"},
      {"no runs", R"({})"},
      {"runs not a list", R"({"runs": {}})"},
      {"a run not an object", R"({"runs": [1]})"},
      {"no names", R"({"runs": [{"steps": ["pending", "pending", "pending", "pending"]}]})"},
      {"three steps", R"({"runs": [{"names": ["a"], "steps": ["pending", "pending", "pending"]}]})"},
      {"five steps", R"({"runs": [{"names": ["a"], "steps": ["pending", "pending", "pending", "pending", "pending"]}]})"},
      {"an unknown state", R"({"runs": [{"names": ["a"], "steps": ["done", "pending", "pending", "pending"]}]})"},
      {"a name not a string", R"({"runs": [{"names": [1], "steps": ["pending", "pending", "pending", "pending"]}]})"},
      {"a name rm would read as an option",
       R"({"runs": [{"names": ["-rf"], "steps": ["pending", "pending", "pending", "pending"]}]})"},
      {"a name out of the snapshot root",
       R"({"runs": [{"names": ["a/../../etc"], "steps": ["pending", "pending", "pending", "pending"]}]})"},
      {"an empty name", R"({"runs": [{"names": [""], "steps": ["pending", "pending", "pending", "pending"]}]})"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_record(c.text), std::nullopt);
  }
}

// A run is on disk from before its first step, beside the runs that the
// record held, until all its steps succeeded; one of which nothing ran leaves.
TEST_F(RecordTest, ARunIsWrittenBeforeItsFirstStepAndLeavesOnceItsStepsSucceeded) {
  const RecordedRun older{{"z"}, {S::succeeded, S::succeeded, S::failed, S::succeeded}};
  write(record_text({older}));
  RemovalRecord record(file());
  const auto id = record.start(record.runs(), {{"a", "b"}, {}});
  ASSERT_TRUE(id);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{older, {{"a", "b"}, {S::pending, S::pending, S::pending, S::pending}}}));

  record.set(*id, R::delete_ref, S::started);
  record.narrow(*id, {"b"});
  record.set(*id, R::delete_ref, S::succeeded);
  record.set(*id, R::prune_repository, S::started);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{older, {{"b"}, {S::succeeded, S::started, S::pending, S::pending}}}));
  record.set(*id, R::prune_repository, S::succeeded);
  record.set(*id, R::remove_snapshot, S::succeeded);
  record.set(*id, R::update_boot_menu, S::succeeded);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{older})) << "a run whose steps all succeeded leaves";

  const auto refused = record.start(record.runs(), {{"c"}, {}});
  ASSERT_TRUE(refused);
  record.drop(*refused);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{older})) << "a run of which nothing ran";

  ASSERT_TRUE(record.replace({}));
  EXPECT_FALSE(fs::exists(file())) << "an empty record leaves no file";
}

// The one rule for what runs left: a name whose ref exists has nothing left,
// whatever its run says; a name whose ref is gone has the later steps its
// run has not recorded as succeeded.
TEST(LeftOf, RefsThatExistHaveNothingLeft) {
  const std::vector<RecordedRun> runs = {
      {{"a", "b", "c"}, {S::started, S::pending, S::pending, S::pending}},
      {{"d"}, {S::succeeded, S::succeeded, S::succeeded, S::failed}},
      {{"e"}, {S::succeeded, S::succeeded, S::succeeded, S::succeeded}},
      {{"f"}, {S::failed, S::pending, S::pending, S::pending}},
      {{"g"}, {S::succeeded, S::failed, S::pending, S::pending}},
      {{"h"}, {S::succeeded, S::succeeded, S::started, S::succeeded}},
  };
  const struct {
    const char* label;
    std::set<std::string> refs;
    std::optional<Leftover> left;
  } cases[] = {
      {"killed during the first step, one ref deleted", {"b", "c", "d", "e", "f", "g", "h"},
       Leftover{{"a"}, {R::prune_repository, R::remove_snapshot, R::update_boot_menu}}},
      {"only the boot menu", {"a", "b", "c", "e", "f", "g", "h"}, Leftover{{"d"}, {R::update_boot_menu}}},
      {"a first step recorded as failed whose ref is gone", {"a", "b", "c", "d", "g", "h"},
       Leftover{{"f"}, {R::prune_repository, R::remove_snapshot, R::update_boot_menu}}},
      {"the snapshot folder alone", {"a", "b", "c", "d", "f", "g"}, Leftover{{"h"}, {R::remove_snapshot}}},
      {"everything listed again", {"a", "b", "c", "d", "e", "f", "g", "h"}, std::nullopt},
      {"a name in two runs is told once", {},
       Leftover{{"a", "b", "c", "d", "f", "g", "h"}, {R::prune_repository, R::remove_snapshot, R::update_boot_menu}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(left_of(runs, c.refs), c.left);
  }
  EXPECT_EQ(left_of({}, {}), std::nullopt);
}

TEST_F(RecordTest, ARunThatCannotBeWrittenAnywhereIsNotStarted) {
  RemovalRecord record(scratch() / "missing" / "removals.json");
  EXPECT_EQ(record.start({}, {{"a"}, {}}), std::nullopt);
  EXPECT_EQ(record.last_write().error, ENOENT);
  EXPECT_FALSE(record.last_write().written);
}

// A data folder that cannot take the record (its disk full, or read-only)
// hands it whole to the fallback, which is the record while it is there;
// once the data folder takes it again, the fallback goes.
TEST_F(RecordTest, TheFallbackTakesTheRecordWhenTheDataFolderCannot) {
  const fs::path folder = scratch() / "data", fallback = scratch() / "runtime" / "ravlin" / "removals.json";
  fs::create_directories(folder);
  const RecordedRun older{{"z"}, {S::succeeded, S::succeeded, S::failed, S::succeeded}};
  std::ofstream(folder / "removals.json") << record_text({older});
  RemovalRecord record(folder / "removals.json", fallback);
  // A folder whose file cannot be replaced: its ".new" is a folder.
  fs::create_directories(folder / "removals.json.new" / "in-the-way");
  const auto id = record.start(record.runs(), {{"a"}, {}});
  ASSERT_TRUE(id);
  EXPECT_EQ(record.last_write().written, fallback);
  EXPECT_NE(record.last_write().error, 0);
  EXPECT_EQ(fs::status(fallback.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_record(read_file(fallback)),
            (std::vector<RecordedRun>{older, {{"a"}, {S::pending, S::pending, S::pending, S::pending}}}));
  EXPECT_EQ(record.runs(), (std::vector<RecordedRun>{older, {{"a"}, {S::pending, S::pending, S::pending, S::pending}}}))
      << "the fallback is the record while it is there";

  fs::remove_all(folder / "removals.json.new");
  record.set(*id, R::delete_ref, S::succeeded);
  EXPECT_EQ(record.last_write().written, folder / "removals.json");
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_EQ(record.runs(), (std::vector<RecordedRun>{older, {{"a"}, {S::succeeded, S::pending, S::pending, S::pending}}}));
}

// A record that cannot be read, or that names what rm -rf must not be given,
// does nothing: it is kept aside for a person to read, never deleted, and
// where it went is told once.
TEST_F(RecordTest, ARecordThatCannotBeReadIsSetAside) {
  const std::string texts[] = {
      "{\"runs\": [{\"names\": [\"a\"], \"ste",
      R"({"runs": [{"names": ["a", ".."], "steps": ["succeeded", "pending", "pending", "pending"]}]})",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    write(texts[i]);
    RemovalRecord record(file());
    EXPECT_EQ(record.runs(), std::vector<RecordedRun>{});
    EXPECT_TRUE(fs::exists(file())) << "set aside unasked";
    EXPECT_EQ(record.runs(true), std::vector<RecordedRun>{});
    EXPECT_FALSE(fs::exists(file()));
    const fs::path aside = scratch() / ("removals.json.unreadable-" + std::to_string(i + 1));
    ASSERT_TRUE(fs::exists(aside)) << "set aside as " << aside;
    EXPECT_EQ(read_file(aside), texts[i]);
    EXPECT_EQ(record.take_unreadable(), aside);
    EXPECT_EQ(record.take_unreadable(), std::nullopt) << "told twice";
    // And the record works on as without it.
    EXPECT_TRUE(record.start(record.runs(), {{"b"}, {}}));
    fs::remove(file());
  }
  EXPECT_EQ(set_aside().size(), 2u);
}

// A record set aside for good keeps its text under a name of its own.
TEST_F(RecordTest, ADismissedRecordIsRenamedNotDeleted) {
  const std::string text = record_text({{{"a"}, {S::succeeded, S::failed, S::failed, S::failed}}});
  write(text);
  std::ofstream(scratch() / "removals.json.dismissed-1") << "an older one";
  RemovalRecord record(file());
  int error = -1;
  EXPECT_EQ(record.set_aside("dismissed", error), std::vector<fs::path>{scratch() / "removals.json.dismissed-2"});
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read_file(scratch() / "removals.json.dismissed-2"), text);
  EXPECT_EQ(record.runs(), std::vector<RecordedRun>{});
}

TEST_F(RecordTest, AFileIsReplacedWhole) {
  write("old");
  EXPECT_EQ(write_file_whole(file(), "new text"), 0);
  EXPECT_EQ(read_file(file()), "new text");
  EXPECT_FALSE(fs::exists(scratch() / "removals.json.new"));
  EXPECT_EQ(write_file_whole(scratch() / "missing" / "file", "text"), ENOENT);
}

}  // namespace
}  // namespace ravlin::testing
