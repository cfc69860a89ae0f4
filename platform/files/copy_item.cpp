#include "platform/files/copy_item.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/files/quarantine.h"

namespace hv::platform::copying {
namespace {

// The most one call moves: small enough that a stop is seen within milliseconds, large
// enough that the calls cost nothing beside the data.
constexpr size_t kChunk = 1 << 20;
// The buffer of the last fallback, per thread.
constexpr size_t kBuffer = 256 * 1024;

// Answers that only say the file systems can't do this, whatever the file.
bool notOffered(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS || error == EXDEV;
}

int readWrite(int in, int out, off_t at, size_t n, std::vector<char>& buffer, ssize_t& moved) {
  if (buffer.size() < kBuffer) buffer.resize(kBuffer);
  ssize_t got = ::pread(in, buffer.data(), std::min(n, buffer.size()), at);
  if (got < 0) return errno;
  for (ssize_t done = 0; done < got;) {
    ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(got - done), at + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += w;
  }
  moved = got;
  return 0;
}

// Moves up to `n` bytes at offset `at` of `in` to the same offset of `out`, by the best
// means offered; `moved` is 0 at the end of the source.
int moveSome(int in, int out, off_t at, size_t n, Movers& movers, std::vector<char>& buffer,
             ssize_t& moved) {
  if (!movers.noRange.load(std::memory_order_relaxed)) {
    loff_t from = at, to = at;
    moved = ::copy_file_range(in, &from, out, &to, n, 0);
    if (moved >= 0) return 0;
    int error = errno;
    if (error == EINTR) return EINTR;
    if (notOffered(error)) {
      movers.noRange = true;
    } else if (error != EINVAL) {
      return error;
    }
  }
  if (!movers.noSendfile.load(std::memory_order_relaxed)) {
    off_t from = at;
    if (::lseek(out, at, SEEK_SET) < 0) return errno;
    moved = ::sendfile(out, in, &from, n);
    if (moved >= 0) return 0;
    int error = errno;
    if (error == EINTR) return EINTR;
    if (error != EINVAL && !notOffered(error)) return error;
    movers.noSendfile = true;
  }
  return readWrite(in, out, at, n, buffer, moved);
}

// Copies every extended attribute but the quarantine mark from one item to another, with
// the calls given; failures are passed over.
void copyXattrs(const std::function<ssize_t(char*, size_t)>& list,
                const std::function<ssize_t(const char*, void*, size_t)>& get,
                const std::function<int(const char*, const void*, size_t)>& set,
                std::vector<char>& scratch) {
  ssize_t size = list(nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<size_t>(size), '\0');
  size = list(names.data(), names.size());
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (std::strcmp(name, quarantineAttribute) == 0) continue;
    // What the kernel and security modules trust (file capabilities, labels, trusted
    // attributes) is never recreated: a payload can't hand itself powers that way.
    if (std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0) continue;
    ssize_t length = get(name, nullptr, 0);
    if (length < 0) continue;
    if (scratch.size() < static_cast<size_t>(length)) scratch.resize(static_cast<size_t>(length));
    length = get(name, scratch.data(), scratch.size());
    if (length < 0) continue;
    (void)set(name, scratch.data(), static_cast<size_t>(length));
  }
}

std::string entryPath(int dir, const char* name) {
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

}  // namespace

int cloneWhole(int in, int out, Movers& movers) {
  if (movers.noClone.load(std::memory_order_relaxed)) return EOPNOTSUPP;
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  const int error = errno;
  if (notOffered(error) || error == EINVAL) movers.noClone = true;
  return error;
}

int copyData(int in, int out, int64_t size, const std::atomic<bool>& stop, Movers& movers,
             std::vector<char>& buffer, std::atomic<int64_t>& counted) {
  if (size <= 0) return 0;
  if (cloneWhole(in, out, movers) == 0) {
    counted.fetch_add(size, std::memory_order_relaxed);
    return 0;
  }
  const off_t length = static_cast<off_t>(size);
  off_t pos = 0, written = 0;
  int64_t told = 0;  // of the bytes added to `counted`
  bool holes = true;  // the file system tells where data lies
  while (pos < length) {
    off_t data = pos, end = length;
    if (holes) {
      data = ::lseek(in, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but a hole from here on
      if (data < 0) {
        holes = false;
        data = pos;
      } else {
        end = ::lseek(in, data, SEEK_HOLE);
        if (end < 0 || end > length) end = length;
      }
    }
    if (data >= length) break;
    while (data < end) {
      if (stop.load(std::memory_order_relaxed)) return ECANCELED;
      ssize_t moved = 0;
      size_t n = static_cast<size_t>(std::min<off_t>(end - data, kChunk));
      int error = moveSome(in, out, data, n, movers, buffer, moved);
      if (error == EINTR) continue;
      if (error) return error;
      if (moved == 0) {  // the file is shorter than it was
        end = length;
        pos = length;
        break;
      }
      data += moved;
      written = data;
      counted.fetch_add(moved, std::memory_order_relaxed);
      told += moved;
    }
    pos = std::max(pos, end);
  }
  // A file that ends in a hole gets its length without data.
  if (written < length && ::ftruncate(out, length) != 0) return errno;
  // Its holes count for its length as a size of the tree counts it.
  counted.fetch_add(size - told, std::memory_order_relaxed);
  return 0;
}

mode_t keptMode(const struct stat& st) {
  // A set-id bit hands out the rights of an owner or group to whoever runs the file: an
  // app bundle needs none, and root would otherwise recreate a set-user-id-root program.
  return st.st_mode & 07777 & ~(S_ISUID | S_ISGID);
}

gid_t keptGroup(const struct stat& st) {
  if (st.st_gid == ::getegid()) return st.st_gid;
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
      if (groups[static_cast<size_t>(i)] == st.st_gid) return st.st_gid;
  }
  return static_cast<gid_t>(-1);
}

int copyAttributes(int in, int out, const struct stat& st, std::vector<char>& scratch) {
  // The copy is the installing account's: it made it. Only a group of that account is
  // kept; any other owner or group is not recreated, also when root installs.
  if (gid_t group = keptGroup(st); group != static_cast<gid_t>(-1))
    (void)::fchown(out, static_cast<uid_t>(-1), group);
  struct stat now;
  if (::fstat(out, &now) != 0) return errno;
  copyXattrs([in](char* b, size_t n) { return ::flistxattr(in, b, n); },
             [in](const char* k, void* v, size_t n) { return ::fgetxattr(in, k, v, n); },
             [out](const char* k, const void* v, size_t n) { return ::fsetxattr(out, k, v, n, 0); },
             scratch);
  if (::fchmod(out, keptMode(st)) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return errno;
  return 0;
}

int copyAttributesAt(int fromDir, int toDir, const char* name, const struct stat& st,
                     std::vector<char>& scratch) {
  if (gid_t group = keptGroup(st); group != static_cast<gid_t>(-1))
    (void)::fchownat(toDir, name, static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW);
  // Named through the open folders, and never following the entry itself.
  const std::string from = entryPath(fromDir, name), to = entryPath(toDir, name);
  copyXattrs(
      [&](char* b, size_t n) { return ::llistxattr(from.c_str(), b, n); },
      [&](const char* k, void* v, size_t n) { return ::lgetxattr(from.c_str(), k, v, n); },
      [&](const char* k, const void* v, size_t n) { return ::lsetxattr(to.c_str(), k, v, n, 0); },
      scratch);
  if (!S_ISLNK(st.st_mode) && ::fchmodat(toDir, name, keptMode(st), 0) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(toDir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

}  // namespace hv::platform::copying
