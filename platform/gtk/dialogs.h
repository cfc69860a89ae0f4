// The program's standard dialogs on GTK: the alert and the folder chooser.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace hv::platform {

// Shows a standard alert with one default button and waits until it is dismissed.
// `title` names the alert in window lists; `unattended`: test mode (invisible,
// click-through, never focused; the driver dismisses it with a close request).
void runAlert(const std::string& title, const std::string& message, const std::string& info,
              bool unattended);

// Opens a folder chooser, modal on `parent` when there is one, and returns at once.
// `done` runs once, on the main thread, with the chosen folder or nothing.
void openFolderChooser(GtkWindow* parent, const std::optional<std::string>& startAt,
                       const std::string& message, const std::string& button, bool unattended,
                       std::function<void(std::optional<std::string>)> done);

}  // namespace hv::platform
