// The main menu. A GTK window has no menu bar of the program's own, so each item
// lives on as its key: Ctrl plus the item's letter, in every window of the program.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

namespace hv::platform {

struct MenuItem {
  guint key = 0;  // the lower-case letter, a GDK key value
  std::function<void()> action;
  // The item acts on the program, not on what the focused window shows (Quit, Hide,
  // Close, as against Copy): its key works in every window of the program, dialogs
  // included. The others work only in the setup window.
  bool everyWindow = false;
};

// Installs the items as the program's main menu, in place of any earlier one.
void setMainMenu(std::vector<MenuItem> items);

// Runs the item for Ctrl plus `key`; false when the menu has none (or no menu was built).
// `inDialog`: the key was pressed in a dialog, where only the every-window items run.
bool runMenuKey(guint key, bool inDialog = false);

// Gives a dialog of the program the main menu's every-window keys. They come before the
// dialog's own bindings (a file chooser takes Ctrl-H for itself otherwise).
void takeMenuKeys(GtkWindow* dialog);

// Hides the program: every window of it that is shown is iconified.
void hideProgram();

}  // namespace hv::platform
