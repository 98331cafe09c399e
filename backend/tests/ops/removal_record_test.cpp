// The record of the program's deletions: its text, its file, and what it says
// is left once a listing has said which refs are there.

#include <gtest/gtest.h>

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

// A run is on disk from before its first step until all its steps succeeded;
// one whose refs were never deleted leaves it too.
TEST_F(RecordTest, ARunIsWrittenBeforeItsFirstStepAndLeavesOnceItsStepsSucceeded) {
  RemovalRecord record(file());
  const auto id = record.begin({"a", "b"});
  ASSERT_TRUE(id);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{{{"a", "b"}, {S::pending, S::pending, S::pending, S::pending}}}));

  record.set(*id, R::delete_ref, S::started);
  record.set(*id, R::delete_ref, S::succeeded);
  record.set(*id, R::prune_repository, S::started);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{{{"a", "b"}, {S::succeeded, S::started, S::pending, S::pending}}}));
  record.set(*id, R::prune_repository, S::succeeded);
  record.set(*id, R::remove_snapshot, S::failed);
  record.set(*id, R::update_boot_menu, S::succeeded);
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{{{"a", "b"}, {S::succeeded, S::succeeded, S::failed, S::succeeded}}}));
  EXPECT_EQ(record.leftover(), std::nullopt) << "nothing is told before a listing";

  const auto again = record.merge_left();
  ASSERT_TRUE(again);
  EXPECT_EQ(record.run(*again).names, (std::vector<std::string>{"a", "b"}));
  record.set(*again, R::remove_snapshot, S::succeeded);
  EXPECT_FALSE(fs::exists(file())) << "a run whose steps all succeeded leaves nothing behind";

  const auto refused = record.begin({"c"});
  ASSERT_TRUE(refused);
  record.set(*refused, R::delete_ref, S::failed);
  EXPECT_FALSE(fs::exists(file())) << "a run whose refs were not deleted";
}

TEST_F(RecordTest, ARunThatCannotBeWrittenIsNotBegun) {
  RemovalRecord record(scratch() / "missing" / "removals.json");
  EXPECT_EQ(record.begin({"a"}), std::nullopt);
  EXPECT_EQ(record.merge_left(), std::nullopt);
}

// What a run killed during its second step leaves, read by the next start's
// listing: names listed again leave the record, the others are half deleted.
TEST_F(RecordTest, AListingTellsWhatIsLeftOfEarlierRuns) {
  write(record_text({
      {{"a", "b", "c"}, {S::started, S::pending, S::pending, S::pending}},
      {{"d"}, {S::succeeded, S::succeeded, S::succeeded, S::failed}},
      {{"e"}, {S::succeeded, S::succeeded, S::succeeded, S::succeeded}},
      {{"f"}, {S::failed, S::pending, S::pending, S::pending}},
      {{"g"}, {S::succeeded, S::failed, S::pending, S::pending}},
  }));
  RemovalRecord record(file());
  record.reconcile({"b", "g", "x"});

  EXPECT_EQ(record.leftover(), (Leftover{{"a", "c", "d"}, {R::prune_repository, R::remove_snapshot, R::update_boot_menu}}));
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{
                           {{"a", "c"}, {S::succeeded, S::pending, S::pending, S::pending}},
                           {{"d"}, {S::succeeded, S::succeeded, S::succeeded, S::failed}},
                       }));

  // One run for all of them, each step left when it is left for any.
  const auto id = record.merge_left();
  ASSERT_TRUE(id);
  EXPECT_EQ(record.run(*id), (RecordedRun{{"a", "c", "d"}, {S::succeeded, S::pending, S::pending, S::pending}}));
  EXPECT_EQ(on_disk(), (std::vector<RecordedRun>{record.run(*id)}));

  // A later listing that holds them again: their refs were made anew.
  record.reconcile({"a", "c", "d"});
  EXPECT_EQ(record.leftover(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RecordTest, OnlyTheStepsLeftAreTold) {
  write(record_text({{{"a"}, {S::succeeded, S::succeeded, S::started, S::succeeded}}}));
  RemovalRecord record(file());
  record.reconcile({});
  EXPECT_EQ(record.leftover(), (Leftover{{"a"}, {R::remove_snapshot}}));
}

// A record that cannot be read, or that names what rm -rf must not be given,
// does nothing: it is kept aside for a person to read, never deleted.
TEST_F(RecordTest, ARecordThatCannotBeReadIsSetAside) {
  const std::string texts[] = {
      "{\"runs\": [{\"names\": [\"a\"], \"ste",
      R"({"runs": [{"names": ["a", ".."], "steps": ["succeeded", "pending", "pending", "pending"]}]})",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    write(texts[i]);
    RemovalRecord record(file());
    record.reconcile({});
    EXPECT_EQ(record.leftover(), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    const fs::path aside = scratch() / ("removals.json.unreadable-" + std::to_string(i + 1));
    ASSERT_TRUE(fs::exists(aside)) << "set aside as " << aside;
    EXPECT_EQ(read_file(aside), texts[i]);
    // And the record works on as without it.
    EXPECT_TRUE(record.begin({"b"}));
    fs::remove(file());
  }
  EXPECT_EQ(set_aside().size(), 2u);
}

TEST_F(RecordTest, AFileIsReplacedWhole) {
  write("old");
  EXPECT_TRUE(write_file_whole(file(), "new text"));
  EXPECT_EQ(read_file(file()), "new text");
  EXPECT_FALSE(fs::exists(scratch() / "removals.json.new"));
  EXPECT_FALSE(write_file_whole(scratch() / "missing" / "file", "text"));
}

}  // namespace
}  // namespace ravlin::testing
