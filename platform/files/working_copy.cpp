/*
 * Marks folders with an extended attribute, and moves or deletes a folder after checking that it
 * is the one expected. Two routes share the same check, doubtOf: the functions taking a path open
 * the folder anew on each call, while HeldFolder keeps the folder and its parent open between
 * calls. A deletion runs the check on a descriptor, empties the tree through that same descriptor,
 * and goes back to the name for the last step, after comparing device and inode. Renames go
 * through moveChecked, which looks at the result afterwards and tries to undo a wrong one.
 */
#include "platform/files/working_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"
#include "platform/files/tree.h"

namespace hv::platform {
namespace {

int openFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool nothingThere(const std::string& path) {
  struct stat st;
  // ENOTDIR means a parent in the path is no folder, so nothing can stand there. Any other error,
  // such as a refused search, counts as something being there; so does a dangling link, since
  // lstat looks at the link itself.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The checks, on an open folder.
std::optional<std::string> doubtOf(int fd, const std::string& mark) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid()) return "another account\u2019s";
  char value[256];
  ssize_t n = ::fgetxattr(fd, workMarkAttribute, value, sizeof value);
  // A value longer than the buffer fails with ERANGE, so it counts as no mark, as does an empty
  // one.
  if (n <= 0) return "without this program\u2019s mark";
  std::string found(value, static_cast<size_t>(n));
  if (found == mark) return std::nullopt;
  // Same program, another maker: that process's copy, not ours to judge by this mark.
  size_t space = mark.find(' ');
  // The space is part of the comparison, so one identity cannot match as the beginning of a longer
  // one. With mark "a 12", a found "a 34" agrees on "a " and is another process's, while "ab 12"
  // differs at the second character.
  if (space != std::string::npos && found.compare(0, space + 1, mark, 0, space + 1) == 0)
    return "marked by another process";
  return "without this program\u2019s mark";
}

std::optional<std::string> openDoubt(int error) {
  // O_NOFOLLOW together with O_DIRECTORY may report a link at the last name with either error.
  if (error == ELOOP || error == ENOTDIR) return "not a folder";
  return "not open to this account";
}

}  // namespace

bool markWorkingCopy(const std::string& path, const std::string& mark) {
  int fd = openFolder(path);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ::fsetxattr(fd, workMarkAttribute, mark.data(), mark.size(), 0) == 0;
  ::close(fd);
  return ok;
}

void unmarkWorkingCopy(const std::string& path) {
  int fd = openFolder(path);
  if (fd < 0) return;
  (void)::fremovexattr(fd, workMarkAttribute);
  ::close(fd);
}

std::optional<std::string> workingCopyDoubt(const std::string& path, const std::string& mark) {
  if (nothingThere(path)) return std::nullopt;
  int fd = openFolder(path);
  if (fd < 0) return openDoubt(errno);
  std::optional<std::string> doubt = doubtOf(fd, mark);
  ::close(fd);
  return doubt;
}

bool removeWorkingCopy(const std::string& path, const std::string& mark,
                       std::optional<std::string>* doubt) {
  if (doubt) doubt->reset();
  if (nothingThere(path)) return true;
  int fd = openFolder(path);
  std::optional<std::string> why = fd < 0 ? openDoubt(errno) : doubtOf(fd, mark);
  if (why) {
    if (fd >= 0) ::close(fd);
    if (doubt) *doubt = why;
    return false;
  }
  // Taken while the descriptor is open, to be compared with what the name holds once the tree is
  // emptied.
  struct stat opened;
  bool known = ::fstat(fd, &opened) == 0;
  (void)emptyOpenFolder(fd);
  ::close(fd);
  // The emptied folder goes by name; only when the name still holds that very folder.
  struct stat there;
  if (known && ::lstat(path.c_str(), &there) == 0 && there.st_dev == opened.st_dev &&
      there.st_ino == opened.st_ino)
    ::rmdir(path.c_str());
  // A fresh look decides, so failures ignored above still show here. False with `doubt` empty
  // means the deletion was tried but something still stands at the path.
  return nothingThere(path);
}

Moved moveChecked(int dir, const std::string& from, const std::string& to, ItemId expected,
                  int* error) {
  if (error) *error = 0;
  if (int e = renameNewAt(dir, from.c_str(), dir, to.c_str())) {
    if (error) *error = e;
    return Moved::failed;
  }
  if (workingCopyTesting::afterRename) workingCopyTesting::afterRename(dir, from, to);
  struct stat st;
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      ItemId{st.st_dev, st.st_ino} == expected)
    return Moved::moved;
  // Not what was looked at: back under its name, or, with that name taken meanwhile,
  // exchanged with whatever took it, which then stands under `to` untouched.
  int back = renameNewAt(dir, to.c_str(), dir, from.c_str());
  if (back == EEXIST && ::renameat2(dir, to.c_str(), dir, from.c_str(), RENAME_EXCHANGE) == 0)
    back = 0;
  else if (back == EEXIST)
    back = errno;
  if (error) *error = back;
  return Moved::swapped;
}

std::shared_ptr<HeldFolder> HeldFolder::open(const std::string& path) {
  size_t slash = path.rfind('/');
  // "app" gives "." and "app", "/app" gives "/" and "app", "/opt/app" gives "/opt" and "app". A
  // trailing slash leaves the name empty, which is refused below.
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return nullptr;
  }
  // Both descriptors start at -1, so on an early return the destructor closes just what was
  // opened.
  std::shared_ptr<HeldFolder> held(new HeldFolder);
  held->parent_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held->parent_ < 0) return nullptr;
  held->fd_ = ::openat(held->parent_, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (held->fd_ < 0) return nullptr;
  struct stat st;
  if (::fstat(held->fd_, &st) != 0) return nullptr;
  // While the descriptor is open the inode number cannot be reused, so a later match with this id
  // means the same folder.
  held->id_ = {st.st_dev, st.st_ino};
  held->owner_ = st.st_uid;
  held->name_ = name;
  return held;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_ >= 0) ::close(parent_);
}

// Works only inside this process and while this object lives, because "self" is whichever process
// resolves the path.
std::string HeldFolder::reach() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool HeldFolder::inPlace() const {
  struct stat there;
  return ::fstatat(parent_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         ItemId{there.st_dev, there.st_ino} == id_;
}

Moved HeldFolder::moveTo(const std::string& to, int* error) {
  Moved m = moveChecked(parent_, name_, to, id_, error);
  // After a failed or swapped move the old name is kept, and inPlace tells whether it still holds
  // the folder.
  if (m == Moved::moved) name_ = to;
  return m;
}

bool HeldFolder::mark(const std::string& mark) {
  struct stat st;
  return ::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid() &&
         ::fsetxattr(fd_, workMarkAttribute, mark.data(), mark.size(), 0) == 0;
}

void HeldFolder::unmark() { (void)::fremovexattr(fd_, workMarkAttribute); }

bool HeldFolder::remove(const std::string& mark, std::optional<std::string>* doubt) {
  if (doubt) doubt->reset();
  if (std::optional<std::string> why = doubtOf(fd_, mark)) {
    if (doubt) *doubt = why;
    return false;
  }
  (void)emptyOpenFolder(fd_);
  // The emptied folder goes by name; only when the name still holds that very folder.
  // Moved elsewhere meanwhile, it is not gone, even emptied.
  return inPlace() && ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace hv::platform
