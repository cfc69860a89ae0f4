// Deleting a tree with every core at once.
//
// A folder near the top is a unit of work: it is held open, and the thread that takes it
// lists it, unlinks what is not a folder, and hands each sub-folder on as a unit of its
// own while there are descriptors to spare; past that, the sub-folder is emptied on the
// spot with the bounded one-thread walk. A unit counts itself and the units handed on
// from it; when the count falls to nothing its folder is empty, and it is removed through
// its parent's descriptor, which the count keeps open until then. A last one-thread pass
// over the top picks up what a listing read during deletion passed over, and finds what
// could not be deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/dirents.h"
#include "platform/files/tree.h"
#include "platform/files/tree_parts.h"

namespace hv::platform {
namespace {

constexpr size_t kListBuffer = 32 * 1024;

using treeParts::Budget;
using treeParts::budgetFor;

struct Unit {
  int fd = -1;
  std::shared_ptr<Unit> parent;  // null for the top, whose descriptor is the caller's
  std::string name;              // its name in the parent
  std::atomic<int> pending{1};   // its own listing, and each unit handed on from it
};

class Removal {
 public:
  Removal(int top, Budget budget) : wanted_(budget.threads), mostUnits_(budget.units) {
    struct stat st;
    if (::fstat(top, &st) != 0) {
      clean_ = false;
      return;
    }
    device_ = st.st_dev;
    auto root = std::make_shared<Unit>();
    root->fd = top;
    live_ = 1;
    queue_.push_back(std::move(root));
  }

  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  // Helpers are started only from inside work(), so every one is joined here.
  bool run() {
    work();
    for (std::thread& t : helpers_) t.join();
    return clean_;
  }

 private:
  void work() {
    std::vector<char> buffer(kListBuffer);
    for (;;) {
      std::shared_ptr<Unit> unit;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
        if (queue_.empty()) return;  // nothing queued and nobody who could queue more
        unit = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
      }
      empty(unit, buffer);
      finish(std::move(unit));
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      ready_.notify_all();
    }
  }

  // Lists the unit's folder once, deleting as it goes.
  void empty(const std::shared_ptr<Unit>& unit, std::vector<char>& buffer) {
    const int dir = unit->fd;
    if (::lseek(dir, 0, SEEK_SET) < 0) return fail();
    for (;;) {
      long got = readDirents(dir, buffer.data(), buffer.size());
      if (got < 0) return fail();
      if (got == 0) return;
      for (long pos = 0; pos < got;) {
        auto* d = reinterpret_cast<KernelDirent*>(buffer.data() + pos);
        pos += d->reclen;
        if (!isDot(d->name)) entry(unit, d->name, d->type);
      }
    }
  }

  void entry(const std::shared_ptr<Unit>& unit, const char* name, unsigned char type) {
    const int dir = unit->fd;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return gone(errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // A file, or a link: the link goes, whatever it points to stays.
    if (type != DT_DIR) return unlinked(::unlinkat(dir, name, 0));
    if (treeTesting::beforeEntering) treeTesting::beforeEntering(dir, name);
    int sub = openFolderBelow(dir, name);
    if (sub < 0) {
      // A link put in a folder's place goes as a link; an unreadable folder may still
      // be empty.
      return unlinked(::unlinkat(dir, name, linkOrNotDir(errno) ? 0 : AT_REMOVEDIR));
    }
    struct stat st;
    if (::fstat(sub, &st) != 0 || st.st_dev != device_) {
      // A mount inside the tree is not ours to empty; its removal fails and says so.
      ::close(sub);
      return unlinked(::unlinkat(dir, name, AT_REMOVEDIR));
    }
    if (handOn(unit, sub, name)) return;
    if (!emptyOpenFolderOnOneThread(sub)) fail();
    ::close(sub);
    unlinked(::unlinkat(dir, name, AT_REMOVEDIR));
  }

  // Queues the open sub-folder as a unit when descriptors allow, starting another
  // thread when one is wanted and none is free.
  bool handOn(const std::shared_ptr<Unit>& unit, int sub, const char* name) {
    {
      std::lock_guard lock(mutex_);
      if (live_ >= mostUnits_) return false;
      ++live_;
      unit->pending.fetch_add(1, std::memory_order_relaxed);
      auto next = std::make_shared<Unit>();
      next->fd = sub;
      next->parent = unit;
      next->name = name;
      queue_.push_back(std::move(next));
      const size_t threads = helpers_.size() + 1;
      if (busy_ == threads && threads < wanted_) startHelper();
    }
    ready_.notify_one();
    return true;
  }

  void startHelper() {
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      wanted_ = static_cast<unsigned>(helpers_.size()) + 1;  // the threads there are do it
    }
  }

  // The unit's own listing, or one handed on from it, is through: the last one removes
  // its folder and tells the parent in turn.
  void finish(std::shared_ptr<Unit> unit) {
    while (unit && unit->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (!unit->parent) return;  // the top stays, and its descriptor is the caller's
      ::close(unit->fd);
      unlinked(::unlinkat(unit->parent->fd, unit->name.c_str(), AT_REMOVEDIR));
      {
        std::lock_guard lock(mutex_);
        --live_;
      }
      unit = unit->parent;
    }
  }

  void unlinked(int result) {
    if (result != 0) gone(errno);
  }
  // What is already gone needs no deleting.
  void gone(int error) {
    if (error != ENOENT) fail();
  }
  void fail() { clean_ = false; }

  unsigned wanted_;
  const int mostUnits_;
  dev_t device_ = 0;
  std::atomic<bool> clean_{true};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<Unit>> queue_;  // taken from the back: deepest first
  std::vector<std::thread> helpers_;
  unsigned busy_ = 0;
  int live_ = 0;
};

}  // namespace

bool emptyOpenFolder(int top, unsigned threads) {
  const Budget budget = budgetFor(threads);
  if (budget.threads == 1) return emptyOpenFolderOnOneThread(top);
  bool clean = Removal(top, budget).run();
  // Entries a listing passed over while its folder changed, and the answer for what
  // stays, from one more pass that finds a tree emptied to the top almost at once.
  return emptyOpenFolderOnOneThread(top) && clean;
}

}  // namespace hv::platform
