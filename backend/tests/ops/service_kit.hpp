#pragma once
// The system's backup service for a kit (see kit.hpp): the stand-in of
// scripts/standins/backup-service on a bus of the kit's own, started by
// scripts/standins/private-bus and given to this process as its system bus
// through DBUS_SYSTEM_BUS_ADDRESS, as GLib reads it; or a system bus that
// nobody listens at. Shared by the ops and GUI tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit.hpp"

extern char** environ;

namespace ravlin::testing {

// DBUS_SYSTEM_BUS_ADDRESS is `address` while this lives, then as it was.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv(kVariable)) saved_ = old;
    ::setenv(kVariable, address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  SystemBusAddress(const SystemBusAddress&) = delete;
  SystemBusAddress& operator=(const SystemBusAddress&) = delete;

 private:
  static constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> saved_;
};

// A system bus whose socket, in `dir`, does not exist: connecting fails at
// once, and the service is absent.
class NoSystemBus {
 public:
  explicit NoSystemBus(const std::filesystem::path& dir) : address_("unix:path=" + (dir / "no-bus").string()) {}

 private:
  SystemBusAddress address_;
};

// What the stand-in service answers besides the repository's refs and
// subjects; see scripts/standins/backup-service. Read afresh for each call,
// but for the lifetime and the delay, which a service reads as it starts.
struct ServiceFacts {
  std::string mode = "normal";  // "normal", "silent", "lying" or "error"
  std::optional<std::string> active{};  // none: left out; "": an empty ActiveVersion
  std::optional<bool> running = false;  // none: left out
  std::vector<std::string> unlisted{};  // refs that ListVersion leaves out
  double lifetime = 30;                 // seconds from its start to its end
  double subject_delay = 0.09;          // seconds that QuerySubject takes for each name
  std::vector<int> quit_on{};           // calls, by their number in the log, at which it quits
};

inline void write_service_facts(const Kit& kit, const ServiceFacts& facts) {
  nlohmann::json text = {{"mode", facts.mode},
                         {"unlisted", facts.unlisted},
                         {"lifetime", facts.lifetime},
                         {"subject_delay", facts.subject_delay},
                         {"quit_on", facts.quit_on}};
  text["active"] = facts.active ? nlohmann::json(*facts.active) : nlohmann::json(nullptr);
  text["running"] = facts.running ? nlohmann::json(*facts.running) : nlohmann::json(nullptr);
  std::ofstream(kit.dir() / "backup-service.json", std::ios::trunc) << text.dump();
}

// The calls the stand-in service got, as they arrived: the method's name,
// then its arguments.
inline std::vector<nlohmann::json> service_calls(const Kit& kit) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(kit.dir() / "backup-service.log");
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// Limits of the kit's bus by their names in dbus-daemon's configuration, in
// place of a system bus's (see private-bus): {{"max_replies_per_connection", 32}}.
using BusLimits = std::map<std::string, int>;

// The kit's bus, which starts the stand-in service when it is called, as this
// process's system bus from the constructor's return, once the bus listens,
// until the destructor has ended it and the services it started. The constructor throws std::runtime_error
// naming what did not happen.
class ServiceBus {
 public:
  static constexpr std::chrono::seconds kStartLimit{30};
  static constexpr std::chrono::seconds kEndLimit{10};

  explicit ServiceBus(const Kit& kit, const BusLimits& limits = {}) {
    int to_script[2], from_script[2];
    if (::pipe2(to_script, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(from_script, O_CLOEXEC) != 0) {
      ::close(to_script[0]);
      ::close(to_script[1]);
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    to_script_ = to_script[1];
    from_script_ = from_script[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_script[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_script[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that whatever is left of it can be ended at once.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string script = (Kit::standins() / "private-bus").string();
    std::vector<std::string> args = {script};
    for (const auto& [name, value] : limits) args.insert(args.end(), {"--limit", name + "=" + std::to_string(value)});
    args.push_back(kit.dir().string());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, script.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(to_script[0]);
    ::close(from_script[1]);
    if (spawned != 0) {
      pid_ = 0;
      stop();
      throw std::system_error(spawned, std::generic_category(), "cannot start " + script);
    }

    try {
      address_ = read_address();
    } catch (...) {
      stop();
      throw;
    }
    variable_.emplace(address_);
  }

  ~ServiceBus() { stop(); }
  ServiceBus(const ServiceBus&) = delete;
  ServiceBus& operator=(const ServiceBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  // The first line the script prints, once the bus listens.
  std::string read_address() {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{from_script_, POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        throw std::runtime_error("the kit's bus did not print its address within " +
                                 std::to_string(kStartLimit.count()) + " s");
      }
      char buffer[256];
      const ssize_t got = ::read(from_script_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw std::runtime_error("private-bus ended before it printed the bus's address; see its messages");
      line.append(buffer, static_cast<std::size_t>(got));
    }
    line.pop_back();
    return line;
  }

  // Ends the script (it ends the bus and the service when its input ends),
  // then whatever is left of its group.
  void stop() {
    variable_.reset();
    for (int* fd : {&to_script_, &from_script_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (pid_ <= 0) return;
    // The script is waited for without being reaped: until it is, its
    // process id, and so its group's, belongs to no one else.
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int to_script_ = -1;    // its standard input: closing it ends the bus
  int from_script_ = -1;  // its standard output: the bus's address
  std::string address_;
  std::optional<SystemBusAddress> variable_;
};

}  // namespace ravlin::testing
