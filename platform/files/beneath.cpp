#include "platform/files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hv::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Without openat2 (kernels before 5.6): every component opened on its own without
// following any link at all, which refuses more than needed but never leaves `root`.
int openPathNoLinks(int root, const std::string& relative, int* error) {
  int at = ::dup(root);
  if (at < 0) {
    *error = errno;
    return -1;
  }
  size_t begin = 0;
  while (true) {
    size_t end = relative.find('/', begin);
    const bool last = end == std::string::npos;
    std::string part = relative.substr(begin, last ? std::string::npos : end - begin);
    if (part == "..") {
      ::close(at);
      *error = EXDEV;
      return -1;
    }
    int next =
        ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    int saved = errno;
    ::close(at);
    if (next < 0) {
      // A link on the way can't be told apart from one leading out: both are refused.
      *error = saved == ELOOP || saved == ENOTDIR ? EXDEV : saved;
      return -1;
    }
    if (last) return next;
    at = next;
    begin = end + 1;
  }
}

// An O_PATH descriptor of `relative` beneath `root`, or -1 with the reason in `error`.
int openPathBeneath(int root, const std::string& relative, int* error) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS) return openPathNoLinks(root, relative, error);
  *error = errno;
  return -1;
}

BeneathRefusal refusalOf(int error) {
  switch (error) {
    case EXDEV:
    case ELOOP:
      return BeneathRefusal::outside;
    default:
      return BeneathRefusal::missing;
  }
}

// The plain file `relative` beneath `root` as an O_PATH descriptor and its status.
BeneathRefusal findRegular(const std::string& root, const std::string& relative, int* out,
                           struct stat* st) {
  *out = -1;
  if (relative.empty() || relative[0] == '/') return BeneathRefusal::outside;
  Fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return BeneathRefusal::missing;
  int error = 0;
  int fd = openPathBeneath(top.get(), relative, &error);
  if (fd < 0) return refusalOf(error);
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return BeneathRefusal::notRegular;
  }
  *out = fd;
  return BeneathRefusal::none;
}

}  // namespace

bool regularBeneath(const std::string& root, const std::string& relative) {
  int fd = -1;
  struct stat st;
  BeneathRefusal refusal = findRegular(root, relative, &fd, &st);
  if (fd >= 0) ::close(fd);
  return refusal == BeneathRefusal::none;
}

BeneathRead readBeneath(const std::string& root, const std::string& relative, size_t limit) {
  BeneathRead result;
  int found = -1;
  struct stat st;
  result.refusal = findRegular(root, relative, &found, &st);
  Fd path(found);
  if (result.refusal != BeneathRefusal::none) return result;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
    result.refusal = BeneathRefusal::tooLarge;
    return result;
  }
  // The very file checked, opened for reading through its descriptor: nothing can be
  // swapped in between. Non-blocking all the same, and never a controlling terminal.
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  Fd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat again;
  if (file.get() < 0 || ::fstat(file.get(), &again) != 0 || again.st_dev != st.st_dev ||
      again.st_ino != st.st_ino || !S_ISREG(again.st_mode)) {
    result.refusal = BeneathRefusal::unreadable;
    return result;
  }
  // The file may grow while it is read: one byte past the limit tells.
  std::string bytes;
  bytes.resize(limit + 1);
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.refusal = BeneathRefusal::unreadable;
      return result;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > limit) {
    result.refusal = BeneathRefusal::tooLarge;
    return result;
  }
  bytes.resize(have);
  result.bytes = std::move(bytes);
  return result;
}

std::string refusalWords(BeneathRefusal refusal) {
  switch (refusal) {
    case BeneathRefusal::none:
      return "was read";
    case BeneathRefusal::missing:
      return "is missing";
    case BeneathRefusal::outside:
      return "leads outside the app";
    case BeneathRefusal::notRegular:
      return "is not a plain file";
    case BeneathRefusal::tooLarge:
      return "is too large";
    case BeneathRefusal::unreadable:
      return "could not be read";
  }
  return "could not be read";
}

}  // namespace hv::platform
