// The program's standard dialogs on GTK: the alert and the folder chooser.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace hv::platform {

// Shows a standard alert with one default button and waits until it is dismissed.
// `title` names the alert in window lists; `unattended`: test mode (invisible,
// click-through, never focused; the driver dismisses it with a close request). The main
// menu's every-window keys work in it.
void runAlert(const std::string& title, const std::string& message, const std::string& info,
              bool unattended);
// Answers the alert that runAlert is showing, as its button would; nothing when none is.
void endAlert();

// Why a folder cannot be taken, as a sentence to show; nothing when it can.
using FolderRefusal = std::function<std::optional<std::string>(const std::string&)>;

// Opens a folder chooser, modal on `parent` when there is one, and returns at once.
// A folder that `refuse` turns down is not taken: the chooser says why and stays open.
// `done` runs once, on the main thread, with the chosen folder or nothing. The main
// menu's every-window keys work in it.
void openFolderChooser(GtkWindow* parent, const std::optional<std::string>& startAt,
                       const std::string& message, const std::string& button, bool unattended,
                       FolderRefusal refuse, std::function<void(std::optional<std::string>)> done);

}  // namespace hv::platform
