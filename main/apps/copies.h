// Where the installed copies of the app are: the one discovery that the window, the
// command line's uninstall and its status all use, so that what one lists another finds.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv {

// The bundle the app's launcher entry starts, when it is a copy of the app: the record of
// where the last install put it, even in a folder below an application folder.
std::optional<std::string> launcherCopy();
// Every copy of the app: each name it may have in each application folder, then the one
// the launcher entry records when it is not among them.
std::vector<std::string> installedCopies();
// The copy an uninstall without a place removes, the one the window offers: the copy in
// the default folder, else the first of installedCopies().
std::optional<std::string> copyToRemove();
// What a place given for an uninstall or a status names: a path ending in ".app" is the
// bundle itself; a folder names the copy of the app in it under one of the app's names.
// Absent when the folder holds none.
std::optional<std::string> appAt(const std::string& place);
// The copies of the app at a place given as appAt() reads it: none, or the one.
std::vector<std::string> copiesAt(const std::string& place);
// The copy's version: its short version string, absent when it has none.
std::optional<std::string> versionOf(const std::string& path);
// The copy's Info.plist and the executable it names are there and readable.
bool whole(const std::string& path);
// The copy at `path` is the payload over again: the same version, whole, and every file
// of the payload in it with the same size and bytes.
bool current(const std::string& payload, const std::string& path);

}  // namespace hv
