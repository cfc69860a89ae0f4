#include "platform/files/tree_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 1 << 18;

struct Pair {
  std::string model, copy;
  off_t size = 0;
};

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads exactly `n` bytes unless the file ends first: the count read, or -1.
ssize_t readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool sameBytes(const Pair& p, char* a, char* b, const std::atomic<bool>& differs) {
  Fd x(::open(p.model.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  Fd y(::open(p.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (x.fd < 0 || y.fd < 0) return false;
  struct stat sx, sy;
  // The items may have changed since they were listed: only regular files of the listed
  // size are compared.
  if (::fstat(x.fd, &sx) != 0 || ::fstat(y.fd, &sy) != 0 || !S_ISREG(sx.st_mode) ||
      !S_ISREG(sy.st_mode) || sx.st_size != p.size || sy.st_size != p.size)
    return false;
  // The same file on both sides (a hard link across, or the model compared with itself).
  if (sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino) return true;
  (void)::posix_fadvise(x.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  (void)::posix_fadvise(y.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (off_t left = p.size; left > 0;) {
    if (differs.load(std::memory_order_relaxed)) return false;
    size_t n = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(kChunk)));
    if (readFull(x.fd, a, n) != static_cast<ssize_t>(n) ||
        readFull(y.fd, b, n) != static_cast<ssize_t>(n) || std::memcmp(a, b, n) != 0)
      return false;
    left -= static_cast<off_t>(n);
  }
  return true;
}

}  // namespace

bool sameTree(const std::string& model, const std::string& copy, std::optional<uid_t> owner) {
  std::error_code ec;
  // The model may be reached through a link (the payload may be one); below it, none is followed.
  struct stat topModel, topCopy;
  if (::stat(model.c_str(), &topModel) != 0 || !S_ISDIR(topModel.st_mode)) return false;
  if (::lstat(copy.c_str(), &topCopy) != 0 || !S_ISDIR(topCopy.st_mode)) return false;
  // A copy never has the powers of set-user-id and set-group-id.
  auto sameMode = [](const struct stat& m, const struct stat& c) {
    return (m.st_mode & 07777 & ~(S_ISUID | S_ISGID)) == (c.st_mode & 07777);
  };
  if (!sameMode(topModel, topCopy) || (owner && topCopy.st_uid != *owner)) return false;
  size_t modelItems = 0;

  // The listing, with every size and kind judged on the way: only the data is left.
  std::vector<Pair> files;
  fs::recursive_directory_iterator it(model, fs::directory_options::none, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path& here = it->path();
    const std::string rel = here.lexically_relative(model).string();
    const std::string there = copy + "/" + rel;
    struct stat sm, sc;
    if (::lstat(here.c_str(), &sm) != 0 || ::lstat(there.c_str(), &sc) != 0) return false;
    ++modelItems;
    if ((sm.st_mode & S_IFMT) != (sc.st_mode & S_IFMT)) return false;
    if (owner && sc.st_uid != *owner) return false;
    if (!S_ISLNK(sm.st_mode) && !sameMode(sm, sc)) return false;
    if (S_ISDIR(sm.st_mode)) continue;
    if (S_ISLNK(sm.st_mode)) {
      std::error_code e1, e2;
      if (fs::read_symlink(here, e1) != fs::read_symlink(there, e2) || e1 || e2) return false;
      continue;
    }
    if (!S_ISREG(sm.st_mode) || sm.st_size != sc.st_size) return false;
    if (sm.st_size > 0) files.push_back({here.string(), there, sm.st_size});
  }
  if (ec) return false;
  // Every item of the model is in the copy: as many items in all means nothing more.
  size_t copyItems = 0;
  fs::recursive_directory_iterator other(copy, fs::directory_options::none, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator end; other != end; other.increment(ec)) {
    if (ec) return false;
    ++copyItems;
  }
  if (ec || copyItems != modelItems) return false;
  if (files.empty()) return true;

  // Largest first, so that one big file doesn't start last and hold up the end.
  std::sort(files.begin(), files.end(),
            [](const Pair& l, const Pair& r) { return l.size > r.size; });
  std::atomic<size_t> next{0};
  std::atomic<bool> differs{false};
  auto work = [&] {
    std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
    for (size_t i; !differs.load(std::memory_order_relaxed) && (i = next++) < files.size();) {
      if (!sameBytes(files[i], a.get(), b.get(), differs)) differs = true;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min<size_t>(cores, files.size()) - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the work is shared among those there are
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return !differs.load();
}

}  // namespace hv::platform
