#include "platform/gtk/menu.h"

namespace hv::platform {
namespace {

std::vector<MenuItem>& mainMenu() {
  static std::vector<MenuItem> items;
  return items;
}

}  // namespace

void setMainMenu(std::vector<MenuItem> items) { mainMenu() = std::move(items); }

bool runMenuKey(guint key, bool inDialog) {
  for (const MenuItem& item : mainMenu()) {
    if (item.key != key || (inDialog && !item.everyWindow)) continue;
    // A copy: the action may replace the menu while it runs.
    std::function<void()> action = item.action;
    if (action) action();
    return true;
  }
  return false;
}

void takeMenuKeys(GtkWindow* dialog) {
  auto onKey = +[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
    guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    return mods == GDK_CONTROL_MASK && runMenuKey(gdk_keyval_to_lower(event->keyval), true);
  };
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(onKey), nullptr);
}

void hideProgram() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    // Pop-ups (menus, tooltips) are not windows of their own to the window manager.
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_iconify(w);
  }
  g_list_free(all);
}

}  // namespace hv::platform
