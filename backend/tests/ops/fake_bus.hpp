#pragma once
// Sockets in place of a system bus that is not what it should be: one that is
// not listened at, one that never answers, one whose queue is full, and a bus
// of the test's own that lets a client in only as far as it is told. Each one
// is bounded: whatever it serves ends with it.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace ravlin::testing {

// A stream socket bound at `path`, its file made; listening with `backlog`
// unless none is given, so that a client is refused (ECONNREFUSED), as at a
// socket that its bus left behind.
class SocketFile {
 public:
  explicit SocketFile(const std::filesystem::path& path, std::optional<int> backlog = std::nullopt) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (backlog && ::listen(fd_, *backlog) != 0)) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind a socket at " + path.string());
    }
  }
  ~SocketFile() { ::close(fd_); }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A socket in `path` that a client connects to (the kernel accepts it into
// the backlog) but nobody ever accepts: the bus never says a word.
class MuteBus {
 public:
  explicit MuteBus(const std::filesystem::path& path) : socket_(path, 64) {}
  int listener() const { return socket_.fd(); }

 private:
  SocketFile socket_;
};

// A socket in `path` whose queue of connections is full: nobody accepts, and
// a client that connects without waiting is turned away (EAGAIN).
class FullBus {
 public:
  explicit FullBus(const std::filesystem::path& path) : socket_(path, 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int tries = 0; tries < 16; ++tries) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (client < 0) break;
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(client);
        if (error == EAGAIN) return;
        break;
      }
      queued_.push_back(client);
    }
    for (const int client : queued_) ::close(client);
    throw std::runtime_error("cannot fill the queue of " + path.string());
  }
  ~FullBus() {
    for (const int client : queued_) ::close(client);
  }
  FullBus(const FullBus&) = delete;
  FullBus& operator=(const FullBus&) = delete;

 private:
  SocketFile socket_;
  std::vector<int> queued_;
};

// How far a ScriptedBus lets each client get.
enum class Conduct {
  close_at_once,           // accepts it and closes the connection
  reject_authentication,   // answers every AUTH with REJECTED
  close_at_authentication, // closes the connection at its AUTH EXTERNAL
  silent_after_hello,      // completes the authentication, then never answers
  fail_hello,              // completes the authentication, answers Hello with an error
};

// A bus in `path` that accepts every client and goes with it as far as its
// conduct says, on a thread of its own until it is destroyed.
class ScriptedBus {
 public:
  ScriptedBus(const std::filesystem::path& path, Conduct conduct, std::string hello_error = {})
      : bus_(path), conduct_(conduct), hello_error_(std::move(hello_error)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBus() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    for (const int client : kept_) ::close(client);
  }
  ScriptedBus(const ScriptedBus&) = delete;
  ScriptedBus& operator=(const ScriptedBus&) = delete;

 private:
  struct Client {
    int fd;
    std::string pending{};
    bool begun = false;  // after BEGIN: D-Bus messages
  };

  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> polled = {{stop_[0], POLLIN, 0}, {bus_.listener(), POLLIN, 0}};
      for (const Client& client : clients) polled.push_back({client.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) break;
      for (std::size_t i = 2; i < polled.size(); ++i) {
        Client& client = clients[i - 2];
        if (polled[i].revents == 0 || client.fd < 0) continue;
        char buffer[512];
        const ssize_t got = ::read(client.fd, buffer, sizeof buffer);
        if (got <= 0) {
          drop(client);
          continue;
        }
        client.pending.append(buffer, static_cast<std::size_t>(got));
        if (!client.begun) authenticate(client);
        if (client.begun && client.fd >= 0) answer_messages(client);
      }
      std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
      if (polled[1].revents & POLLIN) {
        const int fd = ::accept4(bus_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && conduct_ == Conduct::close_at_once) {
          ::close(fd);
        } else if (fd >= 0) {
          clients.push_back({fd});
        }
      }
    }
    // Those it never answered stay open until it is destroyed.
    for (const Client& client : clients) kept_.push_back(client.fd);
  }

  static void drop(Client& client) {
    ::close(client.fd);
    client.fd = -1;
  }

  void send(Client& client, const std::string& text) {
    if (::write(client.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) drop(client);
  }

  // The lines of the authentication, until BEGIN.
  void authenticate(Client& client) {
    for (std::size_t end; client.fd >= 0 && !client.begun && (end = client.pending.find("\r\n")) != std::string::npos;) {
      std::string line = client.pending.substr(0, end);
      client.pending.erase(0, end + 2);
      if (!line.empty() && line.front() == '\0') line.erase(0, 1);
      if (line.starts_with("AUTH EXTERNAL") && conduct_ == Conduct::close_at_authentication) {
        drop(client);
      } else if (line.starts_with("AUTH EXTERNAL") && conduct_ != Conduct::reject_authentication) {
        send(client, "OK 0123456789abcdef0123456789abcdef\r\n");
      } else if (line.starts_with("AUTH")) {
        send(client, "REJECTED EXTERNAL\r\n");
      } else if (line.starts_with("NEGOTIATE_UNIX_FD")) {
        send(client, "AGREE_UNIX_FD\r\n");
      } else if (line.starts_with("BEGIN")) {
        client.begun = true;
      } else {
        send(client, "ERROR\r\n");
      }
    }
  }

  // The messages after BEGIN: each method call is answered with the error
  // hello_error_, when the conduct is to fail the Hello.
  void answer_messages(Client& client) {
    while (client.fd >= 0 && client.pending.size() >= 16) {
      const auto* data = reinterpret_cast<const guchar*>(client.pending.data());
      const gssize needed = g_dbus_message_bytes_needed(const_cast<guchar*>(data), 16, nullptr);
      if (needed < 0) return drop(client);
      if (client.pending.size() < static_cast<std::size_t>(needed)) return;
      GDBusMessage* call = g_dbus_message_new_from_blob(const_cast<guchar*>(data), static_cast<gsize>(needed),
                                                        G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr);
      client.pending.erase(0, static_cast<std::size_t>(needed));
      if (call == nullptr) return drop(client);
      if (conduct_ == Conduct::fail_hello && g_dbus_message_get_message_type(call) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        GDBusMessage* reply = g_dbus_message_new_method_error_literal(call, hello_error_.c_str(), "as the test says");
        g_dbus_message_set_serial(reply, ++serial_);
        gsize size = 0;
        guchar* blob = g_dbus_message_to_blob(reply, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr);
        if (blob != nullptr) send(client, std::string(reinterpret_cast<const char*>(blob), size));
        g_free(blob);
        g_object_unref(reply);
      }
      g_object_unref(call);
    }
  }

  MuteBus bus_;
  Conduct conduct_;
  std::string hello_error_;
  guint32 serial_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<int> kept_;
};

}  // namespace ravlin::testing
