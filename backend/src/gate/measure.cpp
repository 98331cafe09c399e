/*
 * Walks the backups' folders under both snapshot roots and turns what it meets into the measuring
 * step's lines. measure_snapshots resets the one Walk that the whole file shares, sets its index
 * and root letter before each walk, and nftw then calls visit, which appends to the same buffer.
 * Because of that shared state, two measurements must not run at once. The buffer goes out
 * whenever it is full, and again at the end or when a walk fails.
 */
#include "gate/measure.hpp"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "backup_name.hpp"
#include "gate/step.hpp"
#include "gate/write_all.hpp"

namespace ravlin::gate {

namespace {

constexpr std::string_view kBootSnapshotRoot = "/boot/snapshot";
constexpr std::size_t kFlushAt = 1 << 20;

// What the walk writes to, and what it has met: nftw's callback takes no
// context of its own.
struct Walk {
  int out = -1;
  std::string lines;
  std::string index;  // of the backup whose folder is walked
  char where = 'o';
  int error = 0;
  std::string failed;
};
Walk walk;

void flush(bool always = false) {
  if (!always && walk.lines.size() < kFlushAt) return;
  write_all(walk.out, walk.lines);
  walk.lines.clear();
}

// Fills the digits from the back: 507 stores 7, then 0, then 5, and is appended as "507". The loop
// runs once even for 0, and 24 places hold the 20 digits of the largest 64-bit number.
void append_number(unsigned long long number) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  walk.lines.append(at, static_cast<std::size_t>(end - at));
}

int visit(const char* path, const struct stat* entry, int type, struct FTW*) {
  if (type == FTW_NS || type == FTW_DNR) {
    // The entry's stat data can't be relied on here, so no line is written; returning non-zero
    // makes nftw stop and hand that value back.
    walk.error = errno != 0 ? errno : EACCES;
    walk.failed = path;
    return 1;
  }
  walk.lines += "E ";
  walk.lines += walk.index;
  walk.lines += ' ';
  walk.lines += walk.where;
  walk.lines += S_ISDIR(entry->st_mode) ? " d " : " f ";
  append_number(entry->st_dev);
  walk.lines += ' ';
  append_number(entry->st_ino);
  walk.lines += ' ';
  append_number(entry->st_nlink);
  walk.lines += ' ';
  append_number(static_cast<unsigned long long>(entry->st_blocks));
  walk.lines += '\n';
  flush();
  return 0;
}

// The names under `root` that name backups' folders of its own file system,
// sorted; none when it is not a real folder.
std::vector<std::string> backup_folders(const std::string& root, dev_t device) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(root.c_str());
  if (folder == nullptr) return names;
  while (const dirent* item = ::readdir(folder)) {
    const std::string name = item->d_name;
    if (!is_backup_name(name)) continue;
    struct stat entry {};
    const std::string path = root + "/" + name;
    // lstat keeps a symbolic link from passing as a folder, and the device test leaves out a
    // folder with another file system mounted on it.
    if (::lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && entry.st_dev == device) names.push_back(name);
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<std::string> measure_snapshots(int out) {
  walk = Walk{};
  walk.out = out;
  std::map<std::string, std::size_t> indexes;
  for (const auto& [root, where] : {std::pair{std::string(kSnapshotRoot), 'o'},
                                    std::pair{std::string(kBootSnapshotRoot), 'b'}}) {
    struct stat entry {};
    if (::lstat(root.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) {
      if (where == 'o') return root + ": not a real folder";
      continue;
    }
    walk.lines += std::string("R ") + where + ' ';
    append_number(entry.st_dev);
    walk.lines += '\n';
    for (const std::string& name : backup_folders(root, entry.st_dev)) {
      // The index is the map's size before insertion. With A and B under the first root and B and
      // C under the second, B keeps 1 without a second F line and C gets 2.
      const auto [known, added] = indexes.try_emplace(name, indexes.size());
      walk.index = std::to_string(known->second);
      if (added) walk.lines += "F " + walk.index + " " + name + "\n";
      walk.where = where;
      const std::string path = root + "/" + name;
      errno = 0;
      if (::nftw(path.c_str(), visit, 32, FTW_PHYS | FTW_MOUNT) != 0) {
        // Saved before the flush, whose write could change errno. The callback's own error comes
        // first; errno serves when nftw itself failed.
        const int error = walk.error != 0 ? walk.error : errno;
        flush(true);
        return shown(walk.failed.empty() ? path : walk.failed) + ": could not be read (" + std::strerror(error) + ")";
      }
    }
  }
  flush(true);
  return std::nullopt;
}

}  // namespace ravlin::gate
