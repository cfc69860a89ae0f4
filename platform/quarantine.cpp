#include "platform/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace hv::platform {
namespace {

bool nothingToTake(int error) { return error == ENODATA || error == ENOTSUP; }

// Takes the mark off the entry `name` of the open folder `dir` (AT_FDCWD and a path for
// the top). The entry is opened as a handle that never follows a link and then named
// through that handle, so what is changed is the entry itself, even when someone swaps it
// for a link meanwhile. Answers whether it is free of the mark now.
bool clearAt(int dir, const char* name) {
  int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    ok = false;
  } else if (S_ISLNK(st.st_mode)) {
    ok = true;  // links cannot carry user attributes on this system
  } else {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::removexattr(self.c_str(), quarantineAttribute) == 0) {
      ok = true;
    } else if (nothingToTake(errno)) {
      ok = true;
    } else if (errno == EACCES && st.st_uid == ::geteuid() && !(st.st_mode & S_IWUSR)) {
      // Changing a user attribute takes write permission, which an app's read-only
      // files lack. They are ours: allow writing for the moment, then put the mode back.
      mode_t mode = st.st_mode & 07777;
      if (::chmod(self.c_str(), mode | S_IWUSR) == 0) {
        ok = ::removexattr(self.c_str(), quarantineAttribute) == 0 || nothingToTake(errno);
        ::chmod(self.c_str(), mode);
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool removeQuarantine(const std::string& top) {
  struct stat st;
  if (::lstat(top.c_str(), &st) != 0) return false;
  bool ok = clearAt(AT_FDCWD, top.c_str());
  if (!S_ISDIR(st.st_mode)) return ok;
  walkTree(top, false, [&ok](WalkEntry& e) {
    if (!clearAt(e.dir, e.name)) ok = false;
    return WalkStep::go;
  });
  return ok;
}

}  // namespace hv::platform
