// Free space as df tells it: what its output says, and what a deletion gives
// back.

#include <gtest/gtest.h>

#include "kit.hpp"
#include "ops/disk_space.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

// The mount points start 15 characters in, under "Mounted on", and the rows added to this header
// in the accepted cases line up with that.
constexpr char kHeader[] = "Filesystem     Mounted on       Avail   1B-blocks\n";

struct ParseCase {
  // Printed when a case fails, since the test names are just "case" and an index; these
  // descriptions contain spaces, which gtest does not allow in names.
  const char* what;
  std::string output;
  // Empty when the output must be refused as a whole; a partly readable output gives no partial
  // result.
  std::optional<DiskSpace> expected;
};

class ParseDiskSpace : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDiskSpace, ReadsWhatDfPrintsOrNothing) {
  EXPECT_EQ(parse_disk_space(GetParam().output), GetParam().expected) << GetParam().what;
}

// Each file system is given as source, mount point, available bytes and size, in df's column
// order. The first is the one that holds the backups, the second /boot.
const DiskSpace kTwo{{"/dev/vda3", "/", 41200000000, 64000000000},
                     FileSystemSpace{"/dev/vda2", "/boot", 400000000, 1500000000}};
// An empty second part means that /boot adds no space of its own.
const DiskSpace kOne{{"/dev/vda3", "/", 41200000000, 64000000000}, std::nullopt};

// df's own alignment: the source padded to 14 at least, the mount point to its
// column's widest cell, the figures to the right.
const std::string kTwoLines = std::string(kHeader) +
                              "/dev/vda3      /          41200000000 64000000000\n"
                              "/dev/vda2      /boot        400000000  1500000000\n";

// A reading needs a header and exactly two rows, even when both describe one file system. The rows
// count as one when either the source or the mount point is the same, as with "overlay" and
// "/dev/vda3" both at "/". Mount points must be absolute and start in one column, which is how
// names with spaces can be told apart. Figures are plain digits, available must not exceed the
// size, and 9223372036854775809 is refused as it lies above 2^63, which is 8 EiB.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseDiskSpace,
    ::testing::Values(
        ParseCase{"two file systems", kTwoLines, kTwo},
        ParseCase{"one file system listed twice counts once",
                  std::string(kHeader) + "/dev/vda3      /          41200000000 64000000000\n"
                                         "/dev/vda3      /          41200000000 64000000000\n",
                  kOne},
        ParseCase{"/boot bound from a folder of the same file system counts once",
                  std::string(kHeader) + "/dev/vda3      /          41200000000 64000000000\n"
                                         "/dev/vda3      /boot      41200000000 64000000000\n",
                  kOne},
        ParseCase{"the same mount point counts once whatever its source says",
                  std::string(kHeader) + "/dev/vda3      /          41200000000 64000000000\n"
                                         "overlay        /          41200000000 64000000000\n",
                  kOne},
        ParseCase{"a header in another language, no final line end",
                  "文件系统 挂载点       可用    1B-块\n/dev/vda3      /          41200000000 64000000000\n"
                  "/dev/vda2      /boot        400000000  1500000000",
                  kTwo},
        ParseCase{"mount points with spaces",
                  std::string(kHeader) + "/dev/sdb1      /media/my disk  5 10\n"
                                         "/dev/vda2      /boot /b        4 15\n",
                  DiskSpace{{"/dev/sdb1", "/media/my disk", 5, 10}, FileSystemSpace{"/dev/vda2", "/boot /b", 4, 15}}},
        ParseCase{"a source with spaces and slashes, wider than 14",
                  "Filesystem       Mounted on Avail 1B-blocks\n"
                  "//nas/my backups /osroot        5        10\n"
                  "/dev/vda2        /boot          4        15\n",
                  DiskSpace{{"//nas/my backups", "/osroot", 5, 10}, FileSystemSpace{"/dev/vda2", "/boot", 4, 15}}},
        ParseCase{"nothing", "", std::nullopt},
        ParseCase{"one path only (df failed for the other)",
                  std::string(kHeader) + "/dev/vda2      /boot 4 15\n", std::nullopt},
        ParseCase{"a line too many", kTwoLines + "/dev/vda1      /x 1 2\n", std::nullopt},
        ParseCase{"no header",
                  "/dev/vda3      / 1 2\n/dev/vda2      /boot 1 2\n", std::nullopt},
        ParseCase{"no source column", std::string("Mounted on Avail 1B-blocks\n/ 1 2\n/boot 1 2\n"), std::nullopt},
        ParseCase{"mount points that do not start at one place",
                  std::string(kHeader) + "/dev/vda3 / 1 2\n/dev/vda2      /boot 1 2\n", std::nullopt},
        ParseCase{"a mount point that is no absolute path",
                  std::string(kHeader) + "/dev/vda3      root 1 2\n/dev/vda2      boot 1 2\n", std::nullopt},
        ParseCase{"words for numbers",
                  std::string(kHeader) + "/dev/vda3      / lots plenty\n/dev/vda2      /boot 1 2\n", std::nullopt},
        ParseCase{"a unit", std::string(kHeader) + "/dev/vda3      / 41G 64G\n/dev/vda2      /boot 1 2\n",
                  std::nullopt},
        ParseCase{"a sign", std::string(kHeader) + "/dev/vda3      / -1 2\n/dev/vda2      /boot 1 2\n",
                  std::nullopt},
        ParseCase{"more available than the size",
                  std::string(kHeader) + "/dev/vda3      / 3 2\n/dev/vda2      /boot 1 2\n", std::nullopt},
        ParseCase{"beyond 8 EiB",
                  std::string(kHeader) + "/dev/vda3      / 1 9223372036854775809\n/dev/vda2      /boot 1 2\n",
                  std::nullopt},
        ParseCase{"beyond 64 bits",
                  std::string(kHeader) + "/dev/vda3      / 1 99999999999999999999\n/dev/vda2      /boot 1 2\n",
                  std::nullopt},
        ParseCase{"no mount point", std::string(kHeader) + "/dev/vda3      1 2\n/dev/vda2      /boot 1 2\n",
                  std::nullopt},
        ParseCase{"no source", std::string(kHeader) + "               / 1 2\n/dev/vda2      /boot 1 2\n",
                  std::nullopt},
        ParseCase{"one number only", std::string(kHeader) + "/dev/vda3      / 2\n/dev/vda2      /boot 1 2\n",
                  std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

TEST(SpaceFreed, IsTheGrowthOfAllTheFreeSpaceAndNeverBelowZero) {
  // Builds a reading in which only the available bytes vary; without a boot figure, /boot has no
  // entry of its own.
  const auto space = [](std::uint64_t backups, std::optional<std::uint64_t> boot) {
    DiskSpace disk{{"/dev/vda3", "/", backups, 100}, std::nullopt};
    if (boot) disk.boot = FileSystemSpace{"/dev/vda2", "/boot", *boot, 50};
    return disk;
  };
  // The growth of both is added up: (30 - 10) + (9 - 5) = 24.
  EXPECT_EQ(space_freed(space(10, 5), space(30, 9)), 24u);
  EXPECT_EQ(space_freed(space(10, std::nullopt), space(30, std::nullopt)), 20u);
  // The total falls from 39 to 15. The figures are unsigned, so a plain subtraction would wrap to
  // a huge number instead of giving 0.
  EXPECT_EQ(space_freed(space(30, 9), space(10, 5)), 0u) << "something else filled the disk meanwhile";
  // A loss on one file system is set against a gain on the other: 29 - 15 = 14, not the 15 that
  // /boot gained.
  EXPECT_EQ(space_freed(space(10, 5), space(9, 20)), 14u);
  // Readings that do not cover the same file systems cannot be compared, so the result is empty,
  // which is different from 0 bytes freed.
  EXPECT_EQ(space_freed(space(10, 5), space(30, std::nullopt)), std::nullopt) << "/boot was mounted or unmounted";
  EXPECT_EQ(space_freed(space(10, std::nullopt), space(30, 9)), std::nullopt) << "/boot was mounted or unmounted";
  // The source stays the same here, so a changed mount point alone is enough to refuse the
  // comparison.
  DiskSpace moved = space(30, 9);
  moved.backups.target = "/osroot";
  EXPECT_EQ(space_freed(space(10, 5), moved), std::nullopt) << "the backups' file system was mounted elsewhere";
  // The reverse case: the mount point stays and only the source changes.
  DiskSpace replaced = space(30, 9);
  replaced.boot->source = "/dev/vda4";
  EXPECT_EQ(space_freed(space(10, 5), replaced), std::nullopt) << "another file system was mounted at /boot";
}

// What df prints of /boot bound from a folder of the file system of /osroot:
// its free space is counted once, and so is what a deletion frees.
TEST(SpaceFreed, CountsABootBoundFromTheSameFileSystemOnce) {
  // Both rows carry the same figure, because they describe the same file system.
  const auto read = [](std::uint64_t available) {
    const std::string figure = std::to_string(available);
    return parse_disk_space(std::string(kHeader) + "/dev/vda3      /          " + figure + " 64000000000\n" +
                            "/dev/vda3      /boot      " + figure + " 64000000000\n");
  };
  const std::optional<DiskSpace> before = read(41200000000);
  const std::optional<DiskSpace> after = read(41300000000);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->boot, std::nullopt);
  // 41300000000 - 41200000000 = 100000000; counting both rows would give twice that.
  EXPECT_EQ(space_freed(*before, *after), 100000000u);
}

// The kit's df answers for its own folders as a file system would.
class DiskSpaceKitTest : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::SetUp();
    fs::create_directory(scratch() / "kit");
    // The kit is built in a folder made just before, inside the scratch folder, so it cannot be
    // constructed together with the fixture. That is why kit_ is an optional.
    kit_.emplace(scratch() / "kit");
    put_first_on_path(kit_->bin());
  }
  // /boot on a file system of its own (its source "/dev/vda2"), or bound
  // from a folder of that of /osroot (the same source).
  void set_mode(const std::string& mode, const std::string& boot_source = "/dev/vda2") {
    // The old settings are overwritten as a whole. The stream is a temporary that closes at the
    // end of the statement, so the file is complete before df is next run.
    std::ofstream(kit_->dir() / "df.json", std::ios::trunc)
        << R"({"mode": ")" << mode
        << R"(", "file_systems": {"/osroot": {"source": "/dev/vda3", "target": "/", "size": 64000000000},)"
           R"( "/boot": {"source": ")" << boot_source << R"(", "target": "/boot", "size": 1500000000}}})";
  }
  std::optional<Kit> kit_;
};

TEST_F(DiskSpaceKitTest, ADeletionFreesWhatItRemoved) {
  kit_->make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  const std::optional<DiskSpace> before = read_disk_space();
  ASSERT_TRUE(before) << "the kit's df gave no readable answer";
  EXPECT_EQ(before->backups.source, "/dev/vda3");
  EXPECT_EQ(before->backups.target, "/");
  EXPECT_EQ(before->backups.size, 64000000000u);
  ASSERT_TRUE(before->boot) << "/boot is a file system of its own in the kit";
  EXPECT_EQ(before->boot->source, "/dev/vda2");
  EXPECT_EQ(before->boot->target, "/boot");

  // Both readings must surround the removal, and nothing else in the kit may change between them,
  // or the difference would not be the snapshot's.
  fs::remove_all(kit_->snapshot("v23.0.1.20240318"));
  const std::optional<DiskSpace> after = read_disk_space();
  ASSERT_TRUE(after);
  const std::optional<std::uint64_t> freed = space_freed(*before, *after);
  ASSERT_TRUE(freed);
  EXPECT_GT(*freed, 0u) << "the snapshot folder's files took space";
}

// /boot bound from a folder of the file system of /osroot: one file system,
// whose growth is counted once.
TEST_F(DiskSpaceKitTest, ABootBoundFromTheSameFileSystemCountsOnce) {
  // Giving /boot the source of /osroot is all it takes for the two to count as one, although their
  // mount points still differ.
  set_mode("normal", "/dev/vda3");
  kit_->make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  const std::optional<DiskSpace> before = read_disk_space();
  ASSERT_TRUE(before) << "the kit's df gave no readable answer";
  EXPECT_EQ(before->backups.source, "/dev/vda3");
  EXPECT_EQ(before->boot, std::nullopt) << "/boot is a folder of the same file system";

  fs::remove_all(kit_->snapshot("v23.0.1.20240318"));
  const std::optional<DiskSpace> after = read_disk_space();
  ASSERT_TRUE(after);
  // This has to hold before the subtraction below, which would wrap on unsigned figures if the
  // free space had shrunk.
  ASSERT_GT(after->backups.available, before->backups.available) << "the snapshot folder's files took space";
  // An exact match is needed here: a result merely above zero would also accept growth counted
  // twice.
  EXPECT_EQ(space_freed(*before, *after), after->backups.available - before->backups.available);
}

TEST_F(DiskSpaceKitTest, AFailingOrLyingDfGivesNoFigure) {
  // Each mode is written to df.json, and the reading must come back empty, not with a made-up or
  // zero figure.
  for (const char* mode : {"fail", "garbage", "lying"}) {
    set_mode(mode);
    EXPECT_EQ(read_disk_space(), std::nullopt) << mode;
  }
  // This comes after the loop because it takes the kit's df off PATH, and the modes above need it
  // there.
  set_path(scratch().string());
  EXPECT_EQ(read_disk_space(), std::nullopt) << "no df on PATH";
}

}  // namespace
}  // namespace ravlin::testing
