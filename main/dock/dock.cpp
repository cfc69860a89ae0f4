#include "main/dock/dock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "main/constants.h"
#include "platform/data/text.h"
#include "platform/desktop/preferences.h"

extern char** environ;

namespace hv {

namespace dockTesting {
std::string killer = "/usr/bin/killall";
}  // namespace dockTesting

namespace {

using platform::Plist;

const char kTiles[] = "persistent-apps";

bool isDictNode(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }

// The stored tile list. Nothing stored is an empty list; something stored that is not a
// list of dictionaries gives nothing, so that callers can leave it alone.
std::optional<Plist> storedTiles() {
  Plist value = platform::copyAppValue(kTiles, dockDomain());
  if (!value) return Plist::array();
  if (!value.isArray()) return std::nullopt;
  for (uint32_t i = 0; i < value.size(); ++i) {
    if (!isDictNode(value.item(i))) return std::nullopt;
  }
  return value;
}

bool sameLetters(const std::string& a, const char* b) {
  if (a.size() != std::char_traits<char>::length(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The percent-decoded path of a file URL that names a file on this machine (no host, or
// "localhost"). Absent for any other text: no URL, a URL of another scheme or another
// host, or one whose escapes do not decode. Spaces and non-ASCII letters that a writer
// left unescaped are taken as they stand, so such a tile still finds its path.
std::optional<std::string> localFilePath(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || !sameLetters(text.substr(0, colon), "file"))
    return std::nullopt;
  std::string rest = text.substr(colon + 1);
  // The query and the fragment are no part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && !sameLetters(host, "localhost")) return std::nullopt;
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  return platform::percentDecode(rest);
}

// The record the Dock keeps for an application tile, for an absolute standardized path.
Plist tileFor(const std::string& path) {
  std::string url = "file://" + platform::percentEncodePath(path);
  // A bundle is a folder, and a folder's URL ends with a slash.
  if (url.back() != '/') url += '/';
  Plist fileData = Plist::dict();
  fileData.set("_CFURLString", Plist::text(url));
  fileData.set("_CFURLStringType", Plist::integer(15));
  Plist tileData = Plist::dict();
  tileData.set("file-data", std::move(fileData));
  Plist tile = Plist::dict();
  tile.set("tile-type", Plist::text("file-tile"));
  tile.set("tile-data", std::move(tileData));
  return tile;
}

bool namesPath(plist_t entry, const std::string& path) {
  std::optional<std::string> named = entryPath(entry);
  return named && platform::canonicallyEqual(*named, path);
}

// Runs the process killer and waits for it. Its words and its exit status say nothing
// the program acts on; a killer that cannot be started is passed over.
void restartDock() {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string program = dockTesting::killer;
  std::string arg = "Dock";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int started = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string dockDomain() { return Test::on() ? "ai.halvik.setup.docktest" : "com.apple.dock"; }

platform::Plist dockEntries() {
  std::optional<Plist> tiles = storedTiles();
  return tiles ? std::move(*tiles) : Plist::array();
}

std::optional<std::string> entryPath(plist_t entry) {
  plist_t fileData = platform::dictItem(platform::dictItem(entry, "tile-data"), "file-data");
  std::optional<std::string> text = platform::textOf(platform::dictItem(fileData, "_CFURLString"));
  if (!text) return std::nullopt;
  if (std::optional<std::string> path = localFilePath(*text)) return standardize(*path);
  // Not a file URL: other tools write plain paths, matched as such.
  return standardize(*text);
}

void dockApply(const platform::Plist& list) {
  const std::string domain = dockDomain();
  platform::setAppValue(kTiles, list, domain);
  platform::appSynchronize(domain);
  if (Test::on()) return;
  restartDock();
}

void dockAdd(const std::string& path) {
  // A stored value that is not a tile list is someone else's to mend; writing a list in its
  // place would lose it, so it is left as it is.
  std::optional<Plist> tiles = storedTiles();
  if (!tiles) return;
  const std::string target = standardize(path);
  // The Dock finds an app only by an absolute path.
  if (target.empty() || target[0] != '/') return;
  for (uint32_t i = 0; i < tiles->size(); ++i) {
    if (namesPath(tiles->item(i), target)) return;
  }
  tiles->append(tileFor(target));
  dockApply(*tiles);
}

bool dockHolds(const std::string& path) {
  Plist tiles = dockEntries();
  const std::string target = standardize(path);
  for (uint32_t i = 0; i < tiles.size(); ++i) {
    if (namesPath(tiles.item(i), target)) return true;
  }
  return false;
}

void dockRemove(const std::string& path) {
  Plist tiles = dockEntries();
  const std::string target = standardize(path);
  if (target.empty()) return;
  Plist kept = Plist::array();
  for (uint32_t i = 0; i < tiles.size(); ++i) {
    plist_t entry = tiles.item(i);
    if (!namesPath(entry, target)) kept.append(platform::copyOf(entry));
  }
  if (kept.size() < tiles.size()) dockApply(kept);
}

}  // namespace hv
