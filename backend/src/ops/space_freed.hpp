#pragma once
// What deleting a set of backups gives back, from a walk of their folders.
//
// A backup folder, /osroot/snapshot/NAME, is an `ostree checkout` of a bare
// repository: its files are hard links to the repository's objects, shared
// with every other backup that holds the same file. Deleting a set S of
// backups (their refs, a prune, their folders, the boot menu) frees:
// - every file or link of the backups' folders whose links all lie in S's
//   folders, and its one object in the repository: its link count is the
//   number of its links found in the walk, or that plus one;
// - every folder of S's folders (folders are never shared);
// - on /boot, every file under /boot/snapshot/NAME (NAME in S) whose links
//   all lie there (update-grub links a kernel to /boot's own when it is the
//   same, and builds /boot/snapshot again for the backups that remain).
// Counted in allocated blocks of 512 bytes, as df counts.
//
// Pure: the walk's entries come in, figures go out.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ravlin {

// One entry of the walk: a file, link or folder under a backup's folder.
struct WalkedEntry {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;   // st_nlink
  std::uint64_t blocks = 0;  // st_blocks, of 512 bytes
  std::uint32_t backup = 0;  // which backup's folder it lies in, by index
  bool folder = false;
  // Under /boot/snapshot, where no repository object holds a link.
  bool boot = false;
};

// Bytes freed, by device.
using FreedBytes = std::map<std::uint64_t, std::uint64_t>;

// The walk's entries grouped by the set of backups that together hold every
// link of them: what deleting any set of backups frees is the sum of the
// groups whose backups it all deletes.
class SpaceFreed {
 public:
  // From the entries of a walk of `backups` backups' folders, one an entry
  // the walk met (a file with two links in one folder is two entries); one
  // whose backup index is not below `backups` leaves its file out.
  SpaceFreed(std::vector<WalkedEntry> entries, std::size_t backups);

  // What deleting the backups whose indexes `chosen` holds frees, by device.
  FreedBytes freed(const std::vector<std::uint32_t>& chosen) const;

  std::size_t backups() const { return backups_; }
  std::size_t groups() const { return groups_.size(); }

  // Each group in turn, as `each(backups, device, bytes)`: the indexes of
  // the backups that together hold every link of its entries, in order.
  template <class Each>
  void for_each_group(Each each) const {
    for (const Group& group : groups_) {
      std::vector<std::uint32_t> indexes;
      for (std::uint32_t backup = 0; backup < backups_; ++backup) {
        if ((group.backups[backup / 64] >> (backup % 64)) & 1) indexes.push_back(backup);
      }
      each(indexes, group.device, group.blocks * 512);
    }
  }

 private:
  // The backups of a group as a bit set, 64 a word.
  using Set = std::vector<std::uint64_t>;
  struct Group {
    Set backups;
    std::uint64_t device;
    std::uint64_t blocks;
  };
  std::size_t backups_;
  std::vector<Group> groups_;
};

}  // namespace ravlin
