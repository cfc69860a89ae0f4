#include "platform/gtk/icon.h"

#include <gtk/gtk.h>

#include <thread>

namespace hv::platform {
namespace {

// Joined before the program returns from main, as a thread inside an image loader while
// the libraries' destructors run could crash the program on its way out.
std::thread drawing;
std::string picture;

gboolean takeIcons(gpointer data) {
  auto* icons = static_cast<GList*>(data);
  // The default icon: every window made from now on has it, the alerts and the folder
  // chooser too. Those already made are given it here, since GTK may have settled on a
  // theme's stand-in for them.
  gtk_window_set_default_icon_list(icons);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL)
      gtk_window_set_icon_list(GTK_WINDOW(w->data), icons);
  }
  g_list_free(windows);
  g_list_free_full(icons, g_object_unref);
  return G_SOURCE_REMOVE;
}

}  // namespace

void nameProgram(const std::string& name, const std::string& iconSvg) {
  gdk_set_program_class(name.c_str());
  picture = iconSvg;
}

void drawIcon() {
  if (drawing.joinable() || picture.empty()) return;
  drawing = std::thread([svg = picture] {
    GList* icons = nullptr;
    for (int size : kIconSizes) {
      // Drawn at each size from the picture itself: a small icon scaled down from a large
      // one loses its lines.
      GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(svg.c_str(), size, size, nullptr);
      if (!icon) break;
      icons = g_list_append(icons, icon);
    }
    if (g_list_length(icons) != std::size(kIconSizes)) {
      g_list_free_full(icons, g_object_unref);
      return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, takeIcons, icons, nullptr);
  });
}

void iconDrawn() {
  if (drawing.joinable()) drawing.join();
}

}  // namespace hv::platform
