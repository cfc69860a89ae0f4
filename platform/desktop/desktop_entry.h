// The app as a Linux desktop's launcher sees it: a freedesktop desktop entry in the
// user's applications folder and the app's icon in the user's hicolor icon theme, with
// the desktop's caches brought up to date when their tools are installed.
//
// Every call answers with what it did, one sentence per piece, so the caller can say
// it; nothing here fails towards the caller. A desktop without a piece (no cache tool)
// gets a sentence saying that step was skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// What a launcher needs to list one app.
struct LauncherApp {
  std::string id;        // names the entry ("<id>.desktop") and the icons ("<id>.png")
  std::string name;      // shown in the launcher
  std::string program;   // absolute path of the executable the entry starts
  std::string iconFile;  // the image the icon is drawn from; empty: no icon
  std::string wmClass;   // the class the app's windows carry; empty: none
  std::string bundle;    // the app's bundle: the icon is read only from inside it
};

// One sentence per piece of work done or skipped.
using Said = std::vector<std::string>;

// Writes (or rewrites in place) the entry and the icons under `dataHome` (the user's
// XDG data folder), then runs the cache tools. An update writes the same files again:
// icon sizes the new icon no longer has are removed. An entry the desktop couldn't load
// or start is not written, and neither are the icons; `notListed` then says why the app
// won't appear among the applications.
Said addLauncherEntry(const std::string& dataHome, const LauncherApp& app,
                      std::string* notListed = nullptr);

// Removes the entry `<id>.desktop` and every icon named after `id` under `dataHome`,
// but only while the entry starts a program inside `bundle` (another copy of the app,
// registered since, keeps its entry); `gone` tells whether no entry of that id is left.
Said removeLauncherEntry(const std::string& dataHome, const std::string& id,
                         const std::string& bundle, bool* gone = nullptr);

// ---- the pieces, for tests -----------------------------------------------------------

// The text of the entry; absent when the program's path cannot be written into an entry
// (not UTF-8, or a control character in it). `withIcon` adds Icon=<id>.
std::optional<std::string> desktopEntryText(const LauncherApp& app, bool withIcon);
// One argument of an Exec line, quoted and escaped as the Desktop Entry rules ask.
std::string execArgument(const std::string& arg);
// The TryExec value of an entry's [Desktop Entry] group, unescaped; absent when it has
// none or the text is no valid entry.
std::optional<std::string> entryTryExec(const std::string& text);
// The program the entry's Exec starts, as a launcher reads it; absent when it has none.
std::optional<std::string> entryExecProgram(const std::string& text);
// Whether the entry's [Desktop Entry] group starts a program inside `bundle`: its TryExec
// and the program of its Exec both lie below it, compared by path components (a path
// holding "." or ".." counts as outside). An entry without either starts something else.
bool entryStartsInside(const std::string& text, const std::string& bundle);
// Whether `path` lies below `folder`, by whole path components.
bool insideFolder(const std::string& path, const std::string& folder);
// Why the desktop would not list the entry `text` written for `app` as meant (GIO loads
// it and reads back the same program); empty when it would.
std::string entryLoadTrouble(const std::string& text, const LauncherApp& app);
// The path of the entry for `id` under `dataHome`.
std::string entryPathFor(const std::string& dataHome, const std::string& id);

// The icon sizes written into the theme, largest last.
extern const std::vector<int> iconSizes;
// The most an icon's image may hold: bytes in its file, and width times height.
extern const size_t iconBytesLimit;
extern const int64_t iconPixelsLimit;
// Draws the icon at every size not above the image's own (at least the smallest) as
// PNGs under `<dataHome>/icons/hicolor/<n>x<n>/apps/<id>.png`, after removing the ones
// of `id` written before; answers the files written. None when the image can't be used,
// with the words saying why after its path in `why` ("leads outside the app"): it must
// lie inside `bundle` (links followed only while they stay inside), be a plain file of
// at most iconBytesLimit bytes, a PNG or an .icns, of at most iconPixelsLimit pixels.
std::vector<std::string> writeIcons(const std::string& dataHome, const std::string& id,
                                    const std::string& bundle, const std::string& image,
                                    std::string* why = nullptr);
// Removes every `<id>.png` of the hicolor theme under `dataHome`; answers those removed.
std::vector<std::string> removeIcons(const std::string& dataHome, const std::string& id);

// A desktop tool to run: its name on PATH and its arguments.
struct DesktopTool {
  std::string name;
  std::vector<std::string> args;
};
// Runs the tools side by side and waits for them, at most `seconds` in all: a sentence
// for the walk per tool, in their order ("ran TOOL", "skipped TOOL: not installed"...).
Said runDesktopTools(const std::vector<DesktopTool>& tools, double seconds = 10);
// The same for one tool.
std::string runDesktopTool(const std::string& tool, const std::vector<std::string>& args,
                           double seconds = 10);

}  // namespace hv::platform
