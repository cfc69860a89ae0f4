#include "main/uninstall/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "main/constants.h"
#include "main/setup.h"

namespace hv {
namespace {

bool linkOrNotDir(int error) { return error == ELOOP || error == ENOTDIR; }

// Empties the folder open at `dir` (and closes it). Folders are entered only by a
// descriptor opened without following links, relative to their parent, so a link
// anywhere in the tree is removed as a link and a folder swapped for a link while we
// work is never entered. Folders on another file system (a mount inside the tree) are
// not entered either.
void emptyFolder(int dir, dev_t device) {
  int listing = ::dup(dir);
  if (listing < 0) {
    ::close(dir);
    return;
  }
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    ::close(dir);
    return;
  }
  // Read the whole listing first: removing entries while reading may skip some.
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back({e->d_name, e->d_type});
  }
  ::closedir(d);

  for (const Entry& e : entries) {
    const char* name = e.name.c_str();
    bool folder = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder) {
      ::unlinkat(dir, name, 0);
      continue;
    }
    if (removeTesting::beforeEntering) removeTesting::beforeEntering(dir, name);
    int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      // A link put in its place goes as a link; an unreadable folder may still be empty.
      ::unlinkat(dir, name, linkOrNotDir(errno) ? 0 : AT_REMOVEDIR);
      continue;
    }
    struct stat st;
    if (::fstat(sub, &st) == 0 && st.st_dev == device) {
      emptyFolder(sub, device);
    } else {
      ::close(sub);
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
  }
  ::close(dir);
}

}  // namespace

bool nothingAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

bool removeTree(const std::string& path) {
  if (path.empty()) return nothingAt(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return nothingAt(path);
  if (S_ISDIR(st.st_mode)) {
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
      struct stat opened;
      if (::fstat(dir, &opened) == 0) {
        emptyFolder(dir, opened.st_dev);
      } else {
        ::close(dir);
      }
      ::rmdir(path.c_str());
    } else if (linkOrNotDir(errno)) {
      ::unlink(path.c_str());
    } else {
      ::rmdir(path.c_str());
    }
  } else {
    // A file, or a link: the link goes, whatever it points to stays.
    ::unlink(path.c_str());
  }
  // Judged by looking, without following links: a link left behind is still something.
  return nothingAt(path);
}

Task<bool> removeAway(std::string path) {
  // Named before the await: GCC 12 destroys a lambda written inside co_await twice.
  auto work = [path = std::move(path)] { return removeTree(path); };
  co_return co_await offMain(std::move(work));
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
