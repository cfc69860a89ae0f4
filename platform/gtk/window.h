// The setup window on GTK: an undecorated window with an RGBA visual whose content is a
// black panel with rounded corners. Under a compositor the window is wider than the panel
// by a clear margin all round, where it draws the panel's shadow itself and takes no
// clicks; without one it is the panel alone. It is the one window of the program; the
// web view goes inside it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/desktop/setup_window.h"

namespace hv::platform {

// A rectangle in root-window coordinates (origin at the top left).
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The work area of the monitor under the pointer: the first monitor, in the display's
// order, whose frame holds the pointer; else the primary monitor; else the first one.
// With no monitor at all, 1440 x 900 at 0,0.
Area screenArea();

// The program is the active one: one of its windows has the input focus.
bool appActive();

// Makes a window of ours invisible and click-through, and keeps it from ever taking the
// focus (test mode). Call before the window is shown.
void makeUnattended(GtkWindow* window);

class GtkSetupWindow : public SetupWindow {
 public:
  // Creates the window hidden, with its panel at `frame` (the window itself reaches
  // beyond it by the shadow's margin). `unattended`: test mode (see makeUnattended).
  GtkSetupWindow(const Area& frame, const std::string& title, bool unattended);
  ~GtkSetupWindow() override;
  GtkSetupWindow(const GtkSetupWindow&) = delete;
  GtkSetupWindow& operator=(const GtkSetupWindow&) = delete;

  GtkWindow* window() const { return window_; }
  // Puts `child` into the panel, filling it, and has the window and the child made on
  // the display (still hidden), so that the web engine prepares its drawing while the
  // page loads instead of when the window first appears.
  void setContent(GtkWidget* child);

  // The window gained (true) or lost (false) the input focus.
  std::function<void(bool)> onFocus;
  // The window manager asked to close the window.
  std::function<void()> onCloseRequest;
  // A compositor came (true: the window now draws its shadow) or went (false).
  std::function<void(bool)> onShadow;
  // The window draws its shadow round the panel (a compositor runs).
  bool shadowed() const { return margin_ > 0; }

  void present() override;
  void showWithoutFocus() override;
  void miniaturize() override;
  void deminiaturize() override;
  bool isMiniaturized() const override;
  bool isKey() const override;
  void beginDrag(const MouseDown& down) override;
  void requestAttention() override;
  void sendBack() override;

 private:
  // The margin the shadow needs on this screen now: none without a compositor.
  int shadowMargin() const;
  void setMargin(int margin);
  void reshape();
  // The window's shapes are set again once it exists and after each layout.
  static void onRealize(GtkWidget*, gpointer self);
  static void onAllocate(GtkWidget*, GdkRectangle*, gpointer self);
  static void onComposited(GdkScreen*, gpointer self);
  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onFocusOut(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer self);

  GtkWindow* window_ = nullptr;
  GtkWidget* panel_ = nullptr;
  GdkScreen* screen_ = nullptr;
  bool unattended_ = false;
  bool iconified_ = false;
  bool rgba_ = false;  // the window has a visual with alpha
  int panelWidth_ = 0, panelHeight_ = 0;
  int margin_ = 0;
  cairo_surface_t* shadow_ = nullptr;  // the whole window's shadow, when there is a margin
};

}  // namespace hv::platform
