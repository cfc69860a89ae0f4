/*
 * Marks folders with an extended attribute, and deletes a marked folder only after checking it
 * through an open descriptor. Marking, checking and removal open the path through one helper that
 * refuses a link, then work on that descriptor, so a rename in the meantime cannot turn the check
 * to another folder. A refusal comes back as a short phrase; an empty optional means no objection.
 */
#include "platform/working_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/tree.h"

namespace hv::platform {
namespace {

int openFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool nothingThere(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The checks, on an open folder.
std::optional<std::string> doubtOf(int fd, const std::string& mark) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid()) return "another account\u2019s";
  char value[256];
  ssize_t n = ::fgetxattr(fd, workMarkAttribute, value, sizeof value);
  // An absent attribute, an empty one and one longer than the 256-byte buffer all end here, the
  // last because fgetxattr then fails with ERANGE.
  if (n <= 0) return "without this program\u2019s mark";
  std::string found(value, static_cast<size_t>(n));
  if (found == mark) return std::nullopt;
  // Same program, another maker: that process's copy, not ours to judge by this mark.
  size_t space = mark.find(' ');
  // Compares up to and including the first space: with mark "app 12", a found "app 7" shares "app
  // " and counts as another process's, while "other 12" does not.
  if (space != std::string::npos && found.compare(0, space + 1, mark, 0, space + 1) == 0)
    return "marked by another process";
  return "without this program\u2019s mark";
}

std::optional<std::string> openDoubt(int error) {
  // Opening a link fails with ELOOP or ENOTDIR, so a link counts as no folder.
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
  struct stat opened;
  bool known = ::fstat(fd, &opened) == 0;
  (void)emptyOpenFolder(fd);
  ::close(fd);
  // The emptied folder goes by name; only when the name still holds that very folder.
  struct stat there;
  if (known && ::lstat(path.c_str(), &there) == 0 && there.st_dev == opened.st_dev &&
      there.st_ino == opened.st_ino)
    ::rmdir(path.c_str());
  // rmdir takes only an empty folder, so a tree that could not be emptied gives false here with
  // `doubt` still unset.
  return nothingThere(path);
}

}  // namespace hv::platform
