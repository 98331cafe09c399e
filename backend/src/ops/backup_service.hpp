#pragma once
// The system's backup service, deepin-upgrade-manager, as a client sees it on
// the system bus: org.deepin.AtomicUpgrade1. It is the one source of facts
// about the backups that needs no root; whatever it answers is untrusted.
//
// The service is started by the bus when it is called, quits about 30 s after
// it starts (a call that arrives just then gets NoReply), and drops its whole
// reply to QuerySubject when one of the descriptions asked for is not valid
// text, so that the call is never answered.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ravlin {

// How long connecting to the system bus, and each call of the service, may
// take before the query gives up on it.
inline constexpr std::chrono::milliseconds kServiceStepBound{5000};

// How far a query of the service got.
enum class ServiceReach {
  // The service is not there, and only then:
  // - there is no system bus address at all;
  // - connecting to the bus fails because its socket does not exist (ENOENT,
  //   G_IO_ERROR_NOT_FOUND) or nobody listens at it (ECONNREFUSED,
  //   G_IO_ERROR_CONNECTION_REFUSED, as for a socket that its bus left
  //   behind);
  // - a call of the service fails with org.freedesktop.DBus.Error.
  //   ServiceUnknown, NameHasNoOwner or Spawn.* (it is not there and cannot
  //   be started), or AccessDenied, UnknownMethod, UnknownObject or
  //   UnknownInterface (it says at once that it cannot be asked).
  absent,
  // Something is there, but ListVersion was not answered: any other failure
  // to connect (a bus that closes the connection, rejects the
  // authentication, has its queue of connections full, or an address that
  // cannot be read), a Hello that fails in any way, a bus or service that
  // does not answer in time, or a call that fails with any other error
  // (LimitsExceeded, the service's own errors, NoReply or a closed
  // connection on the second try too).
  unanswered,
  // ListVersion was answered.
  answered,
};

// What the service answered.
struct ServiceState {
  ServiceReach reach = ServiceReach::absent;
  // ListVersion: the backup names, newest first.
  std::vector<std::string> versions;
  // The properties ActiveVersion (the backup the running system corresponds
  // to) and Running (a backup, rollback or deletion under way); unknown when
  // not answered or not of their type.
  std::optional<std::string> active;
  std::optional<bool> running;
  // QuerySubject's raw description of each name that was asked for, is one of
  // `versions`, and was answered in time.
  std::map<std::string, std::string> descriptions;

  // The service answered ListVersion and both properties, of their types,
  // and named an active version: an empty ActiveVersion is no fact about
  // the system.
  bool whole() const { return reach == ServiceReach::answered && active && !active->empty() && running; }

  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// Hears a query's answers as they come, on the querying thread.
struct ServiceListener {
  // Once ListVersion and the properties have been answered (or given up on),
  // before any description is asked for: the state so far.
  std::function<void(const ServiceState&)> facts;
  // Each description, as it arrives.
  std::function<void(const std::string& name, const std::string& text)> description;
};

// Asks the service, on a connection of its own to the system bus (the one
// that DBUS_SYSTEM_BUS_ADDRESS names, as for any GLib program), for its
// backups and its properties, both at once, then for the descriptions of
// those of `describe` that it listed: one name a call, up to 32 calls on
// their way at once (a bus lets a connection wait for 128 replies), the next
// one starting as one ends, so that a description that never comes holds up
// no other beyond its own bound.
//
// Connecting (the bus's Hello included), and each call from its start, are
// bounded by kServiceStepBound. A call that fails with NoReply, or because the
// connection closed, is asked once more on a new connection: the bus starts
// a new service. Nothing of a query outlives it: its connection, its main
// context and what GIO started for it are gone when it returns, whether or
// not the bus answered. Runs on the calling thread; any thread may call it.
// Throws only when memory runs out, or what `listener` throws.
ServiceState query_backup_service(const std::vector<std::string>& describe = {},
                                  const ServiceListener& listener = {});

// A way to ask the service, such as query_backup_service.
using ServiceQuery =
    std::function<ServiceState(const std::vector<std::string>& describe, const ServiceListener& listener)>;

}  // namespace ravlin
