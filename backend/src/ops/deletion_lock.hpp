#pragma once
// One deletion at a time on the whole system: every run that deletes (or
// finishes a deletion) of every Ravlin process, whoever's, holds this lock
// from before its first privileged step to its end. Two runs side by side
// would prune and write the boot menu at once, and write over each other's
// record.
//
// The lock is an abstract Unix socket bound to a fixed name: it needs no
// password and no file, any user can take it, and it is free again the
// moment its holder ends, however it ends.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ravlin {

// The name that the program's runs lock.
inline constexpr std::string_view kDeletionLockName = "com.qzr.ravlin/deletion";

class DeletionLock {
 public:
  // Takes the lock `name` at once, or not at all (held() then says so).
  explicit DeletionLock(std::string_view name);
  ~DeletionLock();
  DeletionLock(const DeletionLock&) = delete;
  DeletionLock& operator=(const DeletionLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Not held: 0 when another holds it; otherwise the errno of why it could
  // not be asked for at all.
  int error() const { return error_; }

  // Who holds it, when another does: the process that bound the name, as
  // the socket's peer credentials tell (a lock of ours listens, so that it
  // can be asked), and whether that process runs this very program. None
  // when the holder does not answer: no lock of ours, then.
  struct Holder {
    pid_t pid;
    uid_t uid;
    bool ours;
  };
  const std::optional<Holder>& holder() const { return holder_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::optional<Holder> holder_;
};

// Why a run could not take `lock`, as the page is told: "another deletion
// is running" (this program holds it, in another process), "the deletion
// lock is held by process PID of user NAME" (another program), "the
// deletion lock is held by a program that does not say which" (one that
// does not answer), or "the deletion lock could not be taken (WHY)".
std::string lock_refusal(const DeletionLock& lock);

}  // namespace ravlin
