#include "platform/data/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hv::platform {
namespace {

// Opens for appending without following a link at the last component, and without
// blocking on a FIFO someone put there; only a regular file is kept open.
int openForAppend(const std::string& path) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sameFile(int fd, const std::string& path) {
  struct stat open, there;
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         open.st_dev == there.st_dev && open.st_ino == there.st_ino;
}

}  // namespace

std::string rotatedPath(const std::string& path) { return path + ".1"; }

bool appendLine(const LogFile& log, const std::string& line) {
  const std::string text = line + "\n";
  const int64_t half = log.limit / 2;
  // A line longer than half the limit could never be kept within it.
  if (static_cast<int64_t>(text.size()) > half) return false;
  for (int round = 0; round < 2; ++round) {
    int fd = openForAppend(log.path);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    if (st.st_size + static_cast<int64_t>(text.size()) > half) {
      // One writer rotates; the others wait for it and then find a fresh file. The lock
      // only orders rotations: appends never take it, and O_APPEND keeps them whole.
      if (::flock(fd, LOCK_EX) == 0) {
        if (sameFile(fd, log.path) && ::fstat(fd, &st) == 0 &&
            st.st_size + static_cast<int64_t>(text.size()) > half) {
          (void)::rename(log.path.c_str(), rotatedPath(log.path).c_str());
        }
      }
      ::close(fd);
      continue;  // the file at the path is another one now
    }
    ssize_t n;
    do {
      n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
  }
  return false;
}

}  // namespace hv::platform
