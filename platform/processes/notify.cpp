#include "platform/processes/notify.h"

#include <gio/gio.h>

#include <string>

#include "platform/processes/session_bus.h"

namespace hv::platform {
namespace {

// Where a notification travels: one broadcast signal, the notification's name as its
// first argument so that the bus itself filters by name for each listener.
constexpr const char* kPath = "/ai/halvik/setup/Notification";
constexpr const char* kInterface = "ai.halvik.setup.Notification";
constexpr const char* kMember = "Posted";

GDBusConnection* bus() { return sessionBus(); }

struct Listener {
  std::function<void(const std::optional<std::string>&)> handler;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sbs)"))) return;
  const gchar* name = nullptr;
  gboolean hasObject = FALSE;
  const gchar* object = nullptr;
  g_variant_get(parameters, "(&sb&s)", &name, &hasObject, &object);
  std::optional<std::string> value;
  if (hasObject) value = std::string(object);
  static_cast<Listener*>(data)->handler(value);
}

void dropListener(gpointer data) { delete static_cast<Listener*>(data); }

// ---- org.freedesktop.Application ----------------------------------------------------

constexpr const char* kApplicationXml =
    "<node>"
    "  <interface name='org.freedesktop.Application'>"
    "    <method name='Activate'>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='Open'>"
    "      <arg type='as' name='uris' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='ActivateAction'>"
    "      <arg type='s' name='action_name' direction='in'/>"
    "      <arg type='av' name='parameter' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

struct Reopen {
  std::function<void()> reopened;
};

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  std::string name = method ? method : "";
  if (name == "ActivateAction") {
    // The program has no actions to offer.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.NotSupported", "No actions");
    return;
  }
  // Activate, and Open (the program takes no documents, so being handed some is simply
  // being opened again): answer first, so the launcher is not kept waiting on the window.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto* reopen = static_cast<Reopen*>(data);
  if (reopen->reopened) reopen->reopened();
}

const GDBusInterfaceVTable kVtable = {onMethod, nullptr, nullptr, {nullptr}};

// The object path the launcher calls for a bus name: dots become slashes.
std::string objectPathFor(const std::string& busName) {
  std::string path = "/";
  for (char c : busName) {
    path += c == '.' ? '/' : c == '-' ? '_' : c;
  }
  return path;
}

}  // namespace

bool hasSessionBus() { return bus() != nullptr; }

void post(const std::string& name, const std::optional<std::string>& object) {
  GDBusConnection* c = bus();
  if (!c) return;
  if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) return;
  if (object && !g_utf8_validate(object->c_str(), static_cast<gssize>(object->size()), nullptr))
    return;
  GVariant* parameters = g_variant_new("(sbs)", name.c_str(), object.has_value() ? TRUE : FALSE,
                                       object ? object->c_str() : "");
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(c, nullptr, kPath, kInterface, kMember, parameters, &error)) {
    g_clear_error(&error);
    return;
  }
  // The poster usually ends right after posting: make sure the signal has left.
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

void listen(const std::string& name,
            std::function<void(const std::optional<std::string>& object)> handler) {
  GDBusConnection* c = bus();
  if (!c) return;
  // Callbacks come through the main context of the thread that subscribes: the main one.
  g_dbus_connection_signal_subscribe(c, nullptr, kInterface, kMember, kPath, name.c_str(),
                                     G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
                                     new Listener{std::move(handler)}, dropListener);
}

void serveReopen(const std::string& busName, std::function<void()> reopened) {
  GDBusConnection* c = bus();
  if (!c) return;
  if (!g_dbus_is_name(busName.c_str()) || g_dbus_is_unique_name(busName.c_str())) return;
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kApplicationXml, nullptr);
  if (!info || !info->interfaces || !info->interfaces[0]) return;
  GError* error = nullptr;
  guint id = g_dbus_connection_register_object(
      c, objectPathFor(busName).c_str(), info->interfaces[0], &kVtable,
      new Reopen{std::move(reopened)}, [](gpointer p) { delete static_cast<Reopen*>(p); }, &error);
  if (id == 0) {
    g_clear_error(&error);
    return;
  }
  // The object is there before the name is, so a launcher that sees the name can call.
  // Another owner keeps the name: this process then simply is not the one activated.
  g_bus_own_name_on_connection(c, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
}

}  // namespace hv::platform
