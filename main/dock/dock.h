// The app's tile in the Dock: the list of permanent application tiles under
// "persistent-apps" in the Dock's preferences domain. Adding or removing a tile stores
// the whole list and makes the Dock restart so that it reads it. Nothing here reports
// failure: the flows go on whatever happens to the Dock.
#pragma once

#include <optional>
#include <string>

#include "platform/data/plist.h"

namespace hv {

// The Dock's preferences domain; a domain of its own in test mode, so unattended runs
// never touch the real Dock.
std::string dockDomain();

// The stored tile list (an array of dictionaries, the Dock's own keys kept as they are);
// an empty array when nothing is stored or the stored value is not such a list.
platform::Plist dockEntries();

// The standardized path a tile record names through its "_CFURLString", or absent.
std::optional<std::string> entryPath(plist_t entry);

// Stores a complete tile list, then restarts the Dock (not in test mode).
void dockApply(const platform::Plist& list);

// Makes sure a tile for the app bundle at `path` is in the list.
void dockAdd(const std::string& path);
// Whether a tile names the app bundle at `path`.
bool dockHolds(const std::string& path);
// Takes every tile for the app bundle at `path` out of the list.
void dockRemove(const std::string& path);

namespace dockTesting {
// The program that restarts the Dock, run with the single argument "Dock". Tests point it
// at a script of their own, so a run outside test mode kills nothing.
extern std::string killer;
}  // namespace dockTesting

}  // namespace hv
