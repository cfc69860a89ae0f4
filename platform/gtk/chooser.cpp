// The folder chooser, on GTK.
#include "platform/desktop/chooser.h"

#include "platform/gtk/dialogs.h"
#include "platform/gtk/window.h"
#include "platform/identity.h"

namespace hv {

void chooseFolder(SetupWindow* parent, std::optional<std::string> startAt, std::string message,
                  std::string button, FolderRefusal refuse,
                  std::function<void(std::optional<std::string>)> done) {
  // The cast gives null for a null parent or another kind of window; the chooser then opens with
  // no parent.
  auto* gtkParent = dynamic_cast<platform::GtkSetupWindow*>(parent);
  // Returns before a folder is picked, so both callbacks are moved along and the answer arrives
  // through `done`.
  platform::openFolderChooser(gtkParent ? gtkParent->window() : nullptr, startAt, message, button,
                              platform::identity().unattended, std::move(refuse), std::move(done));
}

}  // namespace hv
