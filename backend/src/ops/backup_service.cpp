#include "ops/backup_service.hpp"

#include <memory>
#include <set>
#include <string_view>

#include <gio/gio.h>

#include "gobject_ptr.hpp"

namespace ravlin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBusName[] = "org.deepin.AtomicUpgrade1";
constexpr char kObjectPath[] = "/org/deepin/AtomicUpgrade1";
constexpr char kInterface[] = "org.deepin.AtomicUpgrade1";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// How long a step cancelled at its bound may take to see it; a step still
// running after that is left behind.
constexpr std::chrono::milliseconds kCancelGrace{500};

// How many descriptions are asked for at once, at most, each in a call of its
// own. A bus lets a connection wait for 128 replies at once (dbus-daemon's
// built-in max_replies_per_connection, which Debian's system bus keeps) and
// fails every call beyond with LimitsExceeded; this stays well below that. A
// description that never comes holds its place until its own bound only.
constexpr std::size_t kDescriptionsInFlight = 32;

// How a step of the query failed.
enum class Failure {
  none,
  absent,      // see ServiceReach::absent
  again,       // NoReply or a closed connection: worth once more on a new connection
  unanswered,  // not in time, or an error that says nothing of the service's absence
};

// How a call of the service failed. Its errors that say the service is not
// there, cannot be started or cannot be asked are its absence; NoReply and a
// closed connection are the service's end, worth once more; anything else
// (a timeout, LimitsExceeded, the service's own errors) says nothing of its
// absence.
Failure call_failure(const GError* error) {
  if (error == nullptr) return Failure::none;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return Failure::again;
  }
  if (!g_dbus_error_is_remote_error(error)) return Failure::unanswered;
  const GUniquePtr<char> remote(g_dbus_error_get_remote_error(error));
  const std::string_view name = remote ? remote.get() : "";
  constexpr std::string_view bus_error = "org.freedesktop.DBus.Error.";
  if (!name.starts_with(bus_error)) return Failure::unanswered;
  const std::string_view error_name = name.substr(bus_error.size());
  if (error_name == "NoReply") return Failure::again;
  constexpr std::string_view not_there[] = {"ServiceUnknown", "NameHasNoOwner",   "AccessDenied",
                                            "UnknownMethod",  "UnknownObject",    "UnknownInterface"};
  for (const std::string_view absent : not_there) {
    if (error_name == absent) return Failure::absent;
  }
  if (error_name.starts_with("Spawn.")) return Failure::absent;
  return Failure::unanswered;
}

// How opening a connection to the bus failed (the socket's connection and the
// authentication, in one step of GIO's). Only a bus that is not there is
// none: its socket does not exist (ENOENT, G_IO_ERROR_NOT_FOUND) or nobody
// listens at it (ECONNREFUSED, G_IO_ERROR_CONNECTION_REFUSED, as for a socket
// file that its bus left behind). GIO 2.74 says otherwise of a bus that is
// there and does not let the client in: G_IO_ERROR_CONNECTION_CLOSED for one
// that accepts and closes at once, G_IO_ERROR_FAILED for one that rejects the
// authentication or closes during it, G_IO_ERROR_WOULD_BLOCK for one whose
// queue of connections is full, G_IO_ERROR_INVALID_ARGUMENT for an address it
// cannot read (an empty one too), G_IO_ERROR_CANCELLED at the step's bound.
Failure connection_failure(const GError* error) {
  if (error == nullptr) return Failure::none;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
    return Failure::absent;
  }
  return Failure::unanswered;
}

// How the bus's Hello failed: as a call, but no error of the bus's says that
// the service is absent.
Failure hello_failure(const GError* error) {
  const Failure failure = call_failure(error);
  return failure == Failure::absent ? Failure::unanswered : failure;
}

// One asynchronous step of the query: a GIO call and what to do with its
// result. GIO's callback owns a share of it: a step that is left behind may
// still finish after the query is gone, and then only its result is kept.
struct Step {
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<GAsyncResult> result;
  Clock::time_point deadline;
  bool cancelled = false;
  bool handled = false;
  // Called from StepContext::finish_all, never from GIO's callback, with the
  // result, or null when none came in time.
  std::function<void(GAsyncResult*)> handle;
};

void on_step_done(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Step>> step(static_cast<std::shared_ptr<Step>*>(data));
  (*step)->result = GObjectPtr<GAsyncResult>::ref(result);
}

// A main context of the query's own, the calling thread's default while it
// lives: GIO calls the query's steps back there, and the query turns it only
// until its steps are done or their time is up.
class StepContext {
 public:
  StepContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~StepContext() {
    for (const auto& step : steps_) {
      if (!step->handled) g_cancellable_cancel(step->cancellable.get());
    }
    // What GIO has still to tell, such as a cancelled call's end or a closed
    // connection's signal, holds its objects until it is dispatched.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  StepContext(const StepContext&) = delete;
  StepContext& operator=(const StepContext&) = delete;

  // Starts a step by calling `start(cancellable, callback, data)`; `handle`
  // gets its result in finish_all. Each step has kServiceStepBound from now.
  template <class Start>
  void start(Start start, std::function<void(GAsyncResult*)> handle) {
    auto step = std::make_shared<Step>();
    step->cancellable = adopt_gobject(g_cancellable_new());
    step->deadline = Clock::now() + kServiceStepBound;
    step->handle = std::move(handle);
    steps_.push_back(step);
    start(step->cancellable.get(), on_step_done, new std::shared_ptr<Step>(step));
  }

  // Turns the context until every step started is handled, those that the
  // handlers start too: a step not done at its bound is cancelled (GIO then
  // finishes it at once, through this context), and one not done kCancelGrace
  // after that is handled without a result and left behind. Throws what a
  // handler throws.
  void finish_all() {
    for (;;) {
      bool waiting = false;
      Clock::time_point wake = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < steps_.size(); ++i) {
        const std::shared_ptr<Step> step = steps_[i];
        if (step->handled) continue;
        if (!step->result && now >= step->deadline && !step->cancelled) {
          step->cancelled = true;
          g_cancellable_cancel(step->cancellable.get());
        }
        if (step->result || now >= step->deadline + kCancelGrace) {
          step->handled = true;
          step->handle(step->result.get());
          continue;
        }
        waiting = true;
        wake = std::min(wake, step->cancelled ? step->deadline + kCancelGrace : step->deadline);
      }
      // A handler may have started steps, appended to steps_ and so seen by
      // the same round; those handled are no longer looked at.
      std::erase_if(steps_, [](const std::shared_ptr<Step>& step) { return step->handled; });
      if (!waiting) break;
      turn_until(wake);
    }
    steps_.clear();
  }

 private:
  // One turn of the context, which ends by `wake` at the latest.
  void turn_until(Clock::time_point wake) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(std::max<long>(0, left.count())));
    g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_.get());
    g_main_context_iteration(context_.get(), TRUE);
    g_source_destroy(timer);
  }

  GUniquePtr<GMainContext> context_;
  std::vector<std::shared_ptr<Step>> steps_;
};

using Reply = GUniquePtr<GVariant>;
using ReplyHandler = std::function<void(Reply reply, Failure failure)>;

// Starts a call of `method`; `handle` gets its reply when it came in time and
// is of `reply_type`, else how it failed. Takes `parameters` when floating.
void start_call(StepContext& steps, GDBusConnection* connection, const char* destination, const char* path,
                const char* interface, const char* method, GVariant* parameters, const char* reply_type,
                Failure (*classify)(const GError*), ReplyHandler handle) {
  if (parameters) g_variant_ref_sink(parameters);
  const GUniquePtr<GVariant> owned_parameters(parameters);
  auto owned_connection = GObjectPtr<GDBusConnection>::ref(connection);
  steps.start(
      [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        g_dbus_connection_call(connection, destination, path, interface, method, owned_parameters.get(),
                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                               static_cast<int>(kServiceStepBound.count()), cancellable, done, data);
      },
      [connection = std::move(owned_connection), classify, handle = std::move(handle)](GAsyncResult* result) {
        if (!result) return handle(nullptr, Failure::unanswered);
        GError* error = nullptr;
        Reply reply(g_dbus_connection_call_finish(connection.get(), result, &error));
        const Failure failure = reply ? Failure::none : classify(error);
        if (error) g_error_free(error);
        handle(std::move(reply), failure);
      });
}

void start_service_call(StepContext& steps, GDBusConnection* connection, const char* interface,
                        const char* method, GVariant* parameters, const char* reply_type, ReplyHandler handle) {
  start_call(steps, connection, kBusName, kObjectPath, interface, method, parameters, reply_type, call_failure,
             std::move(handle));
}

// A connection to the system bus, its Hello answered; or how that failed.
struct Link {
  GObjectPtr<GDBusConnection> connection;
  Failure failure = Failure::none;
};

// The bus's Hello is sent here, as a bounded call: GIO's own, made when a
// connection is opened as a message bus connection, waits 25 s and cannot be
// cancelled, holding the connection meanwhile.
Link open_link(StepContext& steps) {
  const GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  // No system bus address at all.
  if (!address) return {nullptr, Failure::absent};
  Link link;
  steps.start(
      [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        g_dbus_connection_new_for_address(address.get(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                          cancellable, done, data);
      },
      [&](GAsyncResult* result) {
        if (!result) {
          link.failure = Failure::unanswered;
          return;
        }
        GError* error = nullptr;
        link.connection = adopt_gobject(g_dbus_connection_new_for_address_finish(result, &error));
        if (error) {
          link.failure = connection_failure(error);
          g_error_free(error);
        }
      });
  steps.finish_all();
  if (!link.connection) return link;
  g_dbus_connection_set_exit_on_close(link.connection.get(), FALSE);

  start_call(steps, link.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "Hello", nullptr, "(s)", hello_failure, [&](Reply, Failure failure) { link.failure = failure; });
  steps.finish_all();
  return link;
}

void close_link(StepContext& steps, Link& link) {
  if (!link.connection) return;
  GDBusConnection* connection = link.connection.get();
  steps.start(
      [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        g_dbus_connection_close(connection, cancellable, done, data);
      },
      [&](GAsyncResult* result) {
        if (result) g_dbus_connection_close_finish(connection, result, nullptr);
      });
  steps.finish_all();
  link.connection = nullptr;
}

// The strings of the first child of a reply of type (as).
std::vector<std::string> strings_of(GVariant* reply) {
  std::vector<std::string> strings;
  g_autoptr(GVariant) array = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) strings.emplace_back(text);
  return strings;
}

bool is_dbus_string(const std::string& text) {
  return text.find('\0') == std::string::npos && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The names of `versions` to ask descriptions for: those in `describe`,
// each once, in the service's order.
std::vector<std::string> names_to_describe(const std::vector<std::string>& versions,
                                           const std::vector<std::string>& describe) {
  const std::set<std::string> wanted(describe.begin(), describe.end());
  std::set<std::string> taken;
  std::vector<std::string> names;
  for (const std::string& version : versions) {
    if (wanted.contains(version) && is_dbus_string(version) && taken.insert(version).second) {
      names.push_back(version);
    }
  }
  return names;
}

void read_properties(GVariant* reply, ServiceState& state) {
  g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
  // A value of another type is looked up as no value.
  if (g_autoptr(GVariant) active = g_variant_lookup_value(properties, "ActiveVersion", G_VARIANT_TYPE_STRING)) {
    state.active = g_variant_get_string(active, nullptr);
  }
  if (g_autoptr(GVariant) running = g_variant_lookup_value(properties, "Running", G_VARIANT_TYPE_BOOLEAN)) {
    state.running = g_variant_get_boolean(running);
  }
}

// ListVersion and the properties, asked at once. Their failure: ListVersion's,
// or `again` when only the properties' call may be worth once more.
Failure ask_facts(StepContext& steps, GDBusConnection* connection, ServiceState& state, bool last_try) {
  Reply listed, properties;
  Failure list_failure = Failure::none, properties_failure = Failure::none;
  start_service_call(steps, connection, kInterface, "ListVersion", nullptr, "(as)", [&](Reply reply, Failure failure) {
    listed = std::move(reply);
    list_failure = failure;
  });
  start_service_call(steps, connection, kPropertiesInterface, "GetAll", g_variant_new("(s)", kInterface), "(a{sv})",
                     [&](Reply reply, Failure failure) {
                       properties = std::move(reply);
                       properties_failure = failure;
                     });
  steps.finish_all();
  if (!listed) return list_failure;
  if (!properties && properties_failure == Failure::again && !last_try) return Failure::again;
  state.reach = ServiceReach::answered;
  state.versions = strings_of(listed.get());
  state.active.reset();
  state.running.reset();
  if (properties) read_properties(properties.get(), state);
  return Failure::none;
}

// Asks for the description of each of `names`, one name a call, with at most
// kDescriptionsInFlight calls on their way: the next starts as soon as one
// ends, with its bound from then on. Answers the names whose calls are worth
// once more on a new connection.
std::vector<std::string> ask_descriptions(StepContext& steps, GDBusConnection* connection,
                                          const std::vector<std::string>& names, ServiceState& state,
                                          const ServiceListener& listener) {
  std::vector<std::string> again;
  std::size_t next = 0;
  std::function<void()> ask_next = [&] {
    if (next == names.size()) return;
    const std::string& name = names[next++];
    const char* asked[] = {name.c_str(), nullptr};
    start_service_call(steps, connection, kInterface, "QuerySubject",
                       g_variant_new("(^as)", const_cast<char**>(asked)), "(as)",
                       [&, name](Reply reply, Failure failure) {
                         ask_next();
                         if (!reply) {
                           if (failure == Failure::again) again.push_back(name);
                           return;
                         }
                         // Without exactly one text, none can be paired with its name.
                         std::vector<std::string> texts = strings_of(reply.get());
                         if (texts.size() != 1) return;
                         const auto [entry, added] = state.descriptions.emplace(name, std::move(texts.front()));
                         if (added && listener.description) listener.description(name, entry->second);
                       });
  };
  for (std::size_t call = 0; call < kDescriptionsInFlight; ++call) ask_next();
  steps.finish_all();
  return again;
}

}  // namespace

ServiceState query_backup_service(const std::vector<std::string>& describe, const ServiceListener& listener) {
  StepContext steps;
  ServiceState state;
  bool facts_known = false;
  Failure failure = Failure::none;
  std::vector<std::string> to_describe;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool last_try = attempt == 1;
    Link link = open_link(steps);
    failure = link.failure;
    if (failure == Failure::none && !facts_known) {
      failure = ask_facts(steps, link.connection.get(), state, last_try);
      if (failure == Failure::none) {
        facts_known = true;
        to_describe = names_to_describe(state.versions, describe);
        if (listener.facts) listener.facts(state);
      }
    }
    if (failure == Failure::none && !to_describe.empty()) {
      to_describe = ask_descriptions(steps, link.connection.get(), to_describe, state, listener);
      if (!to_describe.empty()) failure = Failure::again;
    }
    close_link(steps, link);
    if (failure != Failure::again) break;
  }
  if (!facts_known) {
    state.reach = failure == Failure::absent ? ServiceReach::absent : ServiceReach::unanswered;
    if (listener.facts) listener.facts(state);
  }
  return state;
}

}  // namespace ravlin
