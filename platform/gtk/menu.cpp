#include "platform/gtk/menu.h"

namespace hv::platform {
namespace {

std::vector<MenuItem>& mainMenu() {
  static std::vector<MenuItem> items;
  return items;
}

}  // namespace

void setMainMenu(std::vector<MenuItem> items) { mainMenu() = std::move(items); }

bool runMenuKey(guint key) {
  for (const MenuItem& item : mainMenu()) {
    if (item.key != key) continue;
    // A copy: the action may replace the menu while it runs.
    std::function<void()> action = item.action;
    if (action) action();
    return true;
  }
  return false;
}

}  // namespace hv::platform
