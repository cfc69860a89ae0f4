// The dock a Linux user sees: GNOME Shell's favourite apps, the list of desktop entry
// names under "favorite-apps" in the settings schema "org.gnome.shell". A desktop
// without that schema has no such dock; the calls then change nothing and say so.
//
// Each change answers one line saying what it did, and is read back before it is said
// done: a settings store that could not be reached (no session bus, so no dconf) drops
// the change, and only the read-back shows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// What a change of the favourites came to.
struct FavoritesChange {
  std::string said;                // one line saying what was done, or not done
  std::optional<std::string> why;  // set when the list is not as asked: the reason, in words
};

// Puts `entry` (a desktop entry name such as "org.example.App.desktop") at the end of
// the favourites when it is not there yet; the others keep their order.
FavoritesChange addFavorite(const std::string& entry);
// Takes every `entry` out of the favourites; the others keep their order.
FavoritesChange removeFavorite(const std::string& entry);
// The favourites as stored; absent when the desktop has no such list.
std::optional<std::vector<std::string>> favorites();

}  // namespace hv::platform
