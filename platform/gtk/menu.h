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
};

// Installs the items as the program's main menu, in place of any earlier one.
void setMainMenu(std::vector<MenuItem> items);

// Runs the item for Ctrl plus `key`; false when the menu has none (or no menu was built).
bool runMenuKey(guint key);

}  // namespace hv::platform
