#include "platform/files/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

#include "platform/files/copy_folders.h"
#include "platform/files/copy_item.h"
#include "platform/files/dirents.h"
#include "platform/files/files.h"
#include "platform/files/flusher.h"

namespace hv::platform {
namespace {

using copying::Movers;

using copying::Folder;
using copying::OpenFolders;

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

// The first name met of a file with more than one.
struct Shared {
  std::shared_ptr<Folder> folder;
  std::string name;
  nlink_t left = 0;  // links to it not met yet
};

// Whether one syncfs of the file system holding the open folder `fd` makes everything
// written there durable, and says so when the disk failed a write since `fd` was opened:
// true of the journalled local file systems. There one flush of the whole file system at
// the end costs what `sync` costs, where a flush of each file and folder costs a journal
// commit for every batch of them. Elsewhere (FUSE, where syncfs reaches no daemon, or a
// network file system) each item is flushed on its own.
bool flushesWhole(int fd) {
  struct statfs fsInfo;
  if (::fstatfs(fd, &fsInfo) != 0) return false;
  switch (static_cast<unsigned long>(fsInfo.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, all driven by ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The open folder holding `path` when its file system flushes whole (flushesWhole), or -1.
int wholeFlushOf(const std::string& path) {
  int fd = ::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 && !flushesWhole(fd)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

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
  Movers movers;
  // The folders being copied, open within a budget of descriptors.
  OpenFolders folders{copying::mostOpenFolders()};

  std::mutex linksLock;
  std::map<std::pair<dev_t, ino_t>, Shared> links;

  // What may be taken from an earlier copy, and what was.
  std::shared_ptr<const Earlier> earlier;
  mutable std::mutex takenLock;
  std::map<std::string, FileIdentity> taken;
  std::atomic<int64_t> takenBytes{0};

  // What was written goes to the disk on threads of its own while the copy goes on,
  std::unique_ptr<Flusher> flusher;
  // or, where the file system flushes whole, all of it at once at the end through this
  // folder (the copy's parent), opened before the first write so that a write the disk
  // fails meanwhile is reported by that flush.
  int wholeFs = -1;

  ~Run() {
    if (wholeFs >= 0) ::close(wholeFs);
  }

  // Hands the written file or folder `fd` over to be flushed, or closes it when the
  // whole file system is flushed at the end.
  void written(int fd, std::string where) {
    if (flusher) return flushLater(fd, std::move(where));
    ::close(fd);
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
      // The folder of the task is open while the task uses it; what the task completed
      // is released once it lets go, so that a folder to finish is seldom held by two.
      std::shared_ptr<Folder> complete;
      if (int error = folders.pin(task.folder)) {
        fail(error, task.folder->path());
      } else {
        complete = task.listing ? list(task.folder, hands) : entry(task, hands);
        folders.unpin(task.folder);
      }
      if (complete) release(std::move(complete), hands);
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
    folders.closeIdle();
    {
      std::lock_guard<std::mutex> l(linksLock);
      links.clear();
    }
    // Everything is written: the copy ends well once all of it is on the disk. A stop
    // does not wait for a flush under way.
    if (flusher) {
      if (auto refused = flusher->finish()) fail(refused->error, refused->where, true);
    }
    g.lock();
    const bool whole = wholeFs >= 0 && !stop;
    g.unlock();
    if (whole) {
      if (int error = flushVolume(wholeFs)) fail(error, "", true);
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
    if (int error = folders.adopt(f)) return fail(error, "");
    std::shared_ptr<Folder> complete = list(f, hands);
    folders.unpin(f);
    if (complete) release(std::move(complete), hands);
  }

  // Reads the next part of the pinned folder's listing: its entries become tasks, above
  // the one that reads on, so that they are copied before more of the folder is read.
  // The folder, once its listing has ended, to release.
  std::shared_ptr<Folder> list(const std::shared_ptr<Folder>& f, Hands& hands) {
    long got = readDirents(f->from, hands.listing.data(), hands.listing.size());
    if (got < 0) {
      fail(errno, f->path());
      return nullptr;
    }
    if (got == 0) return f;
    hands.found.push_back(Task{f, {}, DT_UNKNOWN, true});
    long entries = 0;
    for (long at = 0; at < got;) {
      auto* d = reinterpret_cast<KernelDirent*>(hands.listing.data() + at);
      at += d->reclen;
      // Where a listing opened again goes on.
      f->next = d->off;
      const char* n = d->name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      hands.found.push_back(Task{f, n, d->type, false});
      ++entries;
    }
    f->pending += entries;
    add(hands.found);
    return nullptr;
  }

  // One entry is in place (a folder: with everything inside); a folder whose last entry
  // that was gets its own mode and times, and so on upwards. A folder let go meanwhile is
  // opened again for that.
  void release(std::shared_ptr<Folder> f, Hands& hands) {
    while (f && f->pending.fetch_sub(1) == 1) {
      if (stop) return;
      if (int error = folders.pin(f)) return fail(error, f->path());
      int error = copying::copyAttributes(f->from, f->to, f->st, hands.scratch);
      if (error) {
        folders.unpin(f);
        return fail(error, f->path());
      }
      if ((f->st.st_mode & S_IRWXU) != S_IRWXU) closedFolder = true;
      // The folder above is usually next: in a deep chain it may have been let go.
      folders.reopenParent(f);
      // Its entries are complete: they go to the disk now.
      const int made = folders.finish(f);
      if (made < 0) return fail(errno, f->path());
      if (durable) {
        written(made, f->path());
      } else {
        ::close(made);
      }
      f = f->parent;
    }
  }

  // Copies one entry of the pinned folder of `t`: the folder to release once it is in
  // place (a sub-folder releases it in turn once complete).
  std::shared_ptr<Folder> entry(const Task& t, Hands& hands) {
    if (stop) return nullptr;
    const Folder& f = *t.folder;
    const char* name = t.name.c_str();
    unsigned char type = t.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(f.from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno, f.pathOf(t.name));
        return nullptr;
      }
      type = IFTODT(st.st_mode);
    }
    int error = 0;
    if (type == DT_DIR) return folder(t, hands);
    if (type == DT_REG) {
      error = file(t, hands);
    } else {
      error = other(t, hands);
    }
    if (error) {
      fail(error, f.pathOf(t.name));
      return nullptr;
    }
    return t.folder;
  }

  std::shared_ptr<Folder> folder(const Task& t, Hands& hands) {
    const Folder& parent = *t.folder;
    const char* name = t.name.c_str();
    auto f = std::make_shared<Folder>();
    f->parent = t.folder;
    f->name = t.name;
    auto failed = [&](int error) {
      fail(error, parent.pathOf(t.name));
      return nullptr;
    };
    f->from = ::openat(parent.from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f->from < 0 || ::fstat(f->from, &f->st) != 0) return failed(errno);
    if (::mkdirat(parent.to, name, S_IRWXU) != 0) return failed(errno);
    f->to = ::openat(parent.to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f->to < 0) return failed(errno);
    if (int error = folders.adopt(f)) return failed(error);
    std::shared_ptr<Folder> complete = list(f, hands);
    folders.unpin(f);
    return complete;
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
      bool took = false, linked = false;
      if (earlier) error = takeOver(t, in, st, hands, took);
      if (!error && !took) error = create(t, st, out, linked);
      if (!error && !took && !linked) {
        if (beforeFile) beforeFile();
        error = copying::copyData(in, out, st.st_size, stop, movers, hands.buffer, bytes);
        // Flushed one by one, its writing starts at once; flushed with the whole file
        // system at the end, the kernel's own writeback does better unprompted.
        if (!error && durable && wholeFs < 0) startWriteback(out);
        if (!error) error = copying::copyAttributes(in, out, st, hands.scratch);
        if (!error && durable) {
          written(out, f.pathOf(t.name));
          out = -1;
        }
      }
    }
    ::close(in);
    if (out >= 0) ::close(out);
    return error;
  }

  // Takes the file of the task from the earlier copy when that copy has it, unchanged:
  // `took` says whether it did. The error number of a failure the copy of the file would
  // have met as well; anything else only means the file is copied after all.
  int takeOver(const Task& t, int in, const struct stat& st, Hands& hands, bool& took) {
    took = false;
    const Folder& f = *t.folder;
    // An empty file has nothing to share; one with more names here keeps them together.
    if (st.st_size == 0 || st.st_nlink > 1) return 0;
    const std::string path = f.pathOf(t.name);
    auto known = earlier->files.find(path);
    if (known == earlier->files.end()) return 0;
    const int old = ::open((earlier->top + "/" + path).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (old < 0) return 0;
    struct stat was;
    if (::fstat(old, &was) != 0 || !S_ISREG(was.st_mode) || !(identityOf(was) == known->second) ||
        was.st_size != st.st_size) {
      ::close(old);
      return 0;
    }
    if (beforeFile) beforeFile();
    int error = 0;
    int out = -1;
    // A clone: the blocks shared, the file a new one of ours with the payload's own
    // attributes, like any copied file.
    if (!movers.noClone.load(std::memory_order_relaxed)) {
      out = ::openat(f.to, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR);
      if (out < 0) {
        error = errno;
        ::close(old);
        return error;
      }
      if (copying::cloneWhole(old, out, movers) == 0) {
        error = copying::copyAttributes(in, out, st, hands.scratch);
        struct stat made;
        if (!error && ::fstat(out, &made) != 0) error = errno;
        ::close(old);
        if (error) {
          ::close(out);
          return error;
        }
        tookOver(path, out, identityOf(made));
        took = true;
        return 0;
      }
      ::close(out);
      if (::unlinkat(f.to, t.name.c_str(), 0) != 0) {
        error = errno;
        ::close(old);
        return error;
      }
    }
    // A second name for the earlier copy's file itself, reached through the descriptor
    // checked above, so that it is that very file whatever its name leads to by now. Its
    // bytes and inode are already on the disk; only the new name is to be flushed, with
    // its folder.
    const std::string self = "/proc/self/fd/" + std::to_string(old);
    struct stat made;
    if (::linkat(AT_FDCWD, self.c_str(), f.to, t.name.c_str(), AT_SYMLINK_FOLLOW) != 0 ||
        ::fstatat(f.to, t.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
        made.st_dev != was.st_dev || made.st_ino != was.st_ino) {
      ::close(old);
      return 0;
    }
    tookOver(path, old, identityOf(made));
    took = true;
    return 0;
  }

  // A file taken over is in place as `fd`: counted as written, kept for the check, and
  // handed on to be flushed with the rest.
  void tookOver(const std::string& path, int fd, const FileIdentity& id) {
    bytes.fetch_add(static_cast<int64_t>(id.size), std::memory_order_relaxed);
    takenBytes.fetch_add(static_cast<int64_t>(id.size), std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> g(takenLock);
      taken[path] = id;
    }
    if (durable) {
      written(fd, path);
    } else {
      ::close(fd);
    }
  }

  // Makes the new file, or, for a file with more than one name whose data already has a
  // new name, links that. The first name is made under the lock, so that a second name
  // never comes before it.
  int create(const Task& t, const struct stat& st, int& out, bool& linked) {
    const Folder& f = *t.folder;
    auto make = [&] {
      out = ::openat(f.to, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR);
      return out < 0 ? errno : 0;
    };
    if (st.st_nlink < 2) return make();
    Shared first;
    {
      std::lock_guard<std::mutex> g(linksLock);
      auto key = std::make_pair(st.st_dev, st.st_ino);
      auto it = links.find(key);
      if (it == links.end()) {
        if (int error = make()) return error;
        links.emplace(key, Shared{t.folder, t.name, st.st_nlink - 1});
        return 0;
      }
      first = it->second;
      // Once every name has been met the entry is of no more use.
      if (--it->second.left == 0) links.erase(it);
    }
    linked = true;
    // The folder of the first name, opened again if it was let go.
    if (int error = folders.pin(first.folder)) return error;
    const bool made = ::linkat(first.folder->to, first.name.c_str(), f.to, t.name.c_str(), 0) == 0;
    const int error = made ? 0 : errno;
    folders.unpin(first.folder);
    if (error) return error;
    bytes.fetch_add(st.st_size, std::memory_order_relaxed);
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
  run->earlier = std::move(options.earlier);
  if (run->durable) {
    run->wholeFs = wholeFlushOf(to);
    if (run->wholeFs < 0) run->flusher = std::make_unique<Flusher>();
  }
  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  // Each thread holds a few descriptors of its own: no more than the process may have.
  threads = copying::threadsFor(threads);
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

std::map<std::string, FileIdentity> TreeCopy::takenOver() const {
  std::lock_guard<std::mutex> g(run_->takenLock);
  return run_->taken;
}

int64_t TreeCopy::bytesTakenOver() const {
  return run_->takenBytes.load(std::memory_order_relaxed);
}

std::optional<CopyFailure> TreeCopy::failure() const {
  std::lock_guard<std::mutex> g(run_->lock);
  if (run_->status != 1) return std::nullopt;
  return run_->failed;
}

}  // namespace hv::platform
