// Walking a tree with every core at once: what sizes a bundle and checks it before it is
// replaced or removed.
//
// A folder near the top is a unit of work, held open by its descriptor. The thread that
// takes one lists it once, from start to end, visits each entry, and hands each
// sub-folder on as a unit of its own while there are descriptors to spare; past that, the
// sub-folder is walked on the spot with the bounded one-thread walk. A unit keeps its
// parent open while it lives, since a trouble with the unit is told through the parent's
// descriptor, and closes its own when nothing below needs it any more. Every folder is
// opened relative to its open parent, never through a link, and entered only when it is
// on the top's file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Large enough that most folders of a bundle are listed in one call.
constexpr size_t kListBuffer = 64 * 1024;

struct Unit {
  int fd = -1;
  std::shared_ptr<Unit> parent;  // null for the top, whose descriptor is the caller's
  std::string name;              // its name in the parent
  int depth = 0;                 // of the folder itself: 0 for the top
  std::atomic<int>* live = nullptr;

  Unit() = default;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  ~Unit() {
    if (!parent) return;
    ::close(fd);
    live->fetch_sub(1, std::memory_order_relaxed);
  }
};

class SharedWalk {
 public:
  SharedWalk(int top, const WalkHooks& hooks, treeParts::Budget budget)
      : hooks_(hooks), wanted_(budget.threads), mostUnits_(budget.units) {
    struct stat st;
    if (::fstat(top, &st) != 0) {
      end_ = WalkEnd::lost;
      return;
    }
    device_ = st.st_dev;
    auto root = std::make_shared<Unit>();
    root->fd = top;
    queue_.push_back(std::move(root));
  }

  SharedWalk(const SharedWalk&) = delete;
  SharedWalk& operator=(const SharedWalk&) = delete;

  // Helpers are started only from inside work(), so every one is joined here.
  WalkEnd run() {
    if (queue_.empty()) return end_;
    work(0);
    for (std::thread& t : helpers_) t.join();
    queue_.clear();  // what a stop left queued
    return end_;
  }

 private:
  void work(unsigned worker) {
    std::vector<char> buffer(kListBuffer);
    for (;;) {
      std::shared_ptr<Unit> unit;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0 || halted(); });
        if (queue_.empty() || halted()) return;
        unit = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
      }
      list(unit, buffer, worker);
      unit.reset();
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      ready_.notify_all();
    }
  }

  // Lists the unit's folder once, from start to end.
  void list(const std::shared_ptr<Unit>& unit, std::vector<char>& buffer, unsigned worker) {
    for (;;) {
      long got = readDirents(unit->fd, buffer.data(), buffer.size());
      if (got < 0) return cannotList(unit, errno, worker);
      if (got == 0) return;
      for (long pos = 0; pos < got;) {
        auto* d = reinterpret_cast<KernelDirent*>(buffer.data() + pos);
        pos += d->reclen;
        if (isDot(d->name)) continue;
        if (halted()) return;
        entry(unit, d->name, d->type, worker);
      }
    }
  }

  void entry(const std::shared_ptr<Unit>& unit, const char* name, unsigned char type,
             unsigned worker) {
    WalkEntry e{unit->fd, name, type, unit->depth + 1, worker};
    WalkStep step = hooks_.visit(e);
    if (step == WalkStep::stop) return halt(WalkEnd::stopped);
    if (step == WalkStep::skip || !treeParts::isFolder(e)) return;
    struct stat st;
    int error = 0;
    int sub = treeParts::enterFolder(e, device_, st, error);
    if (sub < 0) return trouble(e, error);
    if (handOn(unit, sub, name)) return;
    WalkEnd end = treeParts::walkFolderMet(sub, hooks_, e, halted_);
    ::close(sub);
    if (end != WalkEnd::done && !halted()) halt(end);
  }

  // A folder handed on could not be listed: told about through its parent.
  void cannotList(const std::shared_ptr<Unit>& unit, int error, unsigned worker) {
    if (!unit->parent) return halt(WalkEnd::lost);  // the top: not walked at all
    WalkEntry e{unit->parent->fd, unit->name.c_str(), DT_DIR, unit->depth, worker};
    trouble(e, error);
  }

  void trouble(const WalkEntry& e, int error) {
    if (hooks_.trouble && hooks_.trouble(e, error) == WalkStep::stop) halt(WalkEnd::stopped);
  }

  // Queues the open sub-folder as a unit when descriptors allow, starting another thread
  // when one is wanted and none is free.
  bool handOn(const std::shared_ptr<Unit>& unit, int sub, const char* name) {
    if (live_.fetch_add(1, std::memory_order_relaxed) >= mostUnits_) {
      live_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    auto next = std::make_shared<Unit>();
    next->fd = sub;
    next->parent = unit;
    next->name = name;
    next->depth = unit->depth + 1;
    next->live = &live_;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(next));
      const size_t threads = helpers_.size() + 1;
      if (busy_ == threads && threads < wanted_) startHelper();
    }
    ready_.notify_one();
    return true;
  }

  void startHelper() {
    const unsigned worker = static_cast<unsigned>(helpers_.size()) + 1;
    try {
      helpers_.emplace_back([this, worker] { work(worker); });
    } catch (const std::system_error&) {
      wanted_ = worker;  // the threads there are do it
    }
  }

  bool halted() const { return halted_.load(std::memory_order_relaxed); }

  // Ends the walk on every thread; the first reason given is the answer.
  void halt(WalkEnd why) {
    {
      std::lock_guard lock(mutex_);
      if (!halted()) end_ = why;
      halted_.store(true, std::memory_order_relaxed);
    }
    ready_.notify_all();
  }

  const WalkHooks& hooks_;
  unsigned wanted_;
  const int mostUnits_;
  dev_t device_ = 0;
  std::atomic<int> live_{0};  // units below the top holding a descriptor
  std::atomic<bool> halted_{false};
  WalkEnd end_ = WalkEnd::done;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<Unit>> queue_;  // taken from the back: deepest first
  std::vector<std::thread> helpers_;
  unsigned busy_ = 0;
};

}  // namespace

WalkEnd walkOpenFolderShared(int top, const WalkHooks& hooks, unsigned threads) {
  return SharedWalk(top, hooks, treeParts::budgetFor(threads)).run();
}

}  // namespace hv::platform
