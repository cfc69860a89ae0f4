// Where the installed copies of the app are: the one discovery that the window, the
// command line's uninstall and its status all use, so that what one lists another finds.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv {

// A copy of the app stands at `path` itself: a folder, not a link to one, holding the
// app's bundle identifier. A link at the app's name leads to a copy elsewhere, which is
// listed, removed and replaced there, never through the link.
bool isCopy(const std::string& path);
// The links that stand at one of the app's names in an application folder.
std::vector<std::string> linksAtNames();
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
// The copy at `path` is the payload over again: a copy of the app (not reached through a
// link, nor is its folder one), every item of it this account's, and it matches the
// payload's seal in every item, its own seal file the payload's; a payload without a
// seal is compared with the copy item by item, modes included, nothing more or less.
bool sameAsPayload(const std::string& payload, const std::string& path);
// What `install --if-needed` leaves alone: the copy is the payload over again and its
// registration is in place (launcher entry and icons; the Dock tile and favourite when
// `keepInDock`). Anything less is installed again, which repairs it.
bool current(const std::string& payload, const std::string& path, bool keepInDock);

}  // namespace hv
