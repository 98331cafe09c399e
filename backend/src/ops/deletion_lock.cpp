#include "ops/deletion_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ravlin {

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
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    error_ = errno == EADDRINUSE ? 0 : errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

DeletionLock::~DeletionLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ravlin
