#pragma once
// What the gate (ravlin-step, run as root through pkexec) tells its caller,
// besides what the step's own program prints and its exit status, which it
// passes through unchanged.

#include <string_view>

namespace ravlin {

// The gate's exit status when it refused the step or could not run it; it
// then ran nothing and wrote one line, starting with kGatePrefix, to its
// standard error. No step's program exits with it in the normal run of
// things (ostree, rm and update-grub end with 0, 1 or a signal).
inline constexpr int kGateRefused = 125;

// The start of each line that the gate itself writes to its standard error.
inline constexpr std::string_view kGatePrefix = "ravlin-step: ";

// The line (without its newline) that the gate writes to its standard error,
// flushed, when another step holds the system's step lock and it waits for
// that one to end before it checks anything.
inline constexpr std::string_view kGateWaitLine = "ravlin-step: waiting for an earlier step to end";

// The measuring step, "ravlin-step measure-snapshots": the gate reads the
// backups' folders under /osroot/snapshot and /boot/snapshot (no link
// followed, no other file system entered, nothing written) and prints one
// line for each of these, fields apart by one space:
//   R o DEVICE   the device of /osroot/snapshot
//   R b DEVICE   the device of /boot/snapshot, when it is a real folder
//   F INDEX NAME a backup's folder under either, named by a backup name:
//                each name once, its index from 0 on, before its entries
//   E INDEX WHERE KIND DEVICE INODE LINKS BLOCKS
//                an entry of that backup's folder, the folder itself
//                included: WHERE is o or b, KIND d for a folder and f for
//                anything else, BLOCKS st_blocks (of 512 bytes)
// Numbers are decimal. It ends with 0, or with kGateRefused and its line
// when a folder could not be read whole.
inline constexpr std::string_view kMeasureStep = "measure-snapshots";

}  // namespace ravlin
