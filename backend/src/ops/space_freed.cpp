#include "space_freed.hpp"

#include <algorithm>
#include <tuple>

namespace ravlin {

namespace {

constexpr std::uint64_t kBlockBytes = 512;

bool same_file(const WalkedEntry& a, const WalkedEntry& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

SpaceFreed::SpaceFreed(std::vector<WalkedEntry> entries, std::size_t backups) : backups_(backups) {
  // Every link of a file together, each folder's once.
  std::sort(entries.begin(), entries.end(), [](const WalkedEntry& a, const WalkedEntry& b) {
    return std::tie(a.device, a.inode, a.backup) < std::tie(b.device, b.inode, b.backup);
  });
  const std::size_t words = (backups + 63) / 64;
  std::map<std::pair<Set, std::uint64_t>, std::uint64_t> blocks;
  for (auto first = entries.begin(); first != entries.end();) {
    auto last = std::find_if_not(first, entries.end(), [&](const WalkedEntry& e) { return same_file(e, *first); });
    Set holders(words, 0);
    std::uint64_t found = 0;
    bool valid = true;
    for (auto entry = first; entry != last; ++entry) {
      if (entry->backup >= backups) {
        valid = false;
        break;
      }
      holders[entry->backup / 64] |= std::uint64_t{1} << (entry->backup % 64);
      ++found;
    }
    // A folder is its backup's alone, whatever its link count (its
    // subfolders' ".." links). A file is freed when its links all lie in
    // the walk, but for the repository's object of a checkout's file.
    const bool folder = first->folder;
    const bool all_links = found == first->links || (!first->boot && found + 1 == first->links);
    if (valid && (folder || all_links)) blocks[{std::move(holders), first->device}] += first->blocks;
    first = last;
  }
  groups_.reserve(blocks.size());
  for (auto& [key, count] : blocks) groups_.push_back({key.first, key.second, count});
}

FreedBytes SpaceFreed::freed(const std::vector<std::uint32_t>& chosen) const {
  Set deleted((backups_ + 63) / 64, 0);
  for (std::uint32_t backup : chosen) {
    if (backup < backups_) deleted[backup / 64] |= std::uint64_t{1} << (backup % 64);
  }
  FreedBytes freed;
  for (const Group& group : groups_) {
    bool within = true;
    for (std::size_t word = 0; word < deleted.size() && within; ++word) {
      within = (group.backups[word] & ~deleted[word]) == 0;
    }
    if (within) freed[group.device] += group.blocks * kBlockBytes;
  }
  return freed;
}

}  // namespace ravlin
