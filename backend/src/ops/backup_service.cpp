#include "ops/backup_service.hpp"

#include <memory>
#include <set>

#include <gio/gio.h>

#include "shell/gobject_ptr.hpp"

namespace ravlin {

namespace {

using shell::adopt_gobject;
using shell::GObjectPtr;
using shell::GUniquePtr;

constexpr char kBusName[] = "org.deepin.AtomicUpgrade1";
constexpr char kObjectPath[] = "/org/deepin/AtomicUpgrade1";
constexpr char kInterface[] = "org.deepin.AtomicUpgrade1";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// How long a step cancelled at its bound may take to see it; a step still
// running after that is left behind.
constexpr std::chrono::milliseconds kCancelGrace{500};

// The result of one asynchronous step. GIO's callback owns a share of it: a
// step that is left behind may still finish after its waiter is gone.
struct StepResult {
  GObjectPtr<GAsyncResult> result;
};

void on_step_done(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<StepResult>> step(static_cast<std::shared_ptr<StepResult>*>(data));
  (*step)->result = GObjectPtr<GAsyncResult>::ref(result);
}

// A main context of the query's own, the calling thread's default while it
// lives: GIO calls the query's steps back there, and the query turns it only
// until a step is done or its time is up.
class StepContext {
 public:
  StepContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~StepContext() {
    // What GIO has still to tell, such as a closed connection's signal, holds
    // its objects until it is dispatched.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  StepContext(const StepContext&) = delete;
  StepContext& operator=(const StepContext&) = delete;

  // Starts a step by calling `start(cancellable, callback, data)` and waits
  // for its result: none when it is not done within kServiceStepBound.
  template <class Start>
  GObjectPtr<GAsyncResult> run(Start start) {
    auto step = std::make_shared<StepResult>();
    const auto cancellable = adopt_gobject(g_cancellable_new());
    start(cancellable.get(), on_step_done, new std::shared_ptr<StepResult>(step));
    if (!wait(*step, kServiceStepBound)) {
      // GIO finishes a cancelled call at once, through this context.
      g_cancellable_cancel(cancellable.get());
      wait(*step, kCancelGrace);
    }
    return std::move(step->result);
  }

 private:
  bool wait(const StepResult& step, std::chrono::milliseconds bound) {
    bool expired = false;
    g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context_.get());
    while (!step.result && !expired) g_main_context_iteration(context_.get(), TRUE);
    g_source_destroy(timer);
    return static_cast<bool>(step.result);
  }

  GUniquePtr<GMainContext> context_;
};

using Reply = GUniquePtr<GVariant>;

GObjectPtr<GDBusConnection> connect_to_system_bus(StepContext& steps) {
  GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!address) return {};
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  const auto result = steps.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    g_dbus_connection_new_for_address(address.get(), flags, nullptr, cancellable, done, data);
  });
  if (!result) return {};
  auto connection = adopt_gobject(g_dbus_connection_new_for_address_finish(result.get(), nullptr));
  if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// The service's reply to `method` of `interface`, when it came in time and
// is of `reply_type`. Takes `parameters` when floating.
Reply call(StepContext& steps, GDBusConnection* connection, const char* interface, const char* method,
           GVariant* parameters, const char* reply_type) {
  const auto result = steps.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    g_dbus_connection_call(connection, kBusName, kObjectPath, interface, method, parameters,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kServiceStepBound.count()), cancellable, done, data);
  });
  if (!result) return nullptr;
  return Reply(g_dbus_connection_call_finish(connection, result.get(), nullptr));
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

// The steps that follow the connection; see query_backup_service.
std::optional<ServiceState> ask(StepContext& steps, GDBusConnection* connection,
                                const std::vector<std::string>& describe) {
  const Reply listed = call(steps, connection, kInterface, "ListVersion", nullptr, "(as)");
  if (!listed) return std::nullopt;
  ServiceState state;
  state.versions = strings_of(listed.get());

  const Reply properties = call(steps, connection, kPropertiesInterface, "GetAll",
                                g_variant_new("(s)", kInterface), "(a{sv})");
  if (!properties) return state;
  read_properties(properties.get(), state);

  const std::vector<std::string> names = names_to_describe(state.versions, describe);
  if (names.empty()) return state;
  GVariantBuilder asked;
  g_variant_builder_init(&asked, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& name : names) g_variant_builder_add(&asked, "s", name.c_str());
  const Reply described =
      call(steps, connection, kInterface, "QuerySubject", g_variant_new("(as)", &asked), "(as)");
  if (!described) return state;
  // Without one text for each name asked, no text can be paired with its name.
  const std::vector<std::string> texts = strings_of(described.get());
  if (texts.size() != names.size()) return state;
  for (std::size_t i = 0; i < names.size(); ++i) state.descriptions.emplace(names[i], texts[i]);
  return state;
}

}  // namespace

std::optional<ServiceState> query_backup_service(const std::vector<std::string>& describe) {
  StepContext steps;
  const GObjectPtr<GDBusConnection> connection = connect_to_system_bus(steps);
  if (!connection) return std::nullopt;
  std::optional<ServiceState> state = ask(steps, connection.get(), describe);
  const auto closed = steps.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    g_dbus_connection_close(connection.get(), cancellable, done, data);
  });
  if (closed) g_dbus_connection_close_finish(connection.get(), closed.get(), nullptr);
  return state;
}

}  // namespace ravlin
