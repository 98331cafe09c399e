#include "ops/tool_run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ravlin {

bool Finished::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the descriptor held now (close is not retried on EINTR: on Linux
  // the descriptor is gone either way) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Both ends close on exec, so a program that another thread starts meanwhile
// never holds them, and the only copies the child keeps are its dup2'd
// standard descriptors.
std::error_code open_pipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
  pipe.read_end.reset(ends[0]);
  pipe.write_end.reset(ends[1]);
  return {};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// Reads both outputs until each reaches end of file. The pipes are drained
// together so that a program filling one while we wait on the other never
// blocks. A read error ends that output as if it were end of file. Should
// poll itself fail (no memory), the outputs are closed unread: the program
// then gets EPIPE or SIGPIPE and ends, and we can still reap it.
void drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 64 * 1024> buffer;
  std::array<pollfd, 2> watched{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
  std::array<Fd*, 2> fds{&out, &err};
  std::array<std::string*, 2> texts{&out_text, &err_text};

  while (out || err) {
    const int ready = ::poll(watched.data(), watched.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      out.reset();
      err.reset();
      return;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      ssize_t got;
      do {
        got = ::read(watched[i].fd, buffer.data(), buffer.size());
      } while (got < 0 && errno == EINTR);
      if (got > 0) {
        texts[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        fds[i]->reset();
        watched[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
}

// A file in memory for an output of a program that outlives us: it holds
// what the program writes whether or not anyone reads it.
std::error_code open_memory_file(Fd& file, const char* name) {
  file.reset(::memfd_create(name, MFD_CLOEXEC));
  return file ? std::error_code{} : last_error();
}

// Everything written to a file in memory, from its start.
std::string read_memory_file(const Fd& file) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
}

// Waits for `pid` to end, telling `watch` of its standard error, written to
// `err`, each time it has grown; every quarter of a second at most.
void watch_until_ended(pid_t pid, const Fd& err, const ErrorWatch& watch) {
  const Fd process{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  off_t told = 0;
  while (true) {
    int ended = 0;
    if (process) {
      pollfd ready{process.get(), POLLIN, 0};
      ended = ::poll(&ready, 1, 250);
    } else {
      // No pidfd (an old kernel): the same pace, by the clock.
      ::usleep(250'000);
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    struct stat written;
    if (::fstat(err.get(), &written) == 0 && written.st_size > told) {
      told = written.st_size;
      watch(read_memory_file(err));
    }
    if (ended != 0) return;
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // ECHILD: someone else reaped it (SIGCHLD ignored process-wide). The
    // status is lost; -1 reads neither as an exit nor as a signal.
    if (errno != EINTR) return -1;
  }
  return status;
}

// The programs being run now, by the thread that waits for each.
struct Running {
  pid_t pid;
  std::thread::id thread;
};
struct RunningPrograms {
  std::mutex mutex;
  std::vector<Running> list;
};
// Never destroyed: a run may end on its own thread while the program exits
// (a df run that the page asked for as the window closed), after the
// destructors of static objects have run.
RunningPrograms& running_programs() {
  static auto* const programs = new RunningPrograms;
  return *programs;
}

// Registers `pid` for as long as it lives, and forgets it before it is
// reaped, so that its number, once free for another process, is never signalled.
class RunningProgram {
 public:
  explicit RunningProgram(pid_t pid) : pid_(pid) {
    RunningPrograms& running = running_programs();
    std::lock_guard lock(running.mutex);
    running.list.push_back({pid, std::this_thread::get_id()});
  }
  ~RunningProgram() {
    RunningPrograms& running = running_programs();
    std::lock_guard lock(running.mutex);
    std::erase_if(running.list, [&](const Running& entry) { return entry.pid == pid_; });
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

 private:
  pid_t pid_;
};

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, RunTie tie,
                 const ErrorWatch& watch) {
  if (holds_nul(program) || std::any_of(args.begin(), args.end(), holds_nul)) {
    return NotStarted{std::make_error_code(std::errc::invalid_argument)};
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Opened in this order (null device, then stdout, then stderr), each source
  // descriptor is higher than every standard descriptor dup2'd before it, so
  // the child's dup2 calls never overwrite a source still to be used, even
  // when the caller runs with 0, 1 or 2 closed.
  Fd null_device{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (!null_device) return NotStarted{last_error()};
  const bool outlives = tie == RunTie::outlives_us;
  Pipe out;
  Pipe err;
  if (outlives) {
    // The child writes to the same files that we read once it has exited.
    if (auto e = open_memory_file(out.write_end, "ravlin-stdout")) return NotStarted{e};
    if (auto e = open_memory_file(err.write_end, "ravlin-stderr")) return NotStarted{e};
  } else {
    if (auto e = open_pipe(out)) return NotStarted{e};
    if (auto e = open_pipe(err)) return NotStarted{e};
  }

  SpawnFileActions actions;
  if (!actions.ok()) return NotStarted{std::make_error_code(std::errc::not_enough_memory)};
  for (auto [from, to] : {std::pair{null_device.get(), STDIN_FILENO},
                          std::pair{out.write_end.get(), STDOUT_FILENO},
                          std::pair{err.write_end.get(), STDERR_FILENO}}) {
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), from, to)) {
      return NotStarted{{e, std::generic_category()}};
    }
  }

  // The child starts with no blocked signals and with SIGPIPE at its default,
  // whatever the calling thread blocks or the process ignores (GLib's
  // networking sets SIGPIPE to SIG_IGN, which exec would otherwise pass on).
  // This changes nothing in this process.
  SpawnAttributes attributes;
  if (!attributes.ok()) return NotStarted{std::make_error_code(std::errc::not_enough_memory)};
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (int e = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals)) {
    return NotStarted{{e, std::generic_category()}};
  }
  if (int e = ::posix_spawnattr_setsigdefault(attributes.get(), &pipe_signal)) {
    return NotStarted{{e, std::generic_category()}};
  }
  // A session of its own is a process group of its own too, with no
  // controlling terminal.
  if (int e = ::posix_spawnattr_setflags(attributes.get(),
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID)) {
    return NotStarted{{e, std::generic_category()}};
  }

  pid_t pid = -1;
  // glibc reports a failed exec (ENOENT, EACCES, ...) as the return value.
  if (int e = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                             environ)) {
    return NotStarted{{e, std::generic_category()}};
  }

  null_device.reset();
  if (outlives) {
    if (watch) watch_until_ended(pid, err.write_end, watch);
    Finished finished;
    finished.wait_status = reap(pid);
    finished.standard_output = read_memory_file(out.write_end);
    finished.standard_error = read_memory_file(err.write_end);
    return finished;
  }

  // Our copies of the child's ends go now, so end of file comes when the
  // program and whatever it left behind have closed theirs.
  out.write_end.reset();
  err.write_end.reset();

  Finished finished;
  try {
    const RunningProgram registered(pid);
    drain(out.read_end, err.read_end, finished.standard_output, finished.standard_error);
  } catch (...) {
    // Out of memory while collecting: close the outputs so the program ends,
    // and reap it before passing the failure on.
    out.read_end.reset();
    err.read_end.reset();
    reap(pid);
    throw;
  }
  finished.wait_status = reap(pid);
  return finished;
}

void end_tool_runs(std::thread::id thread) {
  RunningPrograms& running = running_programs();
  std::lock_guard lock(running.mutex);
  for (const Running& entry : running.list) {
    // The group is the program's own (see run_tool): whatever it started goes with it.
    if (entry.thread == thread) ::kill(-entry.pid, SIGTERM);
  }
}

}  // namespace ravlin
