#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/dirents.h"

namespace hv::platform {
namespace {

constexpr uint64_t kLockBits = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
constexpr unsigned kStatxWant = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE;

std::optional<FileStatus> statusOf(int dir, const char* name, bool followLinks) {
  struct statx sx;
  int flags = AT_NO_AUTOMOUNT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dir, name, flags, kStatxWant, &sx) != 0) return std::nullopt;
  FileStatus s;
  s.mode = sx.stx_mode;
  s.uid = sx.stx_uid;
  s.size = static_cast<int64_t>(sx.stx_size);
  // The attribute bits are only ever set for attributes the file system knows, so a
  // file system without lock flags simply never reports one.
  s.locked = (sx.stx_attributes & kLockBits) != 0;
  return s;
}

// One listing buffer per depth, reused across folders at that depth: a large buffer
// means few getdents64 calls per folder, and reusing it keeps allocation out of the walk.
constexpr size_t kListBuffer = 32 * 1024;

class Walker {
 public:
  explicit Walker(const WalkVisit& visit) : visit_(visit) {}

  // Lists the open folder `fd` (entries at `depth`); false once the visitor said stop.
  bool folder(int fd, int depth) {
    if (buffers_.size() < static_cast<size_t>(depth))
      buffers_.push_back(std::make_unique<char[]>(kListBuffer));
    char* buf = buffers_[depth - 1].get();
    for (;;) {
      long got = readDirents(fd, buf, kListBuffer);
      // A listing that fails part way is passed over: what was read has been visited.
      if (got <= 0) return true;
      for (long at = 0; at < got;) {
        auto* d = reinterpret_cast<KernelDirent*>(buf + at);
        at += d->reclen;
        const char* name = d->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        WalkEntry e{fd, name, d->type, depth};
        WalkStep step = visit_(e);
        if (step == WalkStep::stop) return false;
        if (step == WalkStep::skip || !isFolder(e)) continue;
        int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;  // unreadable: go on past it
        bool more = folder(sub, depth + 1);
        ::close(sub);
        if (!more) return false;
      }
    }
  }

 private:
  static bool isFolder(const WalkEntry& e) {
    if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
    struct stat st;
    return ::fstatat(e.dir, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  const WalkVisit& visit_;
  std::vector<std::unique_ptr<char[]>> buffers_;
};

}  // namespace

std::optional<FileStatus> fileStatus(const std::string& path, bool followLinks) {
  return statusOf(AT_FDCWD, path.c_str(), followLinks);
}

std::optional<FileStatus> fileStatusAt(int dir, const char* name) {
  return statusOf(dir, name, false);
}

bool mayAccess(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

bool mayAccessAt(int dir, const char* name, int mode) {
  return ::faccessat(dir, name, mode, AT_EACCESS) == 0;
}

std::optional<int64_t> volumeFree(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

std::optional<std::string> resolveLinks(const std::string& path, int* error) {
  if (path.empty()) {
    if (error) *error = ENOENT;
    return std::nullopt;
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::string out(real);
  std::free(real);
  return out;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 4);
  }
}

bool walkTree(const std::string& top, bool followTop, const WalkVisit& visit) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followTop ? 0 : O_NOFOLLOW);
  int fd = ::open(top.c_str(), flags);
  if (fd < 0) return false;
  Walker walker(visit);
  walker.folder(fd, 1);
  ::close(fd);
  return true;
}

bool plainEntryName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int renameNew(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system that cannot promise the no-replace rename: look first, then rename. A
  // plain rename would otherwise put a folder over an empty one, or a file over a file.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace hv::platform
