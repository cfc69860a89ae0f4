#include "platform/tree_flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/tree.h"

namespace hv::platform {
namespace {

// Paths waiting for a flush; the walk waits while this many are queued, so memory stays
// small whatever the size of the tree.
constexpr size_t kQueued = 1024;

struct Flushes {
  std::mutex lock;
  std::condition_variable more, room;
  std::deque<std::string> queue;  // paths below the top
  bool walked = false;
  std::optional<CopyFailure> failed;
  bool wholeVolume = false;  // something could not be opened: flush the file system too

  std::string top;
  bool direct = false;  // no thread to hand the work to: the walk flushes as it goes

  void add(std::string rel) {
    if (direct) return flush(top, rel);
    std::unique_lock<std::mutex> g(lock);
    room.wait(g, [&] { return queue.size() < kQueued || failed; });
    queue.push_back(std::move(rel));
    more.notify_one();
  }

  void serve(const std::string& top) {
    for (;;) {
      std::string rel;
      {
        std::unique_lock<std::mutex> g(lock);
        more.wait(g, [&] { return !queue.empty() || walked || failed; });
        if (failed || queue.empty()) return;
        rel = std::move(queue.front());
        queue.pop_front();
        room.notify_one();
      }
      flush(top, rel);
    }
  }

  void flush(const std::string& top, const std::string& rel) {
    const std::string path = rel.empty() ? top : top + "/" + rel;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // A link holds nothing to flush, and its name is its folder's; a socket can't be
      // opened and has nothing to flush either.
      if (errno == ELOOP || errno == ENXIO) return;
      std::lock_guard<std::mutex> g(lock);
      wholeVolume = true;
      return;
    }
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      error = flushOpen(fd);
    }
    ::close(fd);
    if (!error) return;
    std::lock_guard<std::mutex> g(lock);
    if (!failed) failed = CopyFailure{error, rel, true};
    more.notify_all();
    room.notify_all();
  }
};

std::string joined(const std::vector<std::string>& chain, size_t depth, const char* name) {
  std::string out;
  for (size_t i = 0; i < depth && i < chain.size(); ++i) out += chain[i] + "/";
  return out + name;
}

}  // namespace

std::optional<CopyFailure> flushTree(const std::string& top, unsigned threads) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return CopyFailure{errno, "", false};
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  Flushes f;
  f.top = top;
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&f, &top] { f.serve(top); });
  } catch (const std::system_error&) {
    // Fewer threads will do; with none, the walk's own thread flushes.
  }
  f.direct = workers.empty();

  // The names of the folders on the way down to the entry being visited.
  std::vector<std::string> chain;
  WalkHooks hooks;
  hooks.visit = [&](WalkEntry& e) {
    const size_t depth = static_cast<size_t>(e.depth);
    chain.resize(depth - 1);
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(e.dir, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = IFTODT(st.st_mode);
    }
    if (e.type == DT_DIR) {
      chain.push_back(e.name);  // flushed on the way back up, after what is inside
    } else if (e.type == DT_REG) {
      f.add(joined(chain, depth - 1, e.name));
    }
    std::lock_guard<std::mutex> g(f.lock);
    return f.failed ? WalkStep::stop : WalkStep::go;
  };
  hooks.trouble = [&](const WalkEntry&, int) {
    std::lock_guard<std::mutex> g(f.lock);
    f.wholeVolume = true;
    return WalkStep::skip;
  };
  hooks.leave = [&](const WalkEntry& e) {
    f.add(joined(chain, static_cast<size_t>(e.depth) - 1, e.name));
  };
  const WalkEnd end = walkOpenFolder(fd, hooks);
  f.add("");  // the top, last
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.walked = true;
    f.more.notify_all();
  }
  for (std::thread& t : workers) t.join();

  std::optional<CopyFailure> out = f.failed;
  if (!out && end == WalkEnd::lost) out = CopyFailure{ESTALE, "", false};
  if (!out && f.wholeVolume && ::syncfs(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
    out = CopyFailure{errno, "", true};
  ::close(fd);
  return out;
}

}  // namespace hv::platform
