#include "ops/deletion_lock.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace ravlin {

namespace {

// Whether process `pid` runs the same executable file as this one. Another
// user's process cannot be looked at: it is not known to be ours.
bool runs_this_program(pid_t pid) {
  struct stat theirs;
  struct stat mine;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(exe.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &mine) == 0 &&
         theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino;
}

// The process that bound `address` and listens there, by its credentials.
std::optional<DeletionLock::Holder> holder_at(const sockaddr_un& address, socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<DeletionLock::Holder> holder;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
    holder = DeletionLock::Holder{credentials.pid, credentials.uid, runs_this_program(credentials.pid)};
  }
  ::close(fd);
  return holder;
}

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

DeletionLock::DeletionLock(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name: a NUL, then the name, in no file system.
  if (name.empty() || name.size() >= sizeof(address.sun_path) - 1) {
    error_ = ENAMETOOLONG;
    return;
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Close-on-exec: a program that a run starts never holds it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // It listens only to be asked who holds it (holder_at); it accepts none.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error_ = errno == EADDRINUSE ? 0 : errno;
    ::close(fd);
    if (error_ == 0) holder_ = holder_at(address, length);
    return;
  }
  fd_ = fd;
}

std::string lock_refusal(const DeletionLock& lock) {
  if (lock.error() != 0) {
    return "the deletion lock could not be taken (" + std::generic_category().message(lock.error()) + ")";
  }
  const std::optional<DeletionLock::Holder>& holder = lock.holder();
  if (!holder) return "the deletion lock is held by a program that does not say which";
  if (holder->ours) return "another deletion is running";
  return "the deletion lock is held by process " + std::to_string(holder->pid) + " of user " + user_name(holder->uid);
}

DeletionLock::~DeletionLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ravlin
