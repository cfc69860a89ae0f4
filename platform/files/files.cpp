#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace hv::platform {
namespace {

constexpr uint64_t kLockBits = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
constexpr unsigned kStatxWant = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE;

std::optional<FileStatus> statusOf(int dir, const char* name, int flags, unsigned want) {
  struct statx sx;
  if (::statx(dir, name, flags | AT_NO_AUTOMOUNT, want, &sx) != 0) return std::nullopt;
  FileStatus s;
  s.mode = sx.stx_mode;
  // The owner is taken only when it was asked for and the file system filled it in, so 0 stands
  // for root as well as for an owner that is not known.
  s.uid = (sx.stx_mask & STATX_UID) && (want & STATX_UID) ? sx.stx_uid : 0;
  s.size = want & STATX_SIZE ? static_cast<int64_t>(sx.stx_size) : 0;
  // The attribute bits are only ever set for attributes the file system knows, so a
  // file system without lock flags simply never reports one.
  s.locked = (sx.stx_attributes & kLockBits) != 0;
  return s;
}

}  // namespace

std::optional<FileStatus> fileStatus(const std::string& path, bool followLinks) {
  return statusOf(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, kStatxWant);
}

std::optional<FileStatus> fileStatusAt(int dir, const char* name) {
  return statusOf(dir, name, AT_SYMLINK_NOFOLLOW, kStatxWant);
}

std::optional<FileStatus> quickStatusAt(int dir, const char* name, bool withSize) {
  const unsigned want = STATX_TYPE | STATX_MODE | (withSize ? STATX_SIZE : 0);
  // AT_STATX_DONT_SYNC accepts cached attributes, so on a network file system the answer may lag
  // behind the server.
  return statusOf(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, want);
}

bool mayAccess(const std::string& path, int mode) {
  // AT_EACCESS checks with the effective ids, where a plain access check would use the real ones.
  // A missing item answers false too.
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

bool mayAccessAt(int dir, const char* name, int mode) {
  return ::faccessat(dir, name, mode, AT_EACCESS) == 0;
}

std::optional<int64_t> volumeFree(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // Both factors can be 64 bits wide, so the product is formed in 128 bits and then capped at
  // INT64_MAX instead of wrapping.
  unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

std::optional<std::string> resolveLinks(const std::string& path, int* error) {
  if (path.empty()) {
    if (error) *error = ENOENT;
    return std::nullopt;
  }
  // With a null buffer realpath allocates the result itself, which is why it is freed once copied.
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
    // A write that takes nothing counts as a failure, since trying again could loop forever.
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
    // readlink cuts a long target short without saying so, so only an answer that leaves room in
    // the buffer is known to be whole. A target of 300 bytes fills the first 256 and is read again
    // with 1024; the last try is at 65536.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 4);
  }
}

bool walkTree(const std::string& top, bool followTop, const WalkVisit& visit,
              const WalkTrouble& trouble, unsigned threads) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followTop ? 0 : O_NOFOLLOW);
  int fd = ::open(top.c_str(), flags);
  if (fd < 0) return false;
  const WalkHooks hooks{visit, trouble, {}};
  WalkEnd end = threads == 1 ? walkOpenFolder(fd, hooks) : walkOpenFolderShared(fd, hooks, threads);
  ::close(fd);
  // Only a lost walk is a failure here; an end brought about by a hook still answers true.
  return end != WalkEnd::lost;
}
std::optional<std::string> readRegular(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  // The size check turns away a large file before anything is read; the loop below checks again,
  // because the size may change meanwhile. What is returned is what was read up to the end, not
  // what fstat promised.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A file that grew past the limit while it was read is refused all the same.
      if (n < 0 || data.size() + static_cast<size_t>(n) > limit) break;
      if (n == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

namespace {

// A hidden temporary file beside `path`, holding `bytes` with the permission bits that
// replaceFile promises; not yet flushed. Its descriptor, or -1 (nothing left behind).
int writeAside(const std::string& path, const std::string& bytes, std::optional<mode_t> mode,
               std::string& temp) {
  // A path that is empty or ends in a slash has no last name to build the temporary one from.
  if (path.empty() || path.back() == '/') return -1;
  size_t slash = path.rfind('/');
  size_t cut = slash == std::string::npos ? 0 : slash + 1;
  // For "/a/b.txt" this gives "/a/.b.txt.XXXXXX". Staying in the same folder keeps the later
  // rename within one file system, and mkostemp writes the final letters into `temp`, so the
  // caller learns the real name.
  temp = path.substr(0, cut) + "." + path.substr(cut) + ".XXXXXX";
  // mkostemp creates the file exclusively: it never opens something already there.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (!mode) {
    struct stat st;
    // lstat, so a link at `path` doesn't lend the mode of its target: the link itself is what gets
    // replaced.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      // With a umask of 022 this gives 0644.
      mode = 0666 & ~mask;
    }
  }
  // mkostemp creates the file with mode 0600, so the wanted bits have to be set explicitly; fchmod
  // is not narrowed by the umask.
  if (::fchmod(fd, *mode) == 0 && writeAll(fd, bytes)) return fd;
  ::close(fd);
  ::unlink(temp.c_str());
  return -1;
}

// Runs `flush(i)` for every i below `n`, each on a thread of its own but the last, so
// that flushes waiting on the disk wait together. Where no thread can be had (the
// account near its process limit), the rest are done here, one after the other.
template <typename Flush>
void sideBySide(size_t n, Flush flush) {
  std::vector<std::thread> threads;
  size_t i = 0;
  for (; i + 1 < n; ++i) {
    try {
      threads.emplace_back(flush, i);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (; i < n; ++i) flush(i);
  for (std::thread& t : threads) t.join();
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& bytes, std::optional<mode_t> mode) {
  std::string temp;
  int fd = writeAside(path, bytes, mode, temp);
  if (fd < 0) return false;
  // The data is on the disk before the name exposes it, and the name before anyone
  // relies on it.
  bool ok = flushOpen(fd) == 0;
  // close stands first so that it runs even when the flush failed; its own error also stops the
  // rename.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  return flushParent(path) == 0;
}

std::vector<bool> replaceFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  const size_t n = files.size();
  std::vector<std::string> temps(n);
  std::vector<int> fds(n, -1);
  // Chars rather than vector<bool>, whose packed bits would make threads setting neighbouring
  // entries write to the same memory.
  std::vector<char> ok(n, 0);
  for (size_t i = 0; i < n; ++i)
    fds[i] = writeAside(files[i].first, files[i].second, std::nullopt, temps[i]);
  sideBySide(n, [&](size_t i) {
    if (fds[i] < 0) return;
    ok[i] = flushOpen(fds[i]) == 0;
    ok[i] = ::close(fds[i]) == 0 && ok[i];
  });
  // Each file's folder, as an index into the folders that received one.
  std::vector<std::string> folders;
  std::vector<size_t> folderOf(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (fds[i] < 0) continue;
    if (ok[i]) ok[i] = ::rename(temps[i].c_str(), files[i].first.c_str()) == 0;
    if (!ok[i]) {
      ::unlink(temps[i].c_str());
      continue;
    }
    const std::string folder = parentFolder(files[i].first);
    auto at = std::find(folders.begin(), folders.end(), folder);
    // For a folder not seen before this is the current size of `folders`, which is the index the
    // push_back below gives it. Files that share a folder share one flush.
    folderOf[i] = static_cast<size_t>(at - folders.begin());
    if (at == folders.end()) folders.push_back(folder);
  }
  std::vector<int> refused(folders.size(), 0);
  sideBySide(folders.size(), [&](size_t i) { refused[i] = flushFolder(folders[i]); });
  std::vector<bool> placed(n, false);
  // A file that failed earlier keeps index 0 in `folderOf`, which may not exist when no folder
  // received a file; testing `ok` first keeps it from being looked up.
  for (size_t i = 0; i < n; ++i) placed[i] = ok[i] && refused[folderOf[i]] == 0;
  return placed;
}

int flushOpen(int fd) {
  if (flushTesting::refuse) {
    if (int error = flushTesting::refuse(fd, false)) return error;
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 0;
  const int error = errno;
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP ? 0 : error;
}

int flushVolume(int fd) {
  if (flushTesting::refuse) {
    if (int error = flushTesting::refuse(fd, true)) return error;
  }
  int result;
  do {
    result = ::syncfs(fd);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 0;
  const int error = errno;
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP ? 0 : error;
}

int flushFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int error = flushOpen(fd);
  ::close(fd);
  return error;
}

std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a/b" gives "/a", while "/a" gives "/", since cutting at the slash would leave an empty path.
  return slash == 0 ? "/" : path.substr(0, slash);
}

int flushParent(const std::string& path) { return flushFolder(parentFolder(path)); }

// Offset 0 with length 0 means the whole file up to its end. This only gets the writing going and
// promises nothing durable, so flushOpen is still needed.
void startWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return false;
  (void)flushParent(path);
  return true;
}

bool plainEntryName(const std::string& name) {
  // The zero byte is refused because a C call would stop reading the name there and act on a
  // shorter one.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int renameNew(const std::string& from, const std::string& to) {
  return renameNewAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

int renameNewAt(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  // Only these two errors suggest that the flag isn't supported; any other, EEXIST included, is
  // the real answer and is passed on.
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system that cannot promise the no-replace rename: look first, then rename. A
  // plain rename would otherwise put a folder over an empty one, or a file over a file.
  struct stat st;
  // Only a clear ENOENT lets the rename go ahead. When the look itself fails for another reason,
  // the target is treated as taken.
  if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return EEXIST;
  return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

}  // namespace hv::platform
