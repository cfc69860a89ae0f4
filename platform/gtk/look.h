// The desktop's light or dark preference on GTK: the portal's colour scheme, GNOME's own
// colour-scheme setting and GTK's own settings, followed while the program runs. The look decided is also handed back to GTK
// (its dark-theme preference), so that the program's own dialogs and the web engine's
// idea of the preferred colour scheme agree with the pages.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/desktop/look.h"

namespace hv::platform {

// Paints the window's panel (the GTK box of class "hv-panel" behind the web view) in the
// background colour the pages have in `look`, so that the rounded corners, where panel and
// page blend, show no rim of another colour.
void paintPanel(Look look);

class DesktopLook {
 public:
  // Reads the desktop's preference now. Call after GTK is initialised.
  DesktopLook();
  ~DesktopLook();
  DesktopLook(const DesktopLook&) = delete;
  DesktopLook& operator=(const DesktopLook&) = delete;

  const LookDecision& current() const { return current_; }
  // Runs on the main thread whenever the look decided changes.
  std::function<void(const LookDecision&)> onChange;

 private:
  static void onTheme(GObject*, GParamSpec*, gpointer self);
  LookInputs inputs() const;
  void update();
  void apply();

  GtkSettings* settings_ = nullptr;
  bool userPrefersDark_ = false;
  std::unique_ptr<PortalScheme> portal_;
  std::unique_ptr<GnomeScheme> gnome_;
  LookDecision current_;
};

}  // namespace hv::platform
