#include "platform/gtk/window.h"

#include <gdk/gdkx.h>

#include <cmath>

#include "platform/gtk/menu.h"

namespace hv::platform {
namespace {

constexpr double kRadius = 10;

// The look of the panel: the window itself is clear, the panel black and rounded.
void addStyle() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "window.hv-setup { background-color: transparent; }\n"
                                  ".hv-panel { background-color: #000; border-radius: 10px; }\n",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void roundedRect(cairo_t* cr, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A time the window manager accepts for taking the focus on the user's behalf.
guint32 timestampFor(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

}  // namespace

Area screenArea() {
  GdkDisplay* display = gdk_display_get_default();
  int count = display ? gdk_display_get_n_monitors(display) : 0;
  if (count <= 0) return Area{0, 0, 1440, 900};
  int px = 0, py = 0;
  bool havePointer = false;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      gdk_device_get_position(pointer, nullptr, &px, &py);
      havePointer = true;
    }
  }
  GdkMonitor* chosen = nullptr;
  for (int i = 0; havePointer && i < count && !chosen; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height) chosen = m;
  }
  if (!chosen) chosen = gdk_display_get_primary_monitor(display);
  if (!chosen) chosen = gdk_display_get_monitor(display, 0);
  if (!chosen) return Area{0, 0, 1440, 900};
  GdkRectangle work;
  gdk_monitor_get_workarea(chosen, &work);
  return Area{work.x, work.y, work.width, work.height};
}

bool appActive() {
  GList* all = gtk_window_list_toplevels();
  bool active = false;
  for (GList* l = all; l && !active; l = l->next) {
    active = gtk_window_is_active(GTK_WINDOW(l->data));
  }
  g_list_free(all);
  return active;
}

void makeUnattended(GtkWindow* window) {
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_accept_focus(window, FALSE);
  // Clicks go through to whatever lies below: an empty input shape. GTK sets a window's
  // input shape again when it realizes it, and dialogs reset it as they are laid out,
  // so it is put back after each of those.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window), none);
  cairo_region_destroy(none);
  auto clickThrough = +[](GtkWidget* w, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(w);
    if (!gdk) return;
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  };
  g_signal_connect_after(window, "map", G_CALLBACK(clickThrough), nullptr);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(clickThrough), nullptr);
  // Fully transparent: the compositor's opacity, set once the window exists on the display.
  auto unseen =
      +[](GtkWidget* w, gpointer) { gdk_window_set_opacity(gtk_widget_get_window(w), 0.0); };
  if (gtk_widget_get_realized(GTK_WIDGET(window))) {
    unseen(GTK_WIDGET(window), nullptr);
  } else {
    g_signal_connect_after(window, "realize", G_CALLBACK(unseen), nullptr);
  }
}

GtkSetupWindow::GtkSetupWindow(const Area& frame, const std::string& title, bool unattended)
    : unattended_(unattended) {
  addStyle();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  GtkWidget* w = GTK_WIDGET(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(w), "hv-setup");
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  // Clear everywhere but the panel, so the corners are see-through.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) {
    gtk_widget_set_visual(w, rgba);
  }
  gtk_widget_set_app_paintable(w, TRUE);

  panel_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(panel_), "hv-panel");
  gtk_widget_set_size_request(panel_, frame.width, frame.height);
  gtk_container_add(GTK_CONTAINER(window_), panel_);

  gtk_window_set_gravity(window_, GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(window_, frame.x, frame.y);
  gtk_window_set_default_size(window_, frame.width, frame.height);

  g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(onFocusOut), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onState), this);
  if (unattended_) makeUnattended(window_);
}

GtkSetupWindow::~GtkSetupWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void GtkSetupWindow::setContent(GtkWidget* child) {
  gtk_widget_set_hexpand(child, TRUE);
  gtk_widget_set_vexpand(child, TRUE);
  gtk_box_pack_start(GTK_BOX(panel_), child, TRUE, TRUE, 0);
  gtk_widget_realize(child);
}

// Everything the window draws, the page included, stays inside the rounded panel.
gboolean GtkSetupWindow::onDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  roundedRect(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
              kRadius);
  cairo_clip(cr);
  return FALSE;
}

gboolean GtkSetupWindow::onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkSetupWindow*>(self);
  gtk_window_set_urgency_hint(me->window_, FALSE);
  if (me->onFocus) me->onFocus(true);
  return FALSE;
}

gboolean GtkSetupWindow::onFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkSetupWindow*>(self);
  if (me->onFocus) me->onFocus(false);
  return FALSE;
}

gboolean GtkSetupWindow::onKey(GtkWidget*, GdkEventKey* event, gpointer) {
  guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  guint key = gdk_keyval_to_lower(event->keyval);
  // The page never navigates back or forward, whatever key asks for it.
  if (key == GDK_KEY_Back || key == GDK_KEY_Forward) return TRUE;
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Left || key == GDK_KEY_Right)) return TRUE;
  // The main menu's keys come before the page, as menu keys do.
  if (mods == GDK_CONTROL_MASK && runMenuKey(key)) return TRUE;
  return FALSE;
}

gboolean GtkSetupWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkSetupWindow*>(self);
  if (me->onCloseRequest) me->onCloseRequest();
  return TRUE;  // the window is never closed from outside; the page decides
}

gboolean GtkSetupWindow::onState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* me = static_cast<GtkSetupWindow*>(self);
  me->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkSetupWindow::present() {
  gtk_window_deiconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, timestampFor(window_));
}

void GtkSetupWindow::showWithoutFocus() {
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkSetupWindow::miniaturize() { gtk_window_iconify(window_); }

void GtkSetupWindow::deminiaturize() { gtk_window_deiconify(window_); }

bool GtkSetupWindow::isMiniaturized() const { return iconified_; }

bool GtkSetupWindow::isKey() const { return gtk_window_is_active(window_); }

void GtkSetupWindow::beginDrag(const MouseDown& down) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  gtk_window_begin_move_drag(window_, down.button, static_cast<int>(down.rootX),
                             static_cast<int>(down.rootY), down.time);
}

void GtkSetupWindow::requestAttention() {
  if (appActive()) return;
  gtk_window_set_urgency_hint(window_, TRUE);
}

}  // namespace hv::platform
