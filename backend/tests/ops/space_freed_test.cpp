// What deleting a set of backups frees, from small walks whose files are
// laid out as a bare repository's checkouts lay them.

#include "ops/space_freed.hpp"
#include "ops/space_measure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravlin {
namespace {

constexpr std::uint64_t kDisk = 2049;
constexpr std::uint64_t kBoot = 2050;

// A file of `blocks` with `links` links, one entry for each backup in `in`.
std::vector<WalkedEntry> file(std::uint64_t inode, std::uint64_t links, std::uint64_t blocks,
                              const std::vector<std::uint32_t>& in, std::uint64_t device = kDisk) {
  std::vector<WalkedEntry> entries;
  for (std::uint32_t backup : in) entries.push_back({device, inode, links, blocks, backup, false, device == kBoot});
  return entries;
}

TEST(SpaceFreedTest, ASetFreesWhatItsBackupsAloneHold) {
  std::vector<WalkedEntry> walk;
  const auto add = [&](std::vector<WalkedEntry> entries) { walk.insert(walk.end(), entries.begin(), entries.end()); };
  add(file(10, 2, 8, {0}));            // backup 0's own file, and its object
  add(file(11, 3, 16, {0, 1}));        // shared by 0 and 1
  add(file(12, 4, 32, {1, 2}));        // linked from somewhere else too: never freed
  add(file(13, 3, 64, {2, 2}));        // two links in backup 2's folder, and the object
  add(file(14, 1, 128, {1}));          // a file of backup 1 outside the repository
  add({{kDisk, 15, 5, 1, 1, true}});   // a folder of backup 1: its own, whatever its links
  add(file(20, 1, 256, {0}, kBoot));   // backup 0's kernel under /boot/snapshot
  add(file(21, 2, 512, {2}, kBoot));   // backup 2's, linked to /boot's own: kept
  add(file(30, 2, 1024, {7}));         // a backup index the walk does not know: left out
  const SpaceFreed sums(walk, 3);

  const struct {
    std::vector<std::uint32_t> chosen;
    FreedBytes freed;
  } cases[] = {
      {{}, {}},
      {{0}, {{kDisk, 8 * 512}, {kBoot, 256 * 512}}},
      {{1}, {{kDisk, (128 + 1) * 512}}},
      {{2}, {{kDisk, 64 * 512}}},
      {{0, 1}, {{kDisk, (8 + 16 + 128 + 1) * 512}, {kBoot, 256 * 512}}},
      {{1, 2}, {{kDisk, (128 + 1 + 64) * 512}}},
      {{0, 1, 2}, {{kDisk, (8 + 16 + 128 + 1 + 64) * 512}, {kBoot, 256 * 512}}},
      {{2, 0, 2}, {{kDisk, (8 + 64) * 512}, {kBoot, 256 * 512}}},
      {{5}, {}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (std::uint32_t backup : c.chosen) name += std::to_string(backup) + " ";
    SCOPED_TRACE("chosen: " + name);
    EXPECT_EQ(sums.freed(c.chosen), c.freed);
  }
}

// Past 64 backups the sets take more than one word.
TEST(SpaceFreedTest, ManyBackupsEachFreeTheirOwn) {
  std::vector<WalkedEntry> walk;
  for (std::uint32_t backup = 0; backup < 140; ++backup) {
    for (const WalkedEntry& entry : file(backup, 2, backup + 1, {backup})) walk.push_back(entry);
  }
  for (const WalkedEntry& entry : file(1000, 3, 7, {63, 64})) walk.push_back(entry);
  const SpaceFreed sums(walk, 140);
  EXPECT_EQ(sums.freed({139}), (FreedBytes{{kDisk, 140 * 512}}));
  EXPECT_EQ(sums.freed({63}), (FreedBytes{{kDisk, 64 * 512}}));
  EXPECT_EQ(sums.freed({63, 64}), (FreedBytes{{kDisk, (64 + 65 + 7) * 512}}));
}

// The measuring step's lines, read; anything else in them reads as nothing.
TEST(SpaceMeasureTest, ReadsTheStepsLinesAndNothingElse) {
  const std::string good =
      "R o 2049\nR b 2050\nF 0 v23.0.1.1\nE 0 o d 2049 5 3 8\nE 0 o f 2049 6 2 16\nF 1 v23.0.2.2\n"
      "E 1 o f 2049 6 2 16\nE 0 b f 2050 9 1 32\n";
  const std::optional<SpaceMeasure> measure = read_space_measure(good);
  ASSERT_TRUE(measure);
  EXPECT_EQ(measure->names, (std::vector<std::string>{"v23.0.1.1", "v23.0.2.2"}));
  EXPECT_EQ(measure->disk, 2049u);
  EXPECT_EQ(measure->boot, std::optional<std::uint64_t>(2050));
  EXPECT_EQ(measure->sums.freed({0}), (FreedBytes{{2049, 8 * 512}, {2050, 32 * 512}}));
  EXPECT_EQ(measure->sums.freed({0, 1}), (FreedBytes{{2049, (8 + 16) * 512}, {2050, 32 * 512}}));
  EXPECT_TRUE(read_space_measure("R o 7\n")) << "no backup's folder at all";

  const char* const bad[] = {
      "F 0 a\nE 0 o f 1 2 1 8\n",              // no device of /osroot/snapshot
      "R o 1\nE 0 o f 1 2 1 8\n",              // an entry of no folder
      "R o 1\nF 1 a\n",                        // indexes out of turn
      "R o 1\nF 0 \n",                         // a folder without a name
      "R o 1\nF 0 a\nE 0 x f 1 2 1 8\n",      // neither o nor b
      "R o 1\nF 0 a\nE 0 o l 1 2 1 8\n",      // neither d nor f
      "R o 1\nF 0 a\nE 0 o f 1 2 1\n",        // a number short
      "R o 1\nF 0 a\nE 0 o f 1 2 1 8 9\n",    // a number more
      "R o 1\nF 0 a\nE 0 o f 1 -2 1 8\n",     // not a number
      "R o 1\nF 0 a\nE 0 o f 1 2 1 8",         // the last line unended
      "R o 1\nX\n",                            // a line of no kind
      "R q 1\n",                                // a root of no kind
  };
  for (const char* text : bad) EXPECT_FALSE(read_space_measure(text)) << text;
}

}  // namespace
}  // namespace ravlin
