#pragma once
// Writes all of a text to a descriptor, as far as it takes it.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ravlin::gate {

inline void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace ravlin::gate
