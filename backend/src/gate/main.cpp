// ravlin-step: the only program of Ravlin's that runs as root. The program
// runs it through pkexec with one of the five steps of a listing or a
// deletion as its arguments (step.cpp); it trusts nothing else of its caller,
// checks the step's names as root against the system as it is, takes the
// system's step lock, and runs the step's program by its absolute path in a
// fixed environment, passing its output and its exit status through. Its
// sixth step, which measures the backups' folders, it does itself, reading
// only (measure.cpp).
//
// Its own refusals and failures end with status kGateRefused and one line,
// "ravlin-step: REASON", on standard error, having run nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gate/gate_protocol.hpp"
#include "gate/measure.hpp"
#include "gate/step.hpp"
#include "gate/write_all.hpp"

namespace {

using ravlin::gate::Refusal;
using ravlin::gate::Step;
using ravlin::gate::StepKind;
using ravlin::gate::write_all;

constexpr const char* kStepLockFolder = "/run/ravlin";
constexpr const char* kStepLock = "/run/ravlin/step.lock";
constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

[[noreturn]] void refuse(const std::string& reason) {
  write_all(STDERR_FILENO, std::string(ravlin::kGatePrefix) + reason + "\n");
  ::_exit(ravlin::kGateRefused);
}

// English whatever the caller's locale: the gate never calls setlocale.
std::string error_text(int error) { return std::strerror(error); }

// Signals as a fresh process has them: a caller may leave some ignored or
// blocked, and exec keeps both.
void reset_signals() {
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// With 0, 1 or 2 closed, a file opened later would take its place, and
// whatever went to standard error would land in it.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) ::_exit(ravlin::kGateRefused);
  }
}

// Every descriptor from `lowest` on but `kept`.
void close_descriptors_from(int lowest, int kept = -1) {
  const auto close_between = [](int first, int last) {
    return first > last || ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0;
  };
  if (kept < lowest ? close_between(lowest, INT_MAX) : close_between(lowest, kept - 1) && close_between(kept + 1, INT_MAX)) {
    return;
  }
  struct rlimit open_files {};
  const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(open_files.rlim_cur, 1 << 20)
                           : 65536;
  for (int fd = lowest; fd < static_cast<int>(limit); ++fd) {
    if (fd != kept) ::close(fd);
  }
}

// A locale name that says nothing but a locale: grub-mkconfig words the boot
// menu in the caller's language.
bool plain_locale_value(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("_.@:-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

struct Environment {
  std::vector<std::string> tool;        // ostree, rm
  std::vector<std::string> boot_menu;   // update-grub
};

// Read once, before the caller's environment is cleared.
Environment environment_from_caller() {
  Environment environment{{kPath, "LC_ALL=C.UTF-8"}, {kPath}};
  for (const char* name : {"LANG", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && plain_locale_value(value)) environment.boot_menu.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The system's step lock, held until the gate ends: only root can take it,
// and the step's program never holds it itself (close-on-exec), so a step
// that outlives its caller keeps the system locked until the gate has
// waited for it.
int take_step_lock() {
  if (::mkdir(kStepLockFolder, 0700) != 0 && errno != EEXIST) {
    refuse("the step lock could not be taken (" + error_text(errno) + ")");
  }
  struct stat folder {};
  if (::lstat(kStepLockFolder, &folder) != 0) refuse("the step lock could not be taken (" + error_text(errno) + ")");
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(std::string(kStepLockFolder) + ": not a folder of root's alone");
  }
  const int fd = ::open(kStepLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) refuse("the step lock could not be taken (" + error_text(errno) + ")");
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) refuse("the step lock could not be taken (" + error_text(errno) + ")");
  write_all(STDERR_FILENO, std::string(ravlin::kGateWaitLine) + "\n");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) refuse("the step lock could not be taken (" + error_text(errno) + ")");
  }
  return fd;
}

// The repository's refs as ostree lists them, run as a step's program is,
// its error output dropped (the gate's own line says it failed).
std::string listed_refs_text(std::vector<std::string>& environment) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) refuse("the refs could not be listed");
  std::vector<std::string> args{"ostree", "refs", "--repo", std::string(ravlin::gate::kRepo)};
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(environment);
  const pid_t child = ::fork();
  if (child < 0) refuse("the refs could not be listed");
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(null, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    close_descriptors_from(3);
    ::execve("/usr/bin/ostree", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) refuse("the refs could not be listed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) refuse("the refs could not be listed");
  return text;
}

void check_real_folder(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) refuse(path + ": not a real folder");
}

// The folders of `step` that exist, all of them checked: each is a real
// folder, and no ref of that name, or below it, exists. A folder that is not
// there is left out: rm -rf would do nothing with it, and one made there
// after this look would never have been checked.
std::vector<std::string> folders_to_remove(const Step& step, std::vector<std::string>& environment) {
  check_real_folder(std::string(ravlin::gate::kOsroot));
  check_real_folder(std::string(ravlin::gate::kSnapshotRoot));
  const std::string listing = listed_refs_text(environment);
  const auto refs = ravlin::gate::listed_refs(listing);
  std::vector<std::string> folders;
  for (const std::string& name : step.names) {
    if (auto refusal = ravlin::gate::folder_removal_refusal(name, refs)) refuse(refusal->reason);
    const std::string folder = ravlin::gate::snapshot_folder(name);
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) != 0) {
      if (errno == ENOENT) continue;
      refuse(folder + ": could not be looked at (" + error_text(errno) + ")");
    }
    if (!S_ISDIR(entry.st_mode)) refuse(folder + ": not a folder");
    folders.push_back(folder);
  }
  return folders;
}

void check_ref_deletion(const Step& step, std::vector<std::string>& environment) {
  const std::string listing = listed_refs_text(environment);
  const auto refs = ravlin::gate::listed_refs(listing);
  for (const std::string& name : step.names) {
    if (auto refusal = ravlin::gate::ref_deletion_refusal(name, refs)) refuse(refusal->reason);
  }
}

volatile sig_atomic_t step_child = 0;

// What would end the gate while its step runs goes to the step instead: the
// gate must outlive it, holding the lock, and then end as it ended.
void pass_to_step(int number) {
  if (step_child > 0) ::kill(step_child, number);
}

constexpr int kPassedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int number = WTERMSIG(status);
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(number, SIG_DFL);
  sigset_t just_that;
  sigemptyset(&just_that);
  sigaddset(&just_that, number);
  ::sigprocmask(SIG_UNBLOCK, &just_that, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

[[noreturn]] void run_step(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> environment) {
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(environment);
  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) refuse(program + " could not be run (" + error_text(errno) + ")");

  sigset_t passed, before;
  sigemptyset(&passed);
  for (const int number : kPassedSignals) sigaddset(&passed, number);
  ::sigprocmask(SIG_BLOCK, &passed, &before);
  const pid_t child = ::fork();
  if (child < 0) refuse(program + " could not be run (" + error_text(errno) + ")");
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    const int report = exec_error[1];
    ::close(exec_error[0]);
    close_descriptors_from(3, report);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    write_all(report, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
    ::_exit(127);
  }
  step_child = child;
  struct sigaction pass {};
  pass.sa_handler = pass_to_step;
  sigemptyset(&pass.sa_mask);
  for (const int number : kPassedSignals) ::sigaction(number, &pass, nullptr);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  ::close(exec_error[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(exec_error[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_error[0]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) refuse(program + " could not be waited for (" + error_text(errno) + ")");
  }
  if (got == static_cast<ssize_t>(sizeof error)) refuse(program + " could not be run (" + error_text(error) + ")");
  end_as(status);
}

}  // namespace

int main(int argc, char** argv) {
  reset_signals();
  open_standard_descriptors();
  if (::geteuid() != 0) refuse("not run as root");
  ::umask(022);
  if (::chdir("/") != 0) refuse("/ could not be entered (" + error_text(errno) + ")");
  Environment environment = environment_from_caller();
  ::clearenv();

  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  auto read = ravlin::gate::read_step(args);
  if (const auto* refusal = std::get_if<Refusal>(&read)) refuse(refusal->reason);
  Step& step = std::get<Step>(read);

  // The measuring step only reads, as the listing does: it takes no lock and
  // runs no program.
  if (step.kind == StepKind::measure) {
    if (auto failure = ravlin::gate::measure_snapshots(STDOUT_FILENO)) refuse(*failure);
    return 0;
  }
  if (step.kind != StepKind::list_refs) take_step_lock();
  switch (step.kind) {
    case StepKind::delete_refs:
      check_ref_deletion(step, environment.tool);
      break;
    case StepKind::remove_folders: {
      const std::vector<std::string> folders = folders_to_remove(step, environment.tool);
      if (folders.empty()) return 0;
      step.args = {step.args[0], step.args[1]};
      step.args.insert(step.args.end(), folders.begin(), folders.end());
      break;
    }
    case StepKind::list_refs:
    case StepKind::prune:
    case StepKind::update_grub:
    case StepKind::measure:
      break;
  }
  run_step(step.program, std::move(step.args),
           step.kind == StepKind::update_grub ? environment.boot_menu : environment.tool);
}
