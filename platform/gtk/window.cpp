#include "platform/gtk/window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/gtk/icon.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/shadow.h"

namespace hv::platform {
namespace {

// The clear margin round the panel, where its shadow falls, under a compositor.
constexpr int kMargin = 24;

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

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The rounded panel as a region, for the window's outline when nothing composites.
cairo_region_t* roundedRegion(int width, int height) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  roundedRect(cr, 0, 0, width, height, kPanelRadius);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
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
    : unattended_(unattended), panelWidth_(frame.width), panelHeight_(frame.height) {
  addStyle();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  GtkWidget* w = GTK_WIDGET(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(w), "hv-setup");
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  // Clear everywhere but the panel, so the corners and the shadow are see-through. The
  // visual is fixed once the window exists, so it is taken whenever the screen has one:
  // a compositor that starts later can then show the shadow.
  screen_ = gtk_widget_get_screen(w);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen_)) {
    gtk_widget_set_visual(w, rgba);
    rgba_ = true;
  }
  gtk_widget_set_app_paintable(w, TRUE);

  panel_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(panel_), "hv-panel");
  gtk_widget_set_size_request(panel_, frame.width, frame.height);
  gtk_container_add(GTK_CONTAINER(window_), panel_);

  // The window is the panel and its margin: the panel lands on `frame`.
  setMargin(shadowMargin());
  gtk_window_set_gravity(window_, GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(window_, frame.x - margin_, frame.y - margin_);
  // The size the window takes when it is made before it is shown (the page loads in it
  // then); GTK adds the panel's margin to it. Once shown, the window's size is the
  // panel's with its margin alone, so that it follows when the margin changes.
  gtk_window_set_default_size(window_, frame.width, frame.height);
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     gtk_window_set_default_size(GTK_WINDOW(w), -1, -1);
                   }),
                   nullptr);

  g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(onFocusOut), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onState), this);
  g_signal_connect_after(window_, "realize", G_CALLBACK(onRealize), this);
  g_signal_connect_after(window_, "size-allocate", G_CALLBACK(onAllocate), this);
  g_signal_connect(screen_, "composited-changed", G_CALLBACK(onComposited), this);
  if (unattended_) makeUnattended(window_);
}

GtkSetupWindow::~GtkSetupWindow() {
  g_signal_handlers_disconnect_by_data(screen_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  if (shadow_) cairo_surface_destroy(shadow_);
}

int GtkSetupWindow::shadowMargin() const {
  // Only a compositor shows the margin as see-through; without one it would be a dark
  // frame round the panel, so the window is then the panel alone.
  return rgba_ && gdk_screen_is_composited(screen_) ? kMargin : 0;
}

void GtkSetupWindow::setMargin(int margin) {
  margin_ = margin;
  gtk_widget_set_margin_start(panel_, margin);
  gtk_widget_set_margin_end(panel_, margin);
  gtk_widget_set_margin_top(panel_, margin);
  gtk_widget_set_margin_bottom(panel_, margin);
  if (shadow_) cairo_surface_destroy(shadow_);
  shadow_ = margin > 0 ? shadowFor(panelWidth_, panelHeight_, margin) : nullptr;
  reshape();
}

// The window's outline and where it takes the pointer. With the shadow, the whole window
// is drawn but only the panel takes clicks: those on the shadow go to what is below it.
// Without it, the outline is the rounded panel, as no compositor clears the corners.
void GtkSetupWindow::reshape() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return;
  if (margin_ > 0) {
    gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
  } else {
    cairo_region_t* outline = roundedRegion(panelWidth_, panelHeight_);
    gdk_window_shape_combine_region(gdk, outline, 0, 0);
    cairo_region_destroy(outline);
  }
  // A test-mode window takes no clicks at all (see makeUnattended).
  if (!unattended_) {
    cairo_rectangle_int_t panel = {margin_, margin_, panelWidth_, panelHeight_};
    cairo_region_t* input = cairo_region_create_rectangle(&panel);
    gdk_window_input_shape_combine_region(gdk, input, 0, 0);
    cairo_region_destroy(input);
  }
  // Window managers that place, tile and snap by the visible frame learn where it is
  // (_GTK_FRAME_EXTENTS).
  gdk_window_set_shadow_width(gdk, margin_, margin_, margin_, margin_);
}

void GtkSetupWindow::onRealize(GtkWidget*, gpointer self) {
  static_cast<GtkSetupWindow*>(self)->reshape();
}

void GtkSetupWindow::onAllocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<GtkSetupWindow*>(self)->reshape();
}

// A compositor came or went: the margin follows, and the panel stays where it was.
void GtkSetupWindow::onComposited(GdkScreen*, gpointer self) {
  auto* me = static_cast<GtkSetupWindow*>(self);
  int margin = me->shadowMargin();
  if (margin == me->margin_) return;
  int x = 0, y = 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(me->window_));
  if (gdk) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(me->window_, &x, &y);
  }
  x += me->margin_ - margin;
  y += me->margin_ - margin;
  me->setMargin(margin);
  gtk_window_move(me->window_, x, y);
  gtk_widget_queue_draw(GTK_WIDGET(me->window_));
  if (me->onShadow) me->onShadow(margin > 0);
}

void GtkSetupWindow::setContent(GtkWidget* child) {
  gtk_widget_set_hexpand(child, TRUE);
  gtk_widget_set_vexpand(child, TRUE);
  gtk_box_pack_start(GTK_BOX(panel_), child, TRUE, TRUE, 0);
  gtk_widget_realize(child);
  // The page is the window's one focus stop: the keyboard lands in it when the window
  // is focused, and the page keeps Tab among its own controls. For assistive technology
  // it is the window's content, named as the window is.
  gtk_widget_set_can_focus(panel_, FALSE);
  gtk_widget_grab_focus(child);
  if (AtkObject* a = gtk_widget_get_accessible(child))
    atk_object_set_name(a, gtk_window_get_title(window_));
}

// The window is cleared and its shadow laid down; everything GTK draws after stays inside
// the rounded panel. The page is not drawn through this clip: its pixels replace the
// window's wherever the web view lies, so the pages round their own corners (ui/style.css)
// and leave them clear, and the compositor shows what is behind the window there.
gboolean GtkSetupWindow::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* me = static_cast<GtkSetupWindow*>(self);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (me->shadow_) {
    cairo_set_source_surface(cr, me->shadow_, 0, 0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_restore(cr);
  roundedRect(cr, me->margin_, me->margin_, me->panelWidth_, me->panelHeight_, kPanelRadius);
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
  drawIcon();
  gtk_window_deiconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, timestampFor(window_));
}

void GtkSetupWindow::showWithoutFocus() {
  drawIcon();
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

void GtkSetupWindow::sendBack() {
  // A reparenting window manager gets this as a request to restack the frame.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_lower(gdk);
}

}  // namespace hv::platform
