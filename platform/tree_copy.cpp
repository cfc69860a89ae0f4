#include "platform/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/copy_item.h"
#include "platform/dirents.h"
#include "platform/files.h"
#include "platform/flusher.h"

namespace hv::platform {
namespace {

using copying::Movers;

// A folder being copied: open at both ends until everything inside is in place, then
// given its mode and times and closed. `pending` counts its listing while unfinished
// and each entry of it not yet copied whole.
struct Folder {
  std::shared_ptr<Folder> parent;
  std::string name;  // in the parent; "" for the top
  int from = -1, to = -1;
  struct stat st {};
  std::atomic<long> pending{1};

  ~Folder() {
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
  }
  // Its path below the top.
  std::string path() const {
    std::vector<const Folder*> chain;
    for (const Folder* f = this; f && f->parent; f = f->parent.get()) chain.push_back(f);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!out.empty()) out += '/';
      out += (*it)->name;
    }
    return out;
  }
  std::string pathOf(const std::string& entry) const {
    std::string base = path();
    return base.empty() ? entry : base + "/" + entry;
  }
};

// One piece of work: the next part of a folder's listing (no name), or one entry of it.
struct Task {
  std::shared_ptr<Folder> folder;
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool listing = false;
};

// A listing is read a few kilobytes at a time: what waits to be copied stays small
// whatever the size of a folder.
constexpr size_t kListing = 8 * 1024;

struct Shared {
  std::string path;
  nlink_t left = 0;  // links to it not met yet
};

}  // namespace

struct TreeCopy::Run {
  std::string from, to;
  std::function<void()> beforeFile;
  bool intoFolder = false;
  bool durable = true;

  std::mutex lock;
  std::condition_variable work;   // a task was added, or the copy is over
  std::condition_variable ended;  // every thread has left
  std::vector<Task> tasks;        // taken from the back: depth first
  int busy = 0;                   // tasks being done
  int threads = 0;                // threads still in the copy
  bool over = false;
  std::optional<int> status;
  std::optional<CopyFailure> failed;
  std::vector<std::string> skipped;

  std::atomic<bool> stop{false};
  bool stopAsked = false;
  // The lengths of the files put in place so far, second names of a file included.
  std::atomic<int64_t> bytes{0};
  // A folder was given a mode that keeps even us from changing what is inside.
  std::atomic<bool> closedFolder{false};
  int top = -1;  // the new top folder, for hard links
  Movers movers;

  std::mutex linksLock;
  std::map<std::pair<dev_t, ino_t>, Shared> links;

  // What was written goes to the disk on threads of its own while the copy goes on.
  std::unique_ptr<Flusher> flusher;

  ~Run() {
    if (top >= 0) ::close(top);
  }

  void fail(int error, std::string where, bool unflushed = false) {
    std::lock_guard<std::mutex> g(lock);
    if (!failed && !stopAsked) failed = CopyFailure{error, std::move(where), unflushed};
    stop = true;
    if (flusher) flusher->stop();
    work.notify_all();
  }

  // Hands the written file or folder `fd` over to be flushed and closed.
  void flushLater(int fd, std::string where) {
    if (flusher->add(fd, std::move(where))) return;
    if (auto refused = flusher->finish()) fail(refused->error, refused->where, true);
  }

  void add(std::vector<Task>& more) {
    if (more.empty()) return;
    std::lock_guard<std::mutex> g(lock);
    for (Task& t : more) tasks.push_back(std::move(t));
    more.clear();
    work.notify_all();
  }

  // ---- one thread -------------------------------------------------------------------------

  struct Hands {
    std::vector<char> listing = std::vector<char>(kListing);
    std::vector<char> buffer, scratch;
    std::vector<Task> found;
  };

  void serve() {
    Hands hands;
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> g(lock);
        work.wait(g, [&] { return stop || !tasks.empty() || busy == 0; });
        if (stop || tasks.empty()) break;
        task = std::move(tasks.back());
        tasks.pop_back();
        ++busy;
      }
      if (task.listing) {
        list(task.folder, hands);
      } else {
        entry(task, hands);
      }
      std::lock_guard<std::mutex> g(lock);
      --busy;
      if (busy == 0 && tasks.empty()) work.notify_all();
    }
    leave();
  }

  // The last thread out closes the copy.
  void leave() {
    std::unique_lock<std::mutex> g(lock);
    if (--threads > 0) return;
    tasks.clear();  // folders left unfinished close here
    g.unlock();
    // Everything is written: the copy ends well once all of it is on the disk. A stop
    // does not wait for a flush under way.
    if (flusher) {
      if (auto refused = flusher->finish()) fail(refused->error, refused->where, true);
    }
    g.lock();
    const bool stopped = stopAsked, broke = failed.has_value();
    g.unlock();
    if ((stopped || broke) && closedFolder && ::geteuid() != 0) openUp();
    g.lock();
    status = stopped ? 128 + SIGTERM : broke ? 1 : 0;
    over = true;
    ended.notify_all();
  }

  // A partial copy must go whole with a plain deletion: folders we own that already have
  // a mode keeping us out are opened to us again.
  void openUp() {
    const uid_t self = ::geteuid();
    walkTree(to, false, [self](WalkEntry& e) {
      struct stat st;
      if (::fstatat(e.dir, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == self && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmodat(e.dir, e.name, (st.st_mode & 07777) | S_IRWXU, 0);
      return WalkStep::go;
    });
  }

  // ---- the work -----------------------------------------------------------------------------

  void startTop(Hands& hands) {
    auto f = std::make_shared<Folder>();
    f->from = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f->from < 0) return fail(errno, "");
    if (::fstat(f->from, &f->st) != 0) return fail(errno, "");
    if (!intoFolder && ::mkdir(to.c_str(), S_IRWXU) != 0) return fail(errno, "");
    f->to = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f->to < 0) return fail(errno, "");
    top = ::dup(f->to);
    if (top < 0) return fail(errno, "");
    list(f, hands);
  }

  // Reads the next part of a folder's listing: its entries become tasks, above the one
  // that reads on, so that they are copied before more of the folder is read.
  void list(const std::shared_ptr<Folder>& f, Hands& hands) {
    long got = readDirents(f->from, hands.listing.data(), hands.listing.size());
    if (got < 0) return fail(errno, f->path());
    if (got == 0) return release(f, hands);
    hands.found.push_back(Task{f, {}, DT_UNKNOWN, true});
    long entries = 0;
    for (long at = 0; at < got;) {
      auto* d = reinterpret_cast<KernelDirent*>(hands.listing.data() + at);
      at += d->reclen;
      const char* n = d->name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      hands.found.push_back(Task{f, n, d->type, false});
      ++entries;
    }
    f->pending += entries;
    add(hands.found);
  }

  // One entry is in place (a folder: with everything inside); a folder whose last entry
  // that was gets its own mode and times, and so on upwards.
  void release(std::shared_ptr<Folder> f, Hands& hands) {
    while (f && f->pending.fetch_sub(1) == 1) {
      if (stop) return;
      if (int error = copying::copyAttributes(f->from, f->to, f->st, hands.scratch))
        return fail(error, f->path());
      if ((f->st.st_mode & S_IRWXU) != S_IRWXU) closedFolder = true;
      // Its entries are complete: they go to the disk now.
      if (durable) {
        flushLater(f->to, f->path());
      } else {
        ::close(f->to);
      }
      ::close(f->from);
      f->from = f->to = -1;
      f = f->parent;
    }
  }

  void entry(const Task& t, Hands& hands) {
    if (stop) return;
    const Folder& f = *t.folder;
    const char* name = t.name.c_str();
    unsigned char type = t.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(f.from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno, f.pathOf(t.name));
      type = IFTODT(st.st_mode);
    }
    int error = 0;
    if (type == DT_DIR) return folder(t, hands);
    if (type == DT_REG) {
      error = file(t, hands);
    } else {
      error = other(t, hands);
    }
    if (error) return fail(error, f.pathOf(t.name));
    release(t.folder, hands);
  }

  void folder(const Task& t, Hands& hands) {
    const Folder& parent = *t.folder;
    const char* name = t.name.c_str();
    auto f = std::make_shared<Folder>();
    f->parent = t.folder;
    f->name = t.name;
    f->from = ::openat(parent.from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f->from < 0 || ::fstat(f->from, &f->st) != 0) return fail(errno, parent.pathOf(t.name));
    if (::mkdirat(parent.to, name, S_IRWXU) != 0) return fail(errno, parent.pathOf(t.name));
    f->to = ::openat(parent.to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f->to < 0) return fail(errno, parent.pathOf(t.name));
    list(f, hands);
  }

  int file(const Task& t, Hands& hands) {
    const Folder& f = *t.folder;
    const char* name = t.name.c_str();
    int in = ::openat(f.from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    int error = 0;
    int out = -1;
    if (::fstat(in, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error = other(t, hands);  // no longer a file since it was listed
    } else {
      bool linked = false;
      error = create(t, st, out, linked);
      if (!error && !linked) {
        if (beforeFile) beforeFile();
        error = copying::copyData(in, out, st.st_size, stop, movers, hands.buffer, bytes);
        if (!error && durable) startWriteback(out);
        if (!error) error = copying::copyAttributes(in, out, st, hands.scratch);
        if (!error && durable) {
          flushLater(out, f.pathOf(t.name));
          out = -1;
        }
      }
    }
    ::close(in);
    if (out >= 0) ::close(out);
    return error;
  }

  // Makes the new file, or, for a file with more than one name whose data already has a
  // new name, links that. Made under the lock, so that a second name never comes before
  // the first.
  int create(const Task& t, const struct stat& st, int& out, bool& linked) {
    const Folder& f = *t.folder;
    auto make = [&] {
      out = ::openat(f.to, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR);
      return out < 0 ? errno : 0;
    };
    if (st.st_nlink < 2) return make();
    std::lock_guard<std::mutex> g(linksLock);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = links.find(key);
    if (it == links.end()) {
      if (int error = make()) return error;
      links.emplace(key, Shared{f.pathOf(t.name), st.st_nlink - 1});
      return 0;
    }
    linked = true;
    if (::linkat(top, it->second.path.c_str(), f.to, t.name.c_str(), 0) != 0) return errno;
    bytes.fetch_add(st.st_size, std::memory_order_relaxed);
    // Once every name has been met the entry is of no more use.
    if (--it->second.left == 0) links.erase(it);
    return 0;
  }

  // A symbolic link is made anew. A named pipe, a socket or a device node is left out: an
  // app bundle needs none, and root would otherwise make a device node the payload names.
  int other(const Task& t, Hands& hands) {
    const Folder& f = *t.folder;
    const char* name = t.name.c_str();
    struct stat st;
    if (::fstatat(f.from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1, '\0');
      ssize_t n = ::readlinkat(f.from, name, target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // changed meanwhile
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), f.to, name) != 0) return errno;
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      return EAGAIN;  // changed its kind since it was listed
    } else {
      std::lock_guard<std::mutex> g(lock);
      skipped.push_back(f.pathOf(t.name));
      return 0;
    }
    return copying::copyAttributesAt(f.from, f.to, name, st, hands.scratch);
  }
};

std::shared_ptr<TreeCopy> TreeCopy::start(const std::string& from, const std::string& to,
                                          int* error, CopyOptions options) {
  auto run = std::make_shared<Run>();
  run->from = from;
  run->to = to;
  run->beforeFile = std::move(options.beforeFile);
  run->intoFolder = options.intoFolder;
  run->durable = options.durable;
  if (run->durable) run->flusher = std::make_unique<Flusher>();
  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  // The first task makes the top; the others wait until it has listed something.
  run->busy = 1;
  unsigned started = 0;
  try {
    for (; started < threads; ++started) {
      std::lock_guard<std::mutex> g(run->lock);
      ++run->threads;
      if (started == 0) {
        std::thread([run] {
          Run::Hands hands;
          run->startTop(hands);
          {
            std::lock_guard<std::mutex> g(run->lock);
            --run->busy;
            run->work.notify_all();
          }
          run->serve();
        }).detach();
      } else {
        std::thread([run] { run->serve(); }).detach();
      }
    }
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> g(run->lock);
    --run->threads;
    if (started == 0) {
      if (error) *error = e.code().value();
      return nullptr;
    }
  }
  if (error) *error = 0;
  return std::shared_ptr<TreeCopy>(new TreeCopy(run));
}

TreeCopy::~TreeCopy() { terminate(); }

bool TreeCopy::running() {
  std::lock_guard<std::mutex> g(run_->lock);
  return !run_->over;
}

std::optional<int> TreeCopy::exitStatus() const {
  std::lock_guard<std::mutex> g(run_->lock);
  return run_->status;
}

bool TreeCopy::terminate() {
  std::lock_guard<std::mutex> g(run_->lock);
  if (run_->over) return false;
  if (!run_->failed) run_->stopAsked = true;
  run_->stop = true;
  if (run_->flusher) run_->flusher->stop();
  run_->work.notify_all();
  return true;
}

std::optional<int> TreeCopy::wait() {
  std::unique_lock<std::mutex> g(run_->lock);
  run_->ended.wait(g, [&] { return run_->over; });
  return run_->status;
}

int64_t TreeCopy::bytesCopied() const { return run_->bytes.load(std::memory_order_relaxed); }

std::vector<std::string> TreeCopy::leftOut() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(run_->lock);
    out = run_->skipped;
  }
  // Met by several threads in no set order: given in the order of their paths.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<CopyFailure> TreeCopy::failure() const {
  std::lock_guard<std::mutex> g(run_->lock);
  if (run_->status != 1) return std::nullopt;
  return run_->failed;
}

}  // namespace hv::platform
