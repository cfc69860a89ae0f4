// The desktop calls the bridge makes, on GTK and GIO.
#include "main/window/chooser.h"

#include <gio/gio.h>

#include "main/constants.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/window.h"

namespace hv {

void chooseFolder(SetupWindow* parent, std::optional<std::string> startAt, std::string message,
                  std::string button, FolderRefusal refuse,
                  std::function<void(std::optional<std::string>)> done) {
  auto* gtkParent = dynamic_cast<platform::GtkSetupWindow*>(parent);
  platform::openFolderChooser(gtkParent ? gtkParent->window() : nullptr, startAt, message, button,
                              Test::on(), std::move(refuse), std::move(done));
}

void openUri(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace hv
