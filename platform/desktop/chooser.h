// Two things the bridge hands to the desktop: the folder chooser and outside links.
// The chooser needs the window (GTK, platform/gtk/chooser.cpp); links need only GIO.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hv {

class SetupWindow;

// Why a chosen folder cannot be taken, as a sentence; nothing when it can.
using FolderRefusal = std::function<std::optional<std::string>(const std::string&)>;

// Opens a folder chooser modal on `parent` (a free dialog when there is none) and
// returns at once. It chooses folders only, one at a time, and may create folders.
// `startAt`, when given, is the folder it opens in; `message` is its explanation and
// `button` the title of its confirming button. A folder for which `refuse` gives a
// sentence is not taken: the chooser shows the sentence and stays open. `done` runs once
// on the main thread when the chooser closes: with the chosen folder's path after the
// confirming button, with nothing after any other ending.
void chooseFolder(SetupWindow* parent, std::optional<std::string> startAt, std::string message,
                  std::string button, FolderRefusal refuse,
                  std::function<void(std::optional<std::string>)> done);

// Hands a URL to the user's default handler for its scheme (browser, mail program).
// Fire and forget: a failure is not reported.
void openUri(const std::string& uri);

}  // namespace hv
