#include "platform/files/copy_folders.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace hv::platform::copying {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The descriptors this process may have, as far as a copy's budget goes.
rlim_t descriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return std::min<rlim_t>(limit.rlim_cur, 65536);
}

bool same(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

Folder::~Folder() {
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
}

std::string Folder::path() const {
  std::vector<const Folder*> chain;
  for (const Folder* f = this; f && f->parent; f = f->parent.get()) chain.push_back(f);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += (*it)->name;
  }
  return out;
}

std::string Folder::pathOf(const std::string& entry) const {
  std::string base = path();
  return base.empty() ? entry : base + "/" + entry;
}

int OpenFolders::adopt(const std::shared_ptr<Folder>& f) {
  struct stat made;
  if (::fstat(f->to, &made) != 0) return errno;
  f->toDev = made.st_dev;
  f->toIno = made.st_ino;
  std::lock_guard<std::mutex> g(lock_);
  f->users = 1;
  ++open_;
  trim();
  return 0;
}

int OpenFolders::pin(const std::shared_ptr<Folder>& f) {
  std::lock_guard<std::mutex> g(lock_);
  if (f->from < 0) {
    // Down from the nearest open ancestor; the top stays open until it is complete.
    std::vector<std::shared_ptr<Folder>> chain;
    std::shared_ptr<Folder> open = f;
    for (; open && open->from < 0; open = open->parent) chain.push_back(open);
    if (!open) return EBADF;
    const Folder* ancestor = open.get();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const int error = reopen(*open, **it);
      // A level on the way is of no more use once the next is open: it waits with the
      // others no thread uses, so that the ones nearest the top go first.
      if (open.get() != ancestor) release(open);
      if (error) return error;
      open = *it;
    }
  }
  if (f->idle) {
    idle_.erase(f->at);
    f->idle = false;
  }
  ++f->users;
  trim();
  return 0;
}

void OpenFolders::unpin(const std::shared_ptr<Folder>& f) {
  std::lock_guard<std::mutex> g(lock_);
  --f->users;
  release(f);
}

int OpenFolders::finish(const std::shared_ptr<Folder>& f) {
  std::lock_guard<std::mutex> g(lock_);
  f->done = true;
  if (f->users > 1) {
    // Another thread still makes a second name of a file in it.
    const int copy = ::fcntl(f->to, F_DUPFD_CLOEXEC, 0);
    --f->users;
    return copy;
  }
  const int to = f->to;
  ::close(f->from);
  f->from = f->to = -1;
  f->users = 0;
  --open_;
  return to;
}

void OpenFolders::reopenParent(const std::shared_ptr<Folder>& f) {
  const std::shared_ptr<Folder>& up = f->parent;
  if (!up) return;
  std::lock_guard<std::mutex> g(lock_);
  if (up->from >= 0 || up->done) return;
  const int from = ::openat(f->from, "..", kFolderFlags);
  const int to = from < 0 ? -1 : ::openat(f->to, "..", kFolderFlags);
  struct stat a, b;
  if (to < 0 || ::fstat(from, &a) != 0 || ::fstat(to, &b) != 0 ||
      !same(a, up->st.st_dev, up->st.st_ino) || !same(b, up->toDev, up->toIno) ||
      ::lseek(from, up->next, SEEK_SET) < 0) {
    // Moved meanwhile: opened again by name when wanted, which then says what is wrong.
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    return;
  }
  keep(*up, from, to);
  release(up);
}

void OpenFolders::closeIdle() {
  std::lock_guard<std::mutex> g(lock_);
  while (!idle_.empty()) {
    std::shared_ptr<Folder> f = std::move(idle_.front());
    idle_.pop_front();
    f->idle = false;
    close(*f);
  }
}

// Opens the let-go folder `f` at both ends from its open parent `above`, checking that
// each end is the folder met before.
int OpenFolders::reopen(const Folder& above, Folder& f) {
  const int from = ::openat(above.from, f.name.c_str(), kFolderFlags);
  if (from < 0) return errno;
  const int to = ::openat(above.to, f.name.c_str(), kFolderFlags);
  if (to < 0) {
    const int error = errno;
    ::close(from);
    return error;
  }
  struct stat a, b;
  int error = 0;
  if (::fstat(from, &a) != 0 || ::fstat(to, &b) != 0) {
    error = errno;
  } else if (!same(a, f.st.st_dev, f.st.st_ino) || !same(b, f.toDev, f.toIno)) {
    error = ESTALE;  // another folder (or what a link led to) in its place
  } else if (::lseek(from, f.next, SEEK_SET) < 0) {
    error = errno;
  }
  if (error) {
    ::close(from);
    ::close(to);
    return error;
  }
  keep(f, from, to);
  return 0;
}

void OpenFolders::keep(Folder& f, int from, int to) {
  f.from = from;
  f.to = to;
  ++open_;
}

// A folder no thread uses any more: let go at once when it is done, else kept open
// while the budget allows. The top stays open until it is done.
void OpenFolders::release(const std::shared_ptr<Folder>& f) {
  if (f->users > 0 || f->from < 0 || f->idle) return;
  if (f->done) return close(*f);
  if (!f->parent) return;
  f->at = idle_.insert(idle_.end(), f);
  f->idle = true;
  trim();
}

void OpenFolders::trim() {
  while (open_ > most_ && !idle_.empty()) {
    std::shared_ptr<Folder> f = std::move(idle_.front());
    idle_.pop_front();
    f->idle = false;
    close(*f);
  }
}

void OpenFolders::close(Folder& f) {
  if (f.from < 0) return;
  ::close(f.from);
  ::close(f.to);
  f.from = f.to = -1;
  --open_;
}

int mostOpenFolders() { return std::clamp(static_cast<int>(descriptorLimit() / 32), 2, 256); }

unsigned threadsFor(unsigned asked) {
  const unsigned room = std::max<unsigned>(1, static_cast<unsigned>(descriptorLimit() / 32));
  return std::max(1u, std::min(asked, room));
}

}  // namespace hv::platform::copying
