// Deleting things for good: the one primitive that removes a file or folder tree off
// the main thread, the app's support folder, and the places the app keeps its data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/runtime.h"

namespace hv {

// Deletes whatever is at `path` with its whole tree on a background thread and answers,
// back on the main thread, whether nothing is at `path` afterwards. Symbolic links are
// removed themselves and never followed, at the top or inside the tree, so nothing
// outside the tree is touched. Errors are ignored; a partial deletion answers false.
Task<bool> removeAway(std::string path);

// The blocking work of removeAway, for steps that must run to their end without giving
// up the thread: same rules, same answer.
bool removeTree(const std::string& path);

// The mark a working copy made by process `pid` of this program carries.
std::string workMark(int32_t pid);
// removeAway for a working copy (the staged copy, the set-aside copies): the folder is
// deleted only when it is shown to be the working copy that process `pid` of this program
// made (a folder of this account carrying its mark). Anything else under the name is left
// alone, and a walk line says so. Answers whether nothing is at `path` afterwards.
Task<bool> removeWorkingAway(std::string path, int32_t pid);
// The walk line for an item left alone under a working name, and why.
void saidLeftAlone(const std::string& path, const std::string& why);

// Nothing at all is at `path`, not even a symbolic link.
bool nothingAt(const std::string& path);

// The app's support folder, which holds its first-run settings file.
std::string supportDir();
// The first-run settings file, "setup.json" in the support folder.
std::string settingsFile();
// The root of the app's data places: the user's Library, or its stand-in in test mode.
std::string libraryRoot();
// The ten places the app and its update helper fill, in the order they are cleared.
std::vector<std::string> dataList();

namespace uninstallTesting {
// Run in the uninstall right before the app is set aside (every check made) and right
// after, so a test can swap names there as another account could.
inline std::function<void()> beforeSetAside;
inline std::function<void()> afterSetAside;
}  // namespace uninstallTesting

namespace sweepTesting {
// Run by the sweep right before it puts an old copy back at `there`, every check made.
inline std::function<void(const std::string& there)> beforePutBack;
}  // namespace sweepTesting

}  // namespace hv
