// Where the app may go, which name it takes there, whether an existing copy can be
// replaced or removed from this account, and how much room there is. Plain functions
// without state; every failure of a file-system query is folded into the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/async/runtime.h"

namespace hv {

// Why an existing copy cannot be replaced or removed.
enum class Block { locked, theirs };

// The sentences the rules' refusals are shown with.
namespace refusal {
inline constexpr const char* notAppFolder =
    "Halvik goes in your Applications folder, or a folder inside it. Choose one of those.";
inline constexpr const char* namesTaken =
    "That folder already has other apps named Halvik in it. Choose another location.";
inline constexpr const char* cannotPlace =
    "Halvik can\u2019t be placed in that folder. Choose your own Applications folder instead.";
inline constexpr const char* lockedInstall =
    "Halvik in that folder is locked, so it can\u2019t be replaced. Unlock it in Finder "
    "(File \u203a Get Info), then try again.";
inline constexpr const char* theirsInstall =
    "Halvik in that folder can\u2019t be replaced from this account. Choose your own "
    "Applications folder instead.";
inline constexpr const char* lockedUninstall =
    "Halvik is locked, so it can\u2019t be removed. Unlock it in Finder (File \u203a Get Info), "
    "then try again.";
inline constexpr const char* theirsUninstall =
    "Halvik can\u2019t be removed from this account. Move it to the Trash in Finder instead.";
// Any flow that has to close the app and finds it still open.
inline constexpr const char* stillOpen = "Halvik is still open. Quit it, then try again.";
// A folder chosen in the folder chooser whose path has bytes that are not text.
inline constexpr const char* unreadableName =
    "The name of that folder, or of a folder it\u2019s in, can\u2019t be read, so Halvik "
    "can\u2019t be placed there. Choose another folder.";
inline constexpr const char* noRoom =
    "There isn\u2019t enough free space on this Mac for Halvik. Free some space, then try again.";
}  // namespace refusal

bool exists(const std::string& path);
// A folder is at `path`; with `throughLink` a symbolic link to a folder counts as one.
bool isFolderAt(const std::string& path, bool throughLink);
std::optional<std::string> ancestor(const std::string& path);
std::vector<std::string> appRoots();
std::optional<std::string> normalize(const std::string& text);
std::string defaultDir();
bool canWrite(const std::string& path);
// The folder can receive the app: it is a folder (through a link or not), or it is not
// there yet and the nearest item that is there above it is a folder. A file in its place
// or on its way makes the copy fail later, so it is refused up front.
bool canHold(const std::string& folder);
std::optional<std::string> target(const std::string& in);
std::optional<Block> blocked(const std::string& path);
// A failed file operation failed for lack of permission (EPERM or EACCES).
bool denied(const std::error_code& error);
bool inTest(const std::string& path);
// The same for a folder to install into, which may also be the scratch folder itself; a
// path that can't be followed to its end is left to the placement checks.
bool folderInTest(const std::string& folder);

// Space.
inline constexpr int64_t roomMargin = 67108864;  // 64 MiB kept free beyond the app
int64_t dirBytes(const std::string& path);
// dirBytes on a background thread, answered back on the main thread.
Task<int64_t> dirBytesAway(std::string path);
std::optional<int64_t> freeBytes(const std::string& path);
// There is room for `size` bytes in `folder`: free space unknown, or size plus the
// margin strictly below it.
bool room(int64_t size, const std::optional<int64_t>& free);

}  // namespace hv
