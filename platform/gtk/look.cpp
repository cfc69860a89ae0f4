#include "platform/gtk/look.h"

#include <cstdlib>
#include <string>

#include "platform/processes/session_bus.h"

namespace hv::platform {

void paintPanel(Look look) {
  static GtkCssProvider* css = nullptr;
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  if (!css) {
    css = gtk_css_provider_new();
    // Above the window's own style, which paints the panel black.
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  // The pages' background in each look (--bg in ui/style.css).
  gtk_css_provider_load_from_data(css,
                                  look == Look::dark ? ".hv-panel { background-color: #000; }"
                                                     : ".hv-panel { background-color: #f4f4f6; }",
                                  -1, nullptr);
}

DesktopLook::DesktopLook() {
  settings_ = gtk_settings_get_default();
  if (settings_) {
    g_object_ref(settings_);
    // GTK reads this from the user's settings once, at start; from here on it is the
    // program that sets it, to the look decided.
    gboolean dark = FALSE;
    g_object_get(settings_, "gtk-application-prefer-dark-theme", &dark, nullptr);
    userPrefersDark_ = dark;
    // The theme can change while the program runs (a settings daemon says so).
    g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(onTheme), this);
  }
  portal_ = std::make_unique<PortalScheme>(sessionBus(), [this] { update(); });
  gnome_ = std::make_unique<GnomeScheme>([this] { update(); });
  current_ = decideLook(inputs());
  apply();
}

DesktopLook::~DesktopLook() {
  portal_.reset();
  gnome_.reset();
  if (settings_) {
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
}

LookInputs DesktopLook::inputs() const {
  LookInputs in;
  if (portal_) in.portal = portal_->value();
  if (gnome_) in.gnome = gnome_->value();
  in.gtkPreferDark = userPrefersDark_;
  const char* forced = std::getenv("GTK_THEME");
  if (forced && *forced) {
    in.gtkTheme = forced;
  } else if (settings_) {
    gchar* name = nullptr;
    g_object_get(settings_, "gtk-theme-name", &name, nullptr);
    if (name) in.gtkTheme = name;
    g_free(name);
  }
  return in;
}

void DesktopLook::apply() {
  if (!settings_) return;
  const gboolean dark = current_.look == Look::dark;
  gboolean now = FALSE;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark) g_object_set(settings_, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void DesktopLook::update() {
  LookDecision next = decideLook(inputs());
  const bool turned = next.look != current_.look;
  current_ = std::move(next);
  if (!turned) return;
  apply();
  if (onChange) onChange(current_);
}

void DesktopLook::onTheme(GObject*, GParamSpec*, gpointer self) {
  static_cast<DesktopLook*>(self)->update();
}

}  // namespace hv::platform
