// Light and dark: what the desktop prefers, and which look the program takes from it.
// Three sources speak for the desktop. The desktop portal's colour scheme
// (org.freedesktop.portal.Settings, "org.freedesktop.appearance" "color-scheme") is the
// current, explicit one. GNOME's own setting behind it (org.gnome.desktop.interface
// "color-scheme", through GSettings) speaks when no portal runs: this program never starts
// one, and GTK 3 on X11 reads nothing of that setting. GTK's own settings (the dark-theme
// preference, or a theme whose name says dark) are the oldest and decide when neither
// states a preference.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::platform {

enum class Look { light, dark };

// "light" or "dark".
const char* lookName(Look look);

// What the desktop says, as read.
struct LookInputs {
  // The portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light; absent
  // when there is no portal or it does not know the setting.
  std::optional<uint32_t> portal;
  // gtk-application-prefer-dark-theme, as the user's settings left it.
  bool gtkPreferDark = false;
  // The GTK theme: GTK_THEME when set (it overrides the settings), else gtk-theme-name.
  std::string gtkTheme;
  // GNOME's own colour-scheme setting, numbered as the portal's: 0 default, 1 prefer dark,
  // 2 prefer light; absent where its schema (or that key) is not installed.
  std::optional<uint32_t> gnome;
};

struct LookDecision {
  Look look = Look::light;
  std::string reason;  // what decided, in words, for the walk line
  bool operator==(const LookDecision&) const = default;
};

// The portal decides when it states a preference. Without a portal that knows the
// setting, GNOME's own colour-scheme setting decides when it states one (the portal reads
// that very setting on GNOME, so where both answer they agree). Otherwise GTK's preference
// or a dark theme make the look dark; with no preference anywhere it is light, as GTK's
// own is.
LookDecision decideLook(const LookInputs& inputs);

// A theme name that says dark, the way theme makers spell it: "Adwaita:dark" (GTK_THEME's
// variant), "Adwaita-dark", "Arc-Dark", "Materia-dark-compact".
bool darkThemeName(std::string_view theme);

// The colour scheme inside a portal value: the portal's older Read wraps the value in one
// variant too many, its ReadOne and its signal do not, so any depth of variants is taken.
// Absent unless it is an unsigned 32-bit number.
std::optional<uint32_t> schemeOf(GVariant* value);

// Connects the session bus and reads the portal's colour scheme on it, on a thread of its
// own, so that both are ready by the time the window is made: the process start calls it
// before GTK starts. The same thread then readies GSettings for GnomeScheme. The first PortalScheme made on that bus takes the value read (waiting
// only for what is left of the read) in place of asking again.
void readSchemeAhead();

// GNOME's colour-scheme setting (org.gnome.desktop.interface "color-scheme") through
// GSettings, read at once and followed as it changes. Without the schema, or a schema too
// old for the key, it has no value and follows nothing. Main thread only.
class GnomeScheme {
 public:
  explicit GnomeScheme(std::function<void()> changed);
  ~GnomeScheme();
  GnomeScheme(const GnomeScheme&) = delete;
  GnomeScheme& operator=(const GnomeScheme&) = delete;

  const std::optional<uint32_t>& value() const { return value_; }

 private:
  static void onChanged(GSettings*, const char*, gpointer self);
  void read();

  GSettings* settings_ = nullptr;
  std::function<void()> changed_;
  std::optional<uint32_t> value_;
};

// The portal's colour scheme on a session bus, followed as it changes and as the portal
// comes and goes. The portal is never started for it: only one already on the bus counts.
// Everything happens on the thread that made it, through its main context.
class PortalScheme {
 public:
  // Reads the value at once (waiting at most `timeoutMs` for the portal), then follows it;
  // `changed` runs whenever the value read changes afterwards. `bus` may be null: no portal.
  PortalScheme(GDBusConnection* bus, std::function<void()> changed, int timeoutMs = 500);
  ~PortalScheme();
  PortalScheme(const PortalScheme&) = delete;
  PortalScheme& operator=(const PortalScheme&) = delete;

  const std::optional<uint32_t>& value() const { return value_; }

 private:
  static void onSetting(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer self);
  static void onAppeared(GDBusConnection*, const char*, const char*, gpointer self);
  static void onVanished(GDBusConnection*, const char*, gpointer self);
  static void onRead(GObject* source, GAsyncResult* result, gpointer data);
  void set(std::optional<uint32_t> value);
  void readLater();

  GDBusConnection* bus_ = nullptr;
  std::function<void()> changed_;
  std::optional<uint32_t> value_;
  guint signal_ = 0;
  guint watch_ = 0;
  GCancellable* cancel_ = nullptr;
};

}  // namespace hv::platform
