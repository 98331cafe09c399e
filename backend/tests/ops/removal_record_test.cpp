// The record of the program's deletions: its text, its file, and what it says
// is left once a listing has said which refs are there.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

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
    const std::optional<RecordRead> read = read_record(read_file(file()));
    if (!read) return std::nullopt;
    return read->runs;
  }
  std::vector<std::string> set_aside(std::string_view as = "unreadable") const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("removals.json." + std::string(as) + "-")) names.push_back(name);
    }
    return names;
  }
};

TEST(RecordText, ReadsWhatItWritesAndNothingElse) {
  const std::vector<RecordedRun> runs = {
      {{"v23.0.1.20240318", "b_2"}, {S::succeeded, S::started, S::pending, S::failed}},
      {{"c-3"}, {S::pending, S::pending, S::pending, S::pending}},
  };
  EXPECT_EQ(read_record(record_text(runs, 7)), (RecordRead{runs, {}, 7}));
  EXPECT_EQ(read_record(record_text({})), RecordRead{});
  EXPECT_EQ(read_record(R"({"runs": []})"), RecordRead{}) << "a record of before generations";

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
      {"a negative generation", R"({"generation": -1, "runs": []})"},
      {"a generation not a number", R"({"generation": "2", "runs": []})"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_record(c.text), std::nullopt);
  }
}

// A name that is no backup name is never among the runs, whatever else its
// run names: it is set aside with its run's steps, and nothing acts on it.
TEST(RecordText, NamesThatAreNoBackupNamesAreSetApart) {
  const char* steps = R"(["succeeded", "failed", "pending", "pending"])";
  const std::array<StepState, 4> states{S::succeeded, S::failed, S::pending, S::pending};
  const struct {
    const char* label;
    std::string name;
  } cases[] = {
      {"an option of rm", "-rf"},
      {"out of the snapshot root", "a/../../etc"},
      {"a folder of refs", "a/b"},
      {"empty", ""},
      {"a NUL at its end", std::string("v23.0.4.20241130\0", 17)},
      {"blanks", "a b"},
      {"a dot first", ".a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = R"({"generation": 3, "runs": [{"names": ["v23.0.1.20240318", )" +
                             nlohmann::json(c.name).dump() + R"(], "steps": )" + steps + "}]}";
    EXPECT_EQ(read_record(text), (RecordRead{{{{"v23.0.1.20240318"}, states}}, {{{c.name}, states}}, 3}));
    const std::string alone = R"({"runs": [{"names": [)" + nlohmann::json(c.name).dump() + R"(], "steps": )" +
                              steps + "}]}";
    EXPECT_EQ(read_record(alone), (RecordRead{{}, {{{c.name}, states}}, 0})) << "a run of no backup name";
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
  EXPECT_EQ(read_record(read_file(fallback))->runs,
            (std::vector<RecordedRun>{older, {{"a"}, {S::pending, S::pending, S::pending, S::pending}}}));
  EXPECT_EQ(record.runs(), (std::vector<RecordedRun>{older, {{"a"}, {S::pending, S::pending, S::pending, S::pending}}}))
      << "the fallback is the record while it is there";

  fs::remove_all(folder / "removals.json.new");
  record.set(*id, R::delete_ref, S::succeeded);
  EXPECT_EQ(record.last_write().written, folder / "removals.json");
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_EQ(record.runs(), (std::vector<RecordedRun>{older, {{"a"}, {S::succeeded, S::pending, S::pending, S::pending}}}));
}

// Of the data folder's record and the fallback, the newer counts, whichever
// it is: a fallback left behind by a program that was killed never hides a
// data folder's record written after it, nor the other way round.
TEST_F(RecordTest, OfTwoCopiesTheNewerGenerationCounts) {
  const fs::path fallback = scratch() / "runtime" / "removals.json";
  fs::create_directories(fallback.parent_path());
  const RecordedRun older{{"a"}, {S::succeeded, S::failed, S::pending, S::pending}};
  const RecordedRun newer{{"b"}, {S::succeeded, S::succeeded, S::failed, S::succeeded}};
  const struct {
    const char* label;
    std::uint64_t data, runtime;
    std::vector<RecordedRun> counts;
  } cases[] = {
      {"the data folder's newer", 5, 4, {newer}},
      {"the fallback newer", 4, 5, {older}},
      {"a tie", 5, 5, {newer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(record_text({newer}, c.data));
    std::ofstream(fallback, std::ios::trunc) << record_text({older}, c.runtime);
    RemovalRecord record(file(), fallback);
    EXPECT_EQ(record.runs(), c.counts);
    // The next write is newer than both.
    ASSERT_TRUE(record.replace(c.counts));
    EXPECT_EQ(read_record(read_file(file()))->generation, std::max(c.data, c.runtime) + 1);
    EXPECT_FALSE(fs::exists(fallback)) << "the data folder took the record again";
  }
}

// A record that cannot be read does nothing: it is kept aside for a person
// to read, never deleted, and where it went is told once.
TEST_F(RecordTest, ARecordThatCannotBeReadIsSetAside) {
  const std::string texts[] = {
      "{\"runs\": [{\"names\": [\"a\"], \"ste",
      R"({"generation": "1", "runs": []})",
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

// Names that are no backup names leave the record when it is read with
// `set_aside` (as a listing that holds the lock reads it): written beside it
// with their reason and steps, told once; the rest of the record stays.
TEST_F(RecordTest, NamesThatAreNoBackupNamesAreSetAsideWithTheirReason) {
  const std::string nul("v23.0.4.20241130\0", 17);
  const std::array<StepState, 4> states{S::succeeded, S::started, S::pending, S::pending};
  write(nlohmann::json{{"generation", 2},
                       {"runs", {{{"names", {"v23.0.1.20240318", "..", nul}},
                                  {"steps", {"succeeded", "started", "pending", "pending"}}}}}}
            .dump());
  RemovalRecord record(file());
  const std::vector<RecordedRun> kept{{{"v23.0.1.20240318"}, states}};
  EXPECT_EQ(record.runs(), kept);
  EXPECT_EQ(record.take_set_aside(), std::vector<std::string>{}) << "set aside unasked";
  EXPECT_EQ(record.runs(true), kept);
  EXPECT_EQ(on_disk(), kept);
  EXPECT_EQ(read_record(read_file(file()))->generation, 3u);
  EXPECT_EQ(read_file(scratch() / "removals.json.set-aside-1"),
            set_aside_text({{"..", "not a backup name", states}, {nul, "not a backup name", states}}));
  EXPECT_EQ(record.take_set_aside(), (std::vector<std::string>{"..", nul}));
  EXPECT_EQ(record.take_set_aside(), std::vector<std::string>{}) << "told twice";
}

// A dismissed record keeps what it is given under a name of its own, and
// the record is emptied.
TEST_F(RecordTest, ADismissalWritesWhatWasOfferedAsideAndEmptiesTheRecord) {
  write(record_text({{{"a", "b"}, {S::succeeded, S::failed, S::failed, S::failed}}}));
  std::ofstream(scratch() / "removals.json.dismissed-1") << "an older one";
  RemovalRecord record(file());
  const std::vector<RecordedRun> offered{{{"a"}, {S::succeeded, S::pending, S::pending, S::pending}}};
  int error = -1;
  EXPECT_EQ(record.set_aside("dismissed", offered, error),
            std::vector<fs::path>{scratch() / "removals.json.dismissed-2"});
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read_record(read_file(scratch() / "removals.json.dismissed-2"))->runs, offered);
  EXPECT_FALSE(fs::exists(file()));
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
