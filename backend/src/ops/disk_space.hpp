#pragma once
// Free space where the system keeps its backups, as df tells any user: the
// file system of /osroot (the repository and the snapshot folders) and that of
// /boot, where each backup also keeps a kernel and an initrd.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin {

// One file system, as df names it: by what is mounted (its device, for a
// disk) and where.
struct FileSystemSpace {
  std::string source;
  std::string target;
  std::uint64_t available = 0;  // bytes an ordinary user may still fill
  std::uint64_t size = 0;

  friend bool operator==(const FileSystemSpace&, const FileSystemSpace&) = default;
};

struct DiskSpace {
  FileSystemSpace backups;               // where /osroot is
  std::optional<FileSystemSpace> boot;   // where /boot is, when that is another file system

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

// The arguments of the df run that read_disk_space makes.
std::vector<std::string> disk_space_args();

// Reads what `df --block-size=1 --output=source,target,avail,size /osroot
// /boot` printed: a header line in the user's language, then one line for
// each of the two paths, in that order: what is mounted, the mount point, then
// two whole numbers of bytes. The source and the mount point may hold spaces:
// df pads the source column to one width on every line, so the mount point,
// an absolute path, starts at the same place on both, the first place where
// both lines have a "/" after a blank. /boot is the file system of /osroot
// when it has the same source (a folder of it bound at /boot) or the same
// mount point. Anything else (other lines, no such place, numbers that are not
// plain decimal or above 8 EiB, more available than the whole size) is no
// answer, never a guess.
std::optional<DiskSpace> parse_disk_space(std::string_view df_output);

// Runs df as an ordinary tool run, without pkexec: no answer when it cannot
// be started, does not exit with code 0, or prints something unreadable.
std::optional<DiskSpace> read_disk_space();

// How much more is free on the file systems of `after` than on those of
// `before`, all together (each once) and never below zero; none when they are
// not the same file systems: the same sources at the same mount points.
std::optional<std::uint64_t> space_freed(const DiskSpace& before, const DiskSpace& after);

}  // namespace ravlin
