// The yardstick for the setup program's start: the least a WebKitGTK program does to show
// the same start page. It opens a 1000 x 660 window with a web view, loads index.html from
// the setup bundle as a file (with the same "?mode=install"), and prints "loaded" when the
// first load has finished. The page only shows its ready screen when a bridge answers it,
// so a stand-in bridge is put in at document start: it answers info() and freeSpace() at
// once, from the page itself, with the data given (--info JSON: the same the setup program
// answers in the benchmark's scratch home). Without a bridge the page would show its short
// "unavailable" screen, and the comparison would be with another page.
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

// The calls the start page makes before anyone touches it, answered from the page; every
// other call answers nothing.
std::string standIn(const std::string& info) {
  return "(function () {\n"
         "  const info = " +
         info +
         ";\n"
         "  const none = function () { return Promise.resolve(null); };\n"
         "  window.halvikSetup = Object.freeze({\n"
         "    info: function () { return Promise.resolve(info); },\n"
         "    freeSpace: function () { return Promise.resolve(info.free || null); },\n"
         "    pickFolder: none, install: none, cancelInstall: none, uninstall: none,\n"
         "    launch: none, appRunning: none, front: function () {},\n"
         "    openExternal: function () {}, win: function () {}, attention: function () {},\n"
         "    onFocus: function () { return function () {}; }\n"
         "  });\n"
         "})();\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string page =
      std::string(HV_BUILD_DIR) + "/HalvikSetup.app/Contents/Resources/ui/index.html";
  std::string info = R"({"version": "1.4.0", "sizeBytes": 1048576, "defaultDir": "/Applications",
                         "platform": "mac", "minOS": "13"})";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay") == 0)
      stay = true;
    else if (std::strcmp(argv[i], "--info") == 0 && i + 1 < argc)
      info = argv[++i];
    else
      page = argv[i];
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 660);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(standIn(info).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), nullptr);
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  const std::string url = uri ? std::string(uri) + "?mode=install" : "about:blank";
  g_free(uri);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  // Leave at once, as the setup program does when it ends.
  std::fflush(nullptr);
  ::_exit(0);
}
