// Processes through /proc, signals, and the world in use.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/files/dirents.h"
#include "platform/linux_world.h"

namespace hv::platform {
namespace {

// "PID/leaf" into buf, without going through std::string: this runs once per process
// on every walk of the process list.
void relPath(char* buf, pid_t pid, const char* leaf) {
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(pid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  char* p = buf;
  while (n) *p++ = digits[--n];
  *p++ = '/';
  while (*leaf) *p++ = *leaf++;
  *p = '\0';
}

// Reads a small /proc file whole into buf (NUL-terminated): its length, or -1.
int readSmall(int dirFd, pid_t pid, const char* leaf, char* buf, int size) {
  if (pid <= 0 || size < 2) return -1;
  char rel[48];
  relPath(rel, pid, leaf);
  int fd = ::openat(dirFd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  int total = 0;
  while (total < size - 1) {
    ssize_t n = ::read(fd, buf + total, static_cast<size_t>(size - 1 - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  ::close(fd);
  buf[total] = '\0';
  return total;
}

// The wall-clock moment the machine booted, in nanoseconds. Process start times in
// /proc count clock ticks from boot on the boot-time clock, so the boot moment is the
// present wall time less the present boot-time clock. Taken once, like the kernel's own
// "btime" but without its rounding to whole seconds. Every kernel this program runs on
// (it needs statx) has the boot-time clock.
int64_t bootNs() {
  static const int64_t value = [] {
    struct timespec real, boot;
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
      return int64_t{0};
    return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
           (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
  }();
  return value;
}

long ticksPerSecond() {
  static const long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100L;
  }();
  return hz;
}

// A hexadecimal mask after "\nNAME:" in /proc/PID/status.
bool maskAfter(const char* text, const char* name, uint64_t& out) {
  const char* at = std::strstr(text, name);
  if (!at) return false;
  at += std::strlen(name);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(at, &end, 16);
  if (end == at || errno) return false;
  out = v;
  return true;
}

std::atomic<World*> current{nullptr};

}  // namespace

int LinuxWorld::openProc() { return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void LinuxWorld::limitComms() {
  // A quarter of the descriptors this process may have, and only with room to spare; with
  // a generous limit the kept files sit above 1024, clear of code that still uses select().
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t soft = limit.rlim_cur;
  if (soft >= 4096) {
    commCap_ = static_cast<size_t>(std::min<rlim_t>(soft / 4, 16384));
    commFloor_ = 1024;
  } else {
    commCap_ = static_cast<size_t>(soft / 8);
  }
}

std::vector<pid_t> LinuxWorld::listPids() {
  std::vector<pid_t> out;
  int count = listPids(nullptr, 0);
  for (int room = count > 0 ? count + 64 : 1024;; room *= 2) {
    out.assign(static_cast<size_t>(room), 0);
    int n = listPids(out.data(), room);
    if (n < 0) return {};
    if (n < room) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
  }
}

int LinuxWorld::listPids(pid_t* out, int cap) {
  std::lock_guard<std::mutex> hold(procLock_);
  if (out && cap > 0) return listInto(out, cap);
  if (procFd_ < 0) return -1;
  // The kernel's count of threads (the fourth field of loadavg, "running/total") is
  // never smaller than the count of processes, and costs one small read.
  char buf[128];
  int fd = ::openat(procFd_, "loadavg", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* slash = std::strchr(buf, '/')) {
        long total = std::strtol(slash + 1, nullptr, 10);
        if (total > 0 && total < (1L << 30)) return static_cast<int>(total);
      }
    }
  }
  // No loadavg: count the entries.
  std::vector<pid_t> all;
  for (int room = 4096;; room *= 2) {
    all.assign(static_cast<size_t>(room), 0);
    int n = listInto(all.data(), room);
    if (n < room) return n;
  }
}

int LinuxWorld::listInto(pid_t* out, int cap) {
  int dir = procFd_;
  if (dir < 0) return -1;
  if (dirents_.empty()) dirents_.resize(64 * 1024);
  if (::lseek(dir, 0, SEEK_SET) != 0) return -1;
  int count = 0;
  for (;;) {
    long got = readDirents(dir, dirents_.data(), dirents_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return count ? count : -1;
    if (got == 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<KernelDirent*>(dirents_.data() + off);
      off += d->reclen;
      const char* name = d->name;
      if (*name < '1' || *name > '9') continue;
      long pid = 0;
      for (; *name >= '0' && *name <= '9' && pid <= 0x7fffffff; ++name)
        pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0 || pid > 0x7fffffff) continue;
      if (count >= cap) return count;
      out[count++] = static_cast<pid_t>(pid);
      if (auto it = comms_.find(static_cast<pid_t>(pid)); it != comms_.end())
        it->second.seen = listing_ + 1;
    }
  }
  // A complete listing: the kept name files of processes missing from it are closed.
  ++listing_;
  for (auto it = comms_.begin(); it != comms_.end();) {
    if (it->second.seen == listing_) {
      ++it;
    } else {
      ::close(it->second.fd);
      it = comms_.erase(it);
    }
  }
  return count;
}

int LinuxWorld::procName(pid_t pid, char* buf, int size) {
  if (!buf || size < 2) return 0;
  buf[0] = '\0';
  if (pid <= 0) return 0;
  std::lock_guard<std::mutex> hold(procLock_);
  ssize_t n = -1;
  if (auto it = comms_.find(pid); it != comms_.end()) {
    n = ::pread(it->second.fd, buf, static_cast<size_t>(size - 1), 0);
    if (n <= 0) {
      ::close(it->second.fd);
      comms_.erase(it);
    }
  }
  if (n <= 0) {
    char rel[48];
    relPath(rel, pid, "comm");
    int fd = ::openat(procFd_, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    n = ::pread(fd, buf, static_cast<size_t>(size - 1), 0);
    if (n > 0 && comms_.size() < commCap_) {
      if (commFloor_ > 0) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, commFloor_);
        ::close(fd);
        fd = high;
      }
      if (fd >= 0) comms_[pid] = {fd, listing_};
    } else {
      ::close(fd);
    }
    if (n <= 0) return 0;
  }
  buf[n] = '\0';
  if (buf[n - 1] == '\n') buf[--n] = '\0';
  return static_cast<int>(n);
}

int LinuxWorld::procPath(pid_t pid, char* buf, int size) {
  if (!buf || size < 2 || pid <= 0) return 0;
  char rel[48];
  relPath(rel, pid, "exe");
  ssize_t n = ::readlinkat(procFd_, rel, buf, static_cast<size_t>(size - 1));
  // A path that fills the buffer may have been cut short.
  if (n <= 0 || n >= size - 1) {
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  // An executable deleted since it started (its bundle replaced by an update, or by a
  // new copy dragged over it) reads as its last path plus " (deleted)". The process
  // still runs the program it was started as, so it answers with the path it was
  // started from, as the kernel of the Mac does.
  constexpr std::string_view deleted = " (deleted)";
  std::string_view link(buf, static_cast<size_t>(n));
  if (link.size() > deleted.size() && link.substr(link.size() - deleted.size()) == deleted) {
    struct stat st;
    if (::fstatat(procFd_, rel, &st, 0) == 0 && st.st_nlink == 0) {
      n -= static_cast<ssize_t>(deleted.size());
      buf[n] = '\0';
      n = startedFrom(pid, buf, static_cast<int>(n), size);
    }
  }
  return static_cast<int>(n);
}

int LinuxWorld::startedFrom(pid_t pid, char* buf, int length, int size) {
  // The path the program was started with, its first argument, when that is a whole
  // path to a program of the same name and something is there now: a bundle set aside
  // under another name before its removal left its last path pointing nowhere.
  char cmdline[4096];
  int got = readSmall(procFd_, pid, "cmdline", cmdline, sizeof cmdline);
  if (got <= 0 || cmdline[0] != '/') return length;
  std::string_view first(cmdline, ::strnlen(cmdline, static_cast<size_t>(got)));
  std::string_view last(buf, static_cast<size_t>(length));
  auto name = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  if (name(first) != name(last) || first.size() >= static_cast<size_t>(size)) return length;
  struct stat st;
  if (::stat(cmdline, &st) != 0) return length;
  std::memcpy(buf, first.data(), first.size());
  buf[first.size()] = '\0';
  return static_cast<int>(first.size());
}

std::optional<ProcRecord> LinuxWorld::procRecord(pid_t pid) {
  char stat[1024];
  int n = readSmall(procFd_, pid, "stat", stat, sizeof stat);
  if (n <= 0) return std::nullopt;
  // The name in parentheses may itself hold spaces and parentheses: the fields start
  // after the last ')'.
  const char* close = std::strrchr(stat, ')');
  if (!close) return std::nullopt;
  const char* p = close + 1;
  // Field 3 is the state; field 22 (the 20th after the name) the start time in ticks.
  char state = 0;
  unsigned long long startTicks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    if (field == 3) state = *p;
    if (field == 22) {
      char* end = nullptr;
      startTicks = std::strtoull(p, &end, 10);
      if (end == p) return std::nullopt;
    }
    while (*p && *p != ' ') ++p;
  }
  char small[4096];
  int got = readSmall(procFd_, pid, "status", small, sizeof small);
  if (got <= 0) return std::nullopt;
  const char* status = small;
  // A long list of supplementary groups comes before the signal masks: read a file that
  // filled the buffer again, whole.
  std::vector<char> large;
  for (int cap = sizeof small;
       got == cap - 1 && !std::strstr(status, "\nSigCgt:") && cap < (4 << 20);) {
    cap *= 16;
    large.resize(static_cast<size_t>(cap));
    got = readSmall(procFd_, pid, "status", large.data(), cap);
    if (got <= 0) return std::nullopt;
    status = large.data();
  }
  ProcRecord r;
  r.stopped = state == 'T' || state == 't';
  if (!maskAfter(status, "\nSigIgn:", r.sigIgnore) || !maskAfter(status, "\nSigCgt:", r.sigCatch))
    return std::nullopt;
  // "Uid:" is followed by the real, effective, saved and file-system ids.
  const char* uid = std::strstr(status, "\nUid:");
  if (!uid) return std::nullopt;
  char* end = nullptr;
  unsigned long real = std::strtoul(uid + 5, &end, 10);
  if (end == uid + 5) return std::nullopt;
  r.uid = static_cast<uid_t>(real);
  long hz = ticksPerSecond();
  int64_t startNs = bootNs() + static_cast<int64_t>(startTicks / hz) * 1000000000 +
                    static_cast<int64_t>(startTicks % hz) * 1000000000 / hz;
  r.startSec = startNs / 1000000000;
  r.startUsec = static_cast<int32_t>((startNs % 1000000000) / 1000);
  if (r.startUsec < 0) {
    r.startUsec += 1000000;
    r.startSec -= 1;
  }
  return r;
}

bool LinuxWorld::gone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char stat[512];
  int n = readSmall(procFd_, pid, "stat", stat, sizeof stat);
  if (n <= 0) return true;
  const char* close = std::strrchr(stat, ')');
  if (!close) return true;
  const char* p = close + 1;
  while (*p == ' ') ++p;
  return *p == 'Z' || *p == 'X';
}

int LinuxWorld::signal(pid_t pid, int sig) {
  if (pid <= 0) return ESRCH;
  return ::kill(pid, sig) == 0 ? 0 : errno;
}

WallTime LinuxWorld::timeOfDay() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return {static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

bool LinuxWorld::forceTerminate(pid_t pid) { return signal(pid, SIGKILL) == 0; }

World& world() {
  if (World* w = current.load()) return *w;
  // Never destroyed: other objects with static lifetime may still ask at exit.
  static LinuxWorld* real = new LinuxWorld();
  return *real;
}

void setWorld(World* w) { current.store(w); }

}  // namespace hv::platform
