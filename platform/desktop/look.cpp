#include "platform/desktop/look.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/processes/session_bus.h"

namespace hv::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string quoted(const std::string& text) { return "\u201C" + text + "\u201D"; }

GVariant* readArguments() { return g_variant_new("(ss)", kNamespace, kKey); }

// A portal too old for ReadOne answers that it has no such method: Read is asked then.
bool unknownMethod(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

std::optional<uint32_t> answerOf(GVariant* reply) {
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) g_variant_get(reply, "(v)", &value);
  std::optional<uint32_t> scheme = value ? schemeOf(value) : std::nullopt;
  if (value) g_variant_unref(value);
  return scheme;
}

// One read in flight; it outlives a PortalScheme that goes meanwhile, and then only ends.
struct PendingRead {
  PortalScheme* self;
  GCancellable* cancel;
  bool one;  // ReadOne asked, not Read
};

// One read: ReadOne, or Read from a portal too old for it. Absent when there is no portal
// (it is never started for this), it does not answer in time, or it knows no such setting.
std::optional<uint32_t> readScheme(GDBusConnection* bus, int timeoutMs) {
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortal, kPath, kSettings, method, readArguments(), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (reply) {
      std::optional<uint32_t> value = answerOf(reply);
      g_variant_unref(reply);
      return value;
    }
    const bool again = unknownMethod(error);
    g_clear_error(&error);
    if (!again) break;
  }
  return std::nullopt;
}

// The read made ahead: on which bus, and its value once there. Taken once.
struct Ahead {
  GDBusConnection* bus = nullptr;
  std::optional<uint32_t> value;
};
std::mutex aheadLock;
std::optional<std::future<Ahead>> ahead;

constexpr int kReadTimeoutMs = 500;

}  // namespace

void readSchemeAhead() {
  std::promise<Ahead> promise;
  {
    std::lock_guard<std::mutex> hold(aheadLock);
    if (ahead) return;
    ahead = promise.get_future();
  }
  auto read = [](std::promise<Ahead> promise) {
    Ahead a;
    a.bus = sessionBus();
    if (a.bus) a.value = readScheme(a.bus, kReadTimeoutMs);
    promise.set_value(std::move(a));
    // GNOME's setting is read later, on the main thread, and its settings store is made
    // there too, never here: making it loads GIO's modules and its file system layer, and
    // done beside GTK's start (which asks for that layer as it loads its styles) the two
    // threads took GIO's module lock and the layer's one-time set-up in opposite orders
    // and the window hung at start.
  };
  try {
    std::thread(read, std::move(promise)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: read here and now. A promise handed to a thread that never
    // started is broken; a new one is kept for the answer.
    std::promise<Ahead> here;
    {
      std::lock_guard<std::mutex> hold(aheadLock);
      ahead = here.get_future();
    }
    read(std::move(here));
  }
}

const char* lookName(Look look) { return look == Look::dark ? "dark" : "light"; }

bool darkThemeName(std::string_view theme) {
  const std::string t = lower(theme);
  const size_t colon = t.find(':');
  if (colon != std::string::npos) {
    if (t.substr(colon + 1) == "dark") return true;
  }
  const std::string name = t.substr(0, colon);
  const std::string mark = "-dark";
  if (name.size() >= mark.size() && name.compare(name.size() - mark.size(), mark.size(), mark) == 0)
    return true;
  return name.find("-dark-") != std::string::npos;
}

LookDecision decideLook(const LookInputs& in) {
  if (in.portal == 1u) return {Look::dark, "the desktop portal's colour scheme prefers dark"};
  if (in.portal == 2u) return {Look::light, "the desktop portal's colour scheme prefers light"};
  if (!in.portal && in.gnome == 1u) return {Look::dark, "GNOME's colour-scheme setting prefers dark"};
  if (!in.portal && in.gnome == 2u)
    return {Look::light, "GNOME's colour-scheme setting prefers light"};
  if (in.gtkPreferDark) return {Look::dark, "GTK's dark-theme preference is on"};
  if (darkThemeName(in.gtkTheme))
    return {Look::dark, "the GTK theme " + quoted(in.gtkTheme) + " is dark"};
  return {Look::light, "the desktop states no preference for dark"};
}

std::optional<uint32_t> schemeOf(GVariant* value) {
  if (!value) return std::nullopt;
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<uint32_t> scheme;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(v);
  g_variant_unref(v);
  return scheme;
}

GnomeScheme::GnomeScheme(std::function<void()> changed) : changed_(std::move(changed)) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE) : nullptr;
  if (!schema) return;
  const bool known = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!known) return;
  settings_ = g_settings_new(kGnomeInterface);
  // Connected before the first read: GSettings tells of changes only to keys read since.
  g_signal_connect(settings_, (std::string("changed::") + kKey).c_str(), G_CALLBACK(onChanged),
                   this);
  read();
}

GnomeScheme::~GnomeScheme() {
  if (!settings_) return;
  g_signal_handlers_disconnect_by_data(settings_, this);
  g_object_unref(settings_);
}

void GnomeScheme::read() {
  // The key is an enumeration ("default", "prefer-dark", "prefer-light") numbered as the
  // portal numbers its values.
  value_ = static_cast<uint32_t>(g_settings_get_enum(settings_, kKey));
}

void GnomeScheme::onChanged(GSettings*, const char*, gpointer self) {
  auto* me = static_cast<GnomeScheme*>(self);
  const std::optional<uint32_t> before = me->value_;
  me->read();
  if (me->value_ != before && me->changed_) me->changed_();
}

PortalScheme::PortalScheme(GDBusConnection* bus, std::function<void()> changed, int timeoutMs)
    : bus_(bus), changed_(std::move(changed)) {
  if (!bus_) return;
  g_object_ref(bus_);
  cancel_ = g_cancellable_new();
  // Subscribed before the first read, so that a change between the two is not lost.
  signal_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPath,
                                               kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, onSetting,
                                               this, nullptr);
  // The first page is drawn in the right look, so the first value is waited for; the
  // portal is never started for it. A read made ahead on this bus is taken instead: it came
  // before the subscription, but the watch below reads again as soon as it finds the
  // portal on the bus, so a change in between is not lost either.
  std::optional<std::future<Ahead>> early;
  {
    std::lock_guard<std::mutex> hold(aheadLock);
    if (ahead && ahead->valid()) early = std::move(ahead);
  }
  Ahead got;
  if (early) got = early->get();
  if (early && got.bus == bus_) {
    value_ = got.value;
  } else {
    value_ = readScheme(bus_, timeoutMs);
  }
  // A portal that comes later (or again) is read then; one that goes says nothing more.
  watch_ = g_bus_watch_name_on_connection(bus_, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, onAppeared,
                                          onVanished, this, nullptr);
}

PortalScheme::~PortalScheme() {
  if (!bus_) return;
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (signal_) g_dbus_connection_signal_unsubscribe(bus_, signal_);
  g_object_unref(bus_);
}

void PortalScheme::set(std::optional<uint32_t> value) {
  if (value == value_) return;
  value_ = value;
  if (changed_) changed_();
}

void PortalScheme::onSetting(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    static_cast<PortalScheme*>(self)->set(schemeOf(value));
  }
  g_variant_unref(value);
}

void PortalScheme::onAppeared(GDBusConnection*, const char*, const char*, gpointer self) {
  static_cast<PortalScheme*>(self)->readLater();
}

void PortalScheme::onVanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<PortalScheme*>(self)->set(std::nullopt);
}

void PortalScheme::readLater() {
  auto* pending = new PendingRead{this, G_CANCELLABLE(g_object_ref(cancel_)), true};
  g_dbus_connection_call(bus_, kPortal, kPath, kSettings, "ReadOne", readArguments(),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_,
                         onRead, pending);
}

void PortalScheme::onRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingRead*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  const bool gone = g_cancellable_is_cancelled(pending->cancel);
  if (!gone && !reply && pending->one && unknownMethod(error)) {
    // An older portal: ask the same with Read.
    pending->one = false;
    g_clear_error(&error);
    g_dbus_connection_call(G_DBUS_CONNECTION(source), kPortal, kPath, kSettings, "Read",
                           readArguments(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           -1, pending->cancel, onRead, pending);
    return;
  }
  if (!gone) pending->self->set(reply ? answerOf(reply) : std::nullopt);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(pending->cancel);
  delete pending;
}

}  // namespace hv::platform
