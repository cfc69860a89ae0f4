#include "main/uninstall/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "main/constants.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/files/tree.h"
#include "platform/files/working_copy.h"

namespace hv {

bool nothingAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

bool removeTree(const std::string& path) {
  if (path.empty()) return nothingAt(path);
  // Opened first, without following a link, and judged on what was opened: a folder is
  // emptied through that descriptor (the tree walked with a bounded number of descriptors
  // however deep it is), and anything else at the path, a link included, goes by itself:
  // a link goes, whatever it points to stays.
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (dir >= 0) {
    (void)platform::emptyOpenFolder(dir);
    ::close(dir);
    ::rmdir(path.c_str());
  } else if (errno == ELOOP || errno == ENOTDIR) {
    ::unlink(path.c_str());
  } else {
    // A folder this account may not list: it goes only when it is empty.
    ::rmdir(path.c_str());
  }
  // Judged by looking, without following links: a link left behind is still something.
  return nothingAt(path);
}

Task<bool> removeAway(std::string path) {
  // Named before the await: GCC 12 destroys a lambda written inside co_await twice.
  auto work = [path = std::move(path)] { return removeTree(path); };
  co_return co_await offMain(std::move(work));
}

std::string workMark(int32_t pid) { return "ai.halvik.setup " + std::to_string(pid); }

void saidLeftAlone(const std::string& path, const std::string& why) {
  walk("left alone, no working copy of this program (" + why + "): " + path);
}

Task<bool> removeWorkingAway(std::string path, int32_t pid) {
  struct Outcome {
    bool gone;
    std::optional<std::string> doubt;
  };
  // Named before the await: GCC 12 destroys a lambda written inside co_await twice.
  auto work = [path, mark = workMark(pid)] {
    Outcome o;
    o.gone = platform::removeWorkingCopy(path, mark, &o.doubt);
    return o;
  };
  Outcome o = co_await offMain(std::move(work));
  if (o.doubt) saidLeftAlone(path, *o.doubt);
  co_return o.gone;
}

std::string supportDir() {
  if (Test::on()) return join(*Test::apps(), ".support/Halvik Desktop");
  return join(home(), "Library/Application Support/Halvik Desktop");
}

std::string settingsFile() { return join(supportDir(), "setup.json"); }

std::string libraryRoot() {
  if (Test::on()) return join(*Test::apps(), ".library");
  return join(home(), "Library");
}

std::vector<std::string> dataList() {
  const std::string lib = libraryRoot();
  return {
      supportDir(),
      join(lib, "Caches/" + appId),
      join(lib, "Caches/" + appId + ".ShipIt"),
      join(lib, "Caches/" + appId + ".ShipIt.hv"),
      join(lib, "Caches/" + appId + ".setup-hold"),
      join(lib, "Caches/halvik-desktop-updater"),
      join(lib, "HTTPStorages/" + appId),
      join(lib, "Preferences/" + appId + ".plist"),
      join(lib, "Saved Application State/" + appId + ".savedState"),
      join(lib, "Logs/Halvik Desktop"),
  };
}

Task<void> Setup::clean(bool removeData) {
  // The settings file goes with every uninstall, data or not.
  ::unlink(settingsFile().c_str());
  if (!removeData) co_return;
  // One after another, each awaited: an entry that stays does not stop the next.
  for (const std::string& entry : dataList()) (void)co_await removeAway(entry);
  forgot = true;
}

}  // namespace hv
