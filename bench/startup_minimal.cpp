// The yardstick for the setup program's start: the least a WebKitGTK program does to show
// the same start page. It opens a 1000 x 660 window with a web view, loads index.html from
// the setup bundle as a file, and prints "loaded" when the first load has finished.
// Without --stay it then ends; with it, it stays until it is told to end (memory runs).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool stay = false;

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static bool once = false;
  if (once) return;
  once = true;
  std::printf("loaded\n");
  std::fflush(stdout);
  if (!stay) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  std::string page =
      std::string(HV_BUILD_DIR) + "/HalvikSetup.app/Contents/Resources/ui/index.html";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay") == 0)
      stay = true;
    else
      page = argv[i];
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 660);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), nullptr);
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri ? uri : "about:blank");
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  // Leave at once, as the setup program does when it ends.
  std::fflush(nullptr);
  ::_exit(0);
}
