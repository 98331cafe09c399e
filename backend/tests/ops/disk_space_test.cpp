// Free space as df tells it: what its output says, and what a deletion gives
// back.

#include <gtest/gtest.h>

#include "kit.hpp"
#include "ops/disk_space.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

constexpr char kHeader[] = "Mounted on       Avail   1B-blocks\n";

struct ParseCase {
  const char* what;
  std::string output;
  std::optional<DiskSpace> expected;
};

class ParseDiskSpace : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDiskSpace, ReadsWhatDfPrintsOrNothing) {
  EXPECT_EQ(parse_disk_space(GetParam().output), GetParam().expected) << GetParam().what;
}

const DiskSpace kTwo{{"/", 41200000000, 64000000000}, FileSystemSpace{"/boot", 400000000, 1500000000}};
const DiskSpace kOne{{"/", 41200000000, 64000000000}, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseDiskSpace,
    ::testing::Values(
        ParseCase{"two file systems", std::string(kHeader) + "/          41200000000 64000000000\n"
                                                             "/boot        400000000  1500000000\n", kTwo},
        ParseCase{"one file system listed twice counts once",
                  std::string(kHeader) + "/ 41200000000 64000000000\n/ 41200000000 64000000000\n", kOne},
        ParseCase{"a header in another language, no final line end",
                  "挂载点 可用 1B-块\n/ 41200000000 64000000000\n/boot 400000000 1500000000", kTwo},
        ParseCase{"a mount point with spaces",
                  std::string(kHeader) + "/media/my disk  5 10\n/boot 400000000 1500000000\n",
                  DiskSpace{{"/media/my disk", 5, 10}, FileSystemSpace{"/boot", 400000000, 1500000000}}},
        ParseCase{"nothing", "", std::nullopt},
        ParseCase{"one path only (df failed for the other)", std::string(kHeader) + "/boot 4 15\n", std::nullopt},
        ParseCase{"a line too many", std::string(kHeader) + "/ 1 2\n/boot 1 2\n/x 1 2\n", std::nullopt},
        ParseCase{"no header", "/ 1 2\n/boot 1 2\n", std::nullopt},
        ParseCase{"words for numbers", std::string(kHeader) + "/ lots plenty\n/boot 1 2\n", std::nullopt},
        ParseCase{"a unit", std::string(kHeader) + "/ 41G 64G\n/boot 1 2\n", std::nullopt},
        ParseCase{"a sign", std::string(kHeader) + "/ -1 2\n/boot 1 2\n", std::nullopt},
        ParseCase{"more available than the size", std::string(kHeader) + "/ 3 2\n/boot 1 2\n", std::nullopt},
        ParseCase{"beyond 8 EiB", std::string(kHeader) + "/ 1 9223372036854775809\n/boot 1 2\n", std::nullopt},
        ParseCase{"beyond 64 bits", std::string(kHeader) + "/ 1 99999999999999999999\n/boot 1 2\n",
                  std::nullopt},
        ParseCase{"no mount point", std::string(kHeader) + "  1 2\n/boot 1 2\n", std::nullopt},
        ParseCase{"one number only", std::string(kHeader) + "/ 2\n/boot 1 2\n", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

TEST(SpaceFreed, IsTheGrowthOfAllTheFreeSpaceAndNeverBelowZero) {
  const auto space = [](std::uint64_t backups, std::optional<std::uint64_t> boot) {
    DiskSpace disk{{"/", backups, 100}, std::nullopt};
    if (boot) disk.boot = FileSystemSpace{"/boot", *boot, 50};
    return disk;
  };
  EXPECT_EQ(space_freed(space(10, 5), space(30, 9)), 24u);
  EXPECT_EQ(space_freed(space(10, std::nullopt), space(30, std::nullopt)), 20u);
  EXPECT_EQ(space_freed(space(30, 9), space(10, 5)), 0u) << "something else filled the disk meanwhile";
  EXPECT_EQ(space_freed(space(10, 5), space(9, 20)), 14u);
  EXPECT_EQ(space_freed(space(10, 5), space(30, std::nullopt)), std::nullopt) << "/boot was mounted or unmounted";
  DiskSpace moved = space(30, 9);
  moved.backups.target = "/osroot";
  EXPECT_EQ(space_freed(space(10, 5), moved), std::nullopt);
}

// The kit's df answers for its own folders as a file system would.
class DiskSpaceKitTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    fs::create_directory(scratch() / "kit");
    kit_.emplace(scratch() / "kit");
    put_first_on_path(kit_->bin());
  }
  void set_mode(const std::string& mode) {
    std::ofstream(kit_->dir() / "df.json", std::ios::trunc)
        << R"({"mode": ")" << mode
        << R"(", "file_systems": {"/osroot": {"target": "/", "size": 64000000000},)"
           R"( "/boot": {"target": "/boot", "size": 1500000000}}})";
  }
  std::optional<Kit> kit_;
};

TEST_F(DiskSpaceKitTest, ADeletionFreesWhatItRemoved) {
  kit_->make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  const std::optional<DiskSpace> before = read_disk_space();
  ASSERT_TRUE(before) << "the kit's df gave no readable answer";
  EXPECT_EQ(before->backups.target, "/");
  EXPECT_EQ(before->backups.size, 64000000000u);
  ASSERT_TRUE(before->boot) << "/boot is a file system of its own in the kit";
  EXPECT_EQ(before->boot->target, "/boot");

  fs::remove_all(kit_->snapshot("v23.0.1.20240318"));
  const std::optional<DiskSpace> after = read_disk_space();
  ASSERT_TRUE(after);
  const std::optional<std::uint64_t> freed = space_freed(*before, *after);
  ASSERT_TRUE(freed);
  EXPECT_GT(*freed, 0u) << "the snapshot folder's files took space";
}

TEST_F(DiskSpaceKitTest, AFailingOrLyingDfGivesNoFigure) {
  for (const char* mode : {"fail", "garbage", "lying"}) {
    set_mode(mode);
    EXPECT_EQ(read_disk_space(), std::nullopt) << mode;
  }
  set_path(scratch().string());
  EXPECT_EQ(read_disk_space(), std::nullopt) << "no df on PATH";
}

}  // namespace
}  // namespace ravlin::testing
