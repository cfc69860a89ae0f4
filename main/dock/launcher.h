// The installed app on a Linux desktop: its launcher entry and icon, the counterpart of
// the system's app registration, and its place among the desktop's favourite apps, kept
// beside the Dock tile. Each step says in a walk line what it did.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop/desktop_entry.h"

namespace hv {

// The start of a note saying the app is installed but not listed among the applications;
// the reason follows.
inline constexpr const char* kNotListed = "Halvik won\u2019t appear among the applications: ";
// The start of a note saying the desktop's favourites could not be changed; the reason
// follows.
inline constexpr const char* kDockUnchanged = "The Dock wasn\u2019t changed: ";

// The user's data folder the launcher reads: $XDG_DATA_HOME when absolute, else
// ~/.local/share. In test mode always the one under HOME (every unattended run has a
// scratch home), so a test never writes into a real desktop's launcher.
std::string dataHome();
// The launcher's name for the app's entry: its identifier plus ".desktop".
std::string launcherEntryName();
// What the launcher is told about the bundle at `path`, from its Info.plist.
platform::LauncherApp launcherApp(const std::string& path);
// In test mode, why the run can't keep the desktop's files (launcher entry, icons, their
// caches, favourites) under a home folder of its own: HOME is this account's own home
// (or a folder above it), or the keyfile settings store lies outside HOME. Absent outside
// test mode and when they stay confined; a run with a reason refuses to start with it.
std::optional<std::string> testHomeTrouble();
// Whether the desktop's favourites may be changed: always outside test mode; in test
// mode only on a private settings store (GSETTINGS_BACKEND "keyfile" or "memory").
bool favoritesReachable();
// The registration an install of the copy at `path` leaves is in place: the launcher
// entry it would write, with the icon it names, or none when the app can't have one;
// with `keepInDock` also the Dock tile, and the favourite where the favourites can be
// read. An install repairs whatever of it is missing.
bool registered(const std::string& path, bool keepInDock);

}  // namespace hv
