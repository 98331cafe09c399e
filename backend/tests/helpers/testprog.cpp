// A program for the tool-run tests to start. argv[1] picks what it does:
//
//   echo-args ARG...            writes argv[0], argv[1], ... each followed by a NUL
//   read-stdin                  reads stdin to end of file, prints "COUNT KIND", KIND
//                               being devnull, other or closed
//   exit N                      exits with code N
//   signal KILL|TERM            raises that signal on itself; prints "survived" and
//                               exits 0 should it not end
//   flood-stderr-then-stdout    64 MiB to stderr, then 1 MiB to stdout
//   flood-both                  16 MiB to each, alternating 64 KiB chunks
//   print-bytes HEX [HEX]       writes the bytes the first HEX spells to stdout,
//                               those of the second to stderr
//   leave-child                 prints "parent\n" and exits at once, leaving a child
//                               that holds both outputs, sleeps a second, then prints
//                               "grandchild\n" to each
//   touch FILE                  creates FILE
//   count-shared-fds            prints how many descriptors above 2 are the same
//                               pipe as stdout or stderr
//   signal-state                prints "pipe=default|ignored|handled blocked=N"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flood_pattern.hpp"

namespace {

using namespace ravlin::testing;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      std::_Exit(90);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void write_all(int fd, std::string_view text) { write_all(fd, text.data(), text.size()); }

void write_flood(int fd, std::size_t size, unsigned seed, std::size_t from = 0) {
  std::string chunk(flood_chunk, '\0');
  for (std::size_t done = from; done < from + size; done += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = flood_byte(done + i, seed);
    write_all(fd, chunk);
  }
}

int echo_args(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) write_all(STDOUT_FILENO, argv[i], std::strlen(argv[i]) + 1);
  return 0;
}

int read_stdin() {
  struct stat stdin_stat;
  if (::fstat(STDIN_FILENO, &stdin_stat) != 0) {
    write_all(STDOUT_FILENO, "0 closed");
    return 0;
  }
  struct stat null_stat;
  const bool is_null = ::stat("/dev/null", &null_stat) == 0 && S_ISCHR(stdin_stat.st_mode) &&
                       stdin_stat.st_rdev == null_stat.st_rdev;
  std::size_t count = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    count += static_cast<std::size_t>(got);
  }
  write_all(STDOUT_FILENO, std::to_string(count) + (is_null ? " devnull" : " other"));
  return 0;
}

int raise_signal(std::string_view name) {
  ::raise(name == "KILL" ? SIGKILL : SIGTERM);
  write_all(STDOUT_FILENO, "survived");
  return 0;
}

int flood_stderr_then_stdout() {
  write_flood(STDERR_FILENO, big_flood, stderr_seed);
  write_flood(STDOUT_FILENO, small_flood, stdout_seed);
  return 0;
}

int flood_both() {
  for (std::size_t done = 0; done < interleaved_flood; done += flood_chunk) {
    write_flood(STDOUT_FILENO, flood_chunk, stdout_seed, done);
    write_flood(STDERR_FILENO, flood_chunk, stderr_seed, done);
  }
  return 0;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

int print_bytes(int argc, char** argv) {
  write_all(STDOUT_FILENO, from_hex(argv[2]));
  if (argc > 3) write_all(STDERR_FILENO, from_hex(argv[3]));
  return 0;
}

int leave_child() {
  write_all(STDOUT_FILENO, "parent\n");
  const pid_t child = ::fork();
  if (child < 0) return 91;
  if (child == 0) {
    ::sleep(1);
    write_all(STDOUT_FILENO, "grandchild\n");
    write_all(STDERR_FILENO, "grandchild\n");
    std::_Exit(0);
  }
  return 0;
}

int touch(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 92;
  ::close(fd);
  return 0;
}

int count_shared_fds() {
  struct stat outputs[2];
  for (int i = 0; i < 2; ++i) {
    if (::fstat(STDOUT_FILENO + i, &outputs[i]) != 0 || !S_ISFIFO(outputs[i].st_mode)) return 93;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 94;
  const int listing_fd = ::dirfd(dir);
  int shared = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat fd_stat;
    if (fd < 3 || fd == listing_fd || ::fstat(fd, &fd_stat) != 0) continue;
    for (const struct stat& output : outputs) {
      if (fd_stat.st_dev == output.st_dev && fd_stat.st_ino == output.st_ino) {
        ++shared;
        break;
      }
    }
  }
  ::closedir(dir);
  write_all(STDOUT_FILENO, std::to_string(shared));
  return 0;
}

int signal_state() {
  struct sigaction pipe_action;
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  const char* pipe = pipe_action.sa_handler == SIG_DFL   ? "default"
                     : pipe_action.sa_handler == SIG_IGN ? "ignored"
                                                         : "handled";
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) count += ::sigismember(&blocked, sig) == 1;
  write_all(STDOUT_FILENO, std::string("pipe=") + pipe + " blocked=" + std::to_string(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];
  if (mode == "echo-args") return echo_args(argc, argv);
  if (mode == "read-stdin") return read_stdin();
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "signal" && argc > 2) return raise_signal(argv[2]);
  if (mode == "flood-stderr-then-stdout") return flood_stderr_then_stdout();
  if (mode == "flood-both") return flood_both();
  if (mode == "print-bytes" && argc > 2) return print_bytes(argc, argv);
  if (mode == "leave-child") return leave_child();
  if (mode == "touch" && argc > 2) return touch(argv[2]);
  if (mode == "count-shared-fds") return count_shared_fds();
  if (mode == "signal-state") return signal_state();
  return 64;
}
