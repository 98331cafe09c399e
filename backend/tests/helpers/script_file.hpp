#pragma once
// Writes a stand-in program for a test to start.
//
// The file is written through a descriptor that closes on exec. A plain
// std::ofstream descriptor would be inherited by any program that another
// thread (the command thread, or an opener) starts while the file is open,
// and the kernel refuses to run a file that some process holds open for
// writing (ETXTBSY): a later start of the stand-in would then fail.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravlin::testing {

// `path` becomes an executable file (mode 0755) holding `text`; it throws
// std::system_error when it cannot.
inline void write_script(const std::filesystem::path& path, std::string_view text) {
  const auto fail = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) fail("cannot create");
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      ::close(fd);
      fail("cannot write");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // Whatever the umask: the stand-ins' callers need to read and run it.
  if (::fchmod(fd, 0755) != 0) {
    ::close(fd);
    fail("cannot make executable");
  }
  if (::close(fd) != 0) fail("cannot close");
}

}  // namespace ravlin::testing
