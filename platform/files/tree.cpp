#include "platform/files/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/dirents.h"
#include "platform/files/tree_parts.h"

namespace hv::platform {
namespace {

// A large buffer means few getdents64 calls per folder; one serves the whole walk.
constexpr size_t kListBuffer = 32 * 1024;
// Folders of the current path held open besides the top; the rest are reached again
// through "..".
constexpr size_t kOpenLevels = 16;

using treeParts::enterFolder;
using treeParts::isFolder;

class Walk {
 public:
  // `as`: the entry `top` is in a larger walk, or null when `top` is the caller's folder.
  // `halted`: set from elsewhere to end the walk.
  Walk(int top, const WalkHooks& hooks, bool relist, const WalkEntry* as = nullptr,
       const std::atomic<bool>* halted = nullptr)
      : hooks_(hooks), relist_(relist), as_(as), halted_(halted) {
    struct stat st;
    if (::fstat(top, &st) != 0) return;
    levels_.push_back({top, st.st_dev, st.st_ino, 0, {}, false});
    device_ = st.st_dev;
  }

  ~Walk() { closeAll(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  WalkEnd run() {
    if (levels_.empty()) return WalkEnd::lost;
    std::vector<char> buffer(kListBuffer);
    while (!levels_.empty()) {
      const size_t at = levels_.size() - 1;
      if (::lseek(levels_[at].fd, levels_[at].next, SEEK_SET) < 0) {
        if (WalkEnd end = endLevel(errno); end != WalkEnd::done) return end;
        continue;
      }
      long got = readDirents(levels_[at].fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (WalkEnd end = endLevel(errno); end != WalkEnd::done) return end;
        continue;
      }
      if (got == 0) {
        if (relist_ && !levels_[at].relisted && !emptyNow(at, buffer)) {
          // A listing read while entries are deleted may pass some over: once more.
          levels_[at].relisted = true;
          levels_[at].next = 0;
          continue;
        }
        if (WalkEnd end = endLevel(0); end != WalkEnd::done) return end;
        continue;
      }
      if (WalkEnd end = entries(at, buffer.data(), got); end != WalkEnd::done) return end;
    }
    return WalkEnd::done;
  }

 private:
  struct Level {
    int fd;  // -1 while closed
    dev_t dev;
    ino_t ino;
    int64_t next;      // listing position to go on from
    std::string name;  // its name in the folder above (empty for the top)
    bool relisted;
  };

  int depth() const { return static_cast<int>(levels_.size()) + (as_ ? as_->depth : 0); }
  unsigned worker() const { return as_ ? as_->worker : 0; }

  // Goes through one batch of records of level `at`; descends into the first folder to
  // enter (the rest of the batch is read again from the position after it).
  WalkEnd entries(size_t at, char* buf, long got) {
    for (long pos = 0; pos < got;) {
      auto* d = reinterpret_cast<KernelDirent*>(buf + pos);
      pos += d->reclen;
      levels_[at].next = d->off;
      if (isDot(d->name)) continue;
      if (halted_ && halted_->load(std::memory_order_relaxed)) return WalkEnd::stopped;
      WalkEntry e{levels_[at].fd, d->name, d->type, depth(), worker()};
      WalkStep step = hooks_.visit(e);
      if (step == WalkStep::stop) return WalkEnd::stopped;
      if (step == WalkStep::skip || !isFolder(e)) continue;
      struct stat st;
      int error = 0;
      int sub = enterFolder(e, device_, st, error);
      if (sub < 0) {
        if (hooks_.trouble && hooks_.trouble(e, error) == WalkStep::stop) return WalkEnd::stopped;
        continue;
      }
      levels_.push_back({sub, st.st_dev, st.st_ino, 0, d->name, false});
      if (levels_.size() - lowestOpen_ > kOpenLevels) {
        ::close(levels_[lowestOpen_].fd);
        levels_[lowestOpen_].fd = -1;
        ++lowestOpen_;
      }
      return WalkEnd::done;
    }
    return WalkEnd::done;
  }

  // Whether a fresh listing of level `at` holds nothing but "." and "..".
  bool emptyNow(size_t at, std::vector<char>& buffer) {
    if (::lseek(levels_[at].fd, 0, SEEK_SET) < 0) return true;
    long got = readDirents(levels_[at].fd, buffer.data(), buffer.size());
    for (long pos = 0; pos < got;) {
      auto* d = reinterpret_cast<KernelDirent*>(buffer.data() + pos);
      pos += d->reclen;
      if (!isDot(d->name)) return false;
    }
    return true;
  }

  // Leaves the deepest level (its listing ended, or failed with `error`) and goes back to
  // the one above, re-opening that through ".." when it was let go.
  WalkEnd endLevel(int error) {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    // The top: its descriptor is the caller's. A top that cannot be listed was not walked;
    // met inside a larger walk, it is one folder of that walk that could not be listed.
    if (levels_.empty()) {
      if (!error) return WalkEnd::done;
      if (!as_) return WalkEnd::lost;
      bool stop = hooks_.trouble && hooks_.trouble(*as_, error) == WalkStep::stop;
      return stop ? WalkEnd::stopped : WalkEnd::done;
    }
    Level& above = levels_.back();
    if (above.fd < 0) {
      int up = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      struct stat st;
      bool same = up >= 0 && ::fstat(up, &st) == 0 && st.st_dev == above.dev &&
                  st.st_ino == above.ino;
      if (!same) {
        if (up >= 0) ::close(up);
        ::close(done.fd);
        closeAll();
        return WalkEnd::lost;
      }
      above.fd = up;
      --lowestOpen_;
    }
    ::close(done.fd);
    WalkEntry e{above.fd, done.name.c_str(), DT_DIR, depth(), worker()};
    if (error && hooks_.trouble && hooks_.trouble(e, error) == WalkStep::stop) {
      closeAll();
      return WalkEnd::stopped;
    }
    if (hooks_.leave) hooks_.leave(e);
    return WalkEnd::done;
  }

  void closeAll() {
    for (size_t i = 1; i < levels_.size(); ++i)
      if (levels_[i].fd >= 0) ::close(levels_[i].fd);
    levels_.clear();
  }

  const WalkHooks& hooks_;
  const bool relist_;
  const WalkEntry* const as_;
  const std::atomic<bool>* const halted_;
  std::vector<Level> levels_;
  size_t lowestOpen_ = 1;  // levels from here to the deepest are open, and the top
  dev_t device_ = 0;
};

}  // namespace

namespace treeParts {

bool isFolder(WalkEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st;
  if (::fstatat(e.dir, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  e.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  return e.type == DT_DIR;
}

WalkEnd walkFolderMet(int fd, const WalkHooks& hooks, const WalkEntry& as,
                      const std::atomic<bool>& halted) {
  return Walk(fd, hooks, false, &as, &halted).run();
}

}  // namespace treeParts

int treeParts::enterFolder(const WalkEntry& e, dev_t device, struct stat& st, int& error) {
  if (treeTesting::beforeEntering) treeTesting::beforeEntering(e.dir, e.name);
  int sub = openFolderBelow(e.dir, e.name);
  error = 0;
  if (sub < 0) {
    error = errno;
  } else if (::fstat(sub, &st) != 0) {
    error = errno;
  } else if (st.st_dev != device) {
    error = EXDEV;  // a mount inside the tree: not ours to walk
  }
  if (!error) return sub;
  if (sub >= 0) ::close(sub);
  return -1;
}

int openFolderBelow(int dir, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::openat(dir, name, flags | O_NOATIME);
  // Not keeping the access time is allowed only on one's own files.
  if (fd < 0 && errno == EPERM) fd = ::openat(dir, name, flags);
  return fd;
}

bool isDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool linkOrNotDir(int error) { return error == ELOOP || error == ENOTDIR; }

WalkEnd walkOpenFolder(int top, const WalkHooks& hooks) { return Walk(top, hooks, false).run(); }

bool emptyOpenFolderOnOneThread(int top) {
  bool clean = true;
  WalkHooks hooks;
  hooks.visit = [&clean](WalkEntry& e) {
    if (isFolder(e)) return WalkStep::go;
    // A file, or a link: the link goes, whatever it points to stays.
    if (::unlinkat(e.dir, e.name, 0) != 0 && errno != ENOENT) clean = false;
    return WalkStep::skip;
  };
  hooks.trouble = [&clean](const WalkEntry& e, int error) {
    // A link put in a folder's place goes as a link; an unreadable folder may still be
    // empty; a mount stays (its removal fails).
    if (::unlinkat(e.dir, e.name, linkOrNotDir(error) ? 0 : AT_REMOVEDIR) != 0 && errno != ENOENT)
      clean = false;
    return WalkStep::go;
  };
  hooks.leave = [&clean](const WalkEntry& e) {
    if (::unlinkat(e.dir, e.name, AT_REMOVEDIR) != 0 && errno != ENOENT) clean = false;
  };
  WalkEnd end = Walk(top, hooks, true).run();
  return end == WalkEnd::done && clean;
}

}  // namespace hv::platform
