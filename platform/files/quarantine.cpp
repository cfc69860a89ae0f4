#include "platform/files/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/files.h"

namespace hv::platform {
namespace {

bool nothingToTake(int error) { return error == ENODATA || error == ENOTSUP; }

// A path that reaches the open descriptor `fd` itself, or the entry `name` of the open
// folder `fd`, for the calls that take no descriptor.
std::string fdPath(int fd, const char* name = nullptr) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (name) path.append("/").append(name);
  return path;
}

// Takes the mark off an item of ours that lacks write permission: changing a user
// attribute takes it. The entry is opened as a handle that never follows a link and then
// named through that handle, so what is changed is the entry itself, even when someone
// swaps it for a link meanwhile; write permission is allowed for the moment and the mode
// put back. Answers whether the item is free of the mark now.
bool clearReadOnly(int dir, const char* name) {
  int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
      !(st.st_mode & S_IWUSR)) {
    std::string self = fdPath(fd);
    mode_t mode = st.st_mode & 07777;
    if (::chmod(self.c_str(), mode | S_IWUSR) == 0) {
      ok = ::removexattr(self.c_str(), quarantineAttribute) == 0 || nothingToTake(errno);
      ::chmod(self.c_str(), mode);
    }
  }
  ::close(fd);
  return ok;
}

// Takes the mark off the entry `name` of the open folder `dir` (AT_FDCWD and a path for
// the top), in one call for the common case: the entry is named through its open folder
// and the call never follows a link at the end, so it acts on the entry itself. Links
// cannot carry user attributes here and count as free of the mark. Answers whether the
// entry is free of the mark now.
bool clearAt(int dir, const char* name, unsigned char type) {
  if (type == DT_LNK) return true;
  std::string path = dir == AT_FDCWD ? std::string(name) : fdPath(dir, name);
  if (::lremovexattr(path.c_str(), quarantineAttribute) == 0 || nothingToTake(errno)) return true;
  int error = errno;
  if (error == EPERM) {
    // What a link answers when asked to drop a user attribute.
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }
  return error == EACCES && clearReadOnly(dir, name);
}

}  // namespace

bool removeQuarantine(const std::string& top) {
  struct stat st;
  if (::lstat(top.c_str(), &st) != 0) return false;
  bool ok = clearAt(AT_FDCWD, top.c_str(), S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN);
  if (!S_ISDIR(st.st_mode)) return ok;
  walkTree(top, false, [&ok](WalkEntry& e) {
    if (!clearAt(e.dir, e.name, e.type)) ok = false;
    return WalkStep::go;
  });
  return ok;
}

}  // namespace hv::platform
