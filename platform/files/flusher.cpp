#include "platform/files/flusher.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files/files.h"

namespace hv::platform {

struct Flusher::State {
  struct Item {
    int fd = -1;
    std::string where;
  };

  std::mutex lock;
  std::condition_variable more;  // an item was added, or the flusher stopped or finished
  std::condition_variable room;  // an item was flushed, or the flusher stopped
  std::deque<Item> waiting;
  size_t open = 0;  // waiting or being flushed
  size_t limit = 0;
  unsigned threads = 0, idle = 0, most = 0;
  bool stopped = false, finished = false;
  std::optional<CopyFailure> failed;

  ~State() {
    for (Item& i : waiting) ::close(i.fd);
  }

  // One thread: flushes items until there are no more to come.
  void serve() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      ++idle;
      more.wait(g, [&] { return !waiting.empty() || stopped || finished; });
      --idle;
      if (waiting.empty()) break;
      Item item = std::move(waiting.front());
      waiting.pop_front();
      const bool flush = !stopped;
      g.unlock();
      const int error = flush ? flushOpen(item.fd) : 0;
      ::close(item.fd);
      g.lock();
      if (error && !failed && !stopped) {
        failed = CopyFailure{error, std::move(item.where), true};
        stopAll();
      }
      --open;
      room.notify_all();
    }
    --threads;
  }

  void stopAll() {
    stopped = true;
    for (Item& i : waiting) ::close(i.fd);
    open -= waiting.size();
    waiting.clear();
    more.notify_all();
    room.notify_all();
  }
};

Flusher::Flusher(unsigned threads, size_t open) : state_(std::make_shared<State>()) {
  // Each item waiting holds a descriptor: leave most of what the process may open to the
  // writer and everyone else.
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    open = std::min<size_t>(open, files.rlim_cur / 8);
  state_->limit = std::max<size_t>(open, 1);
  state_->most = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(state_->limit)));
}

Flusher::~Flusher() { stop(); }

bool Flusher::add(int fd, std::string where) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  s.room.wait(g, [&] { return s.open < s.limit || s.stopped; });
  if (s.stopped || s.finished) {
    g.unlock();
    ::close(fd);
    return false;
  }
  s.waiting.push_back(State::Item{fd, std::move(where)});
  ++s.open;
  // Another thread only when every one there is busy: a short copy starts a few.
  if (s.idle < s.waiting.size() && s.threads < s.most) {
    ++s.threads;
    try {
      std::thread([state = state_] { state->serve(); }).detach();
    } catch (const std::system_error&) {
      --s.threads;
    }
  }
  if (s.threads == 0) {
    // No thread could be started: the writer flushes for itself.
    State::Item item = std::move(s.waiting.front());
    s.waiting.pop_front();
    g.unlock();
    const int error = flushOpen(item.fd);
    ::close(item.fd);
    g.lock();
    --s.open;
    if (error && !s.failed && !s.stopped) {
      s.failed = CopyFailure{error, std::move(item.where), true};
      s.stopAll();
    }
    return !s.stopped;
  }
  s.more.notify_one();
  return true;
}

std::optional<CopyFailure> Flusher::finish() {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  s.room.wait(g, [&] { return s.open == 0 || s.stopped; });
  s.finished = true;
  s.more.notify_all();
  return s.failed;
}

void Flusher::stop() {
  std::lock_guard<std::mutex> g(state_->lock);
  if (!state_->stopped) state_->stopAll();
}

}  // namespace hv::platform
