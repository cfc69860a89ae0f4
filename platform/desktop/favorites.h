// The dock a Linux user sees: GNOME Shell's favourite apps, the list of desktop entry
// names under "favorite-apps" in the settings schema "org.gnome.shell". A desktop
// without that schema has no such dock; the calls then change nothing and say so.
//
// Each call answers one sentence saying what it did; nothing here fails towards the
// caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// Puts `entry` (a desktop entry name such as "org.example.App.desktop") at the end of
// the favourites when it is not there yet; the others keep their order.
std::string addFavorite(const std::string& entry);
// Takes every `entry` out of the favourites; the others keep their order.
std::string removeFavorite(const std::string& entry);
// The favourites as stored; absent when the desktop has no such list.
std::optional<std::vector<std::string>> favorites();

}  // namespace hv::platform
