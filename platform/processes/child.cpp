#include "platform/processes/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace hv::platform {
namespace {

std::optional<int> statusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return std::nullopt;
}

// What the child starts with, set up once per start and let go of on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool ok = true;

  SpawnSetup() {
    if (::posix_spawn_file_actions_init(&actions) != 0) ok = false;
    if (::posix_spawnattr_init(&attr) != 0) ok = false;
    if (!ok) return;
    // Nothing the child prints may land between the walk lines on our standard output.
    ok =
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Libraries we load do not all open their descriptors close-on-exec; the child gets
    // none of them either way.
    ok = ok && ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
#endif
    // A signal we block or ignore (a terminal's, a test's) must still reach the child:
    // the cancel rule stops it with the terminate signal.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ok = ok && ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         ::posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
         ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::shared_ptr<Child> Child::start(const std::string& program,
                                    const std::vector<std::string>& args, int* error) {
  auto failed = [error](int e) {
    if (error) *error = e;
    return std::shared_ptr<Child>();
  };
  if (program.empty()) return failed(ENOENT);
  SpawnSetup setup;
  if (!setup.ok) return failed(ENOMEM);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The C library reports a program that cannot be run (missing, not executable) here,
  // as the result, not as a child that exits at once.
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return failed(rc);
  if (error) *error = 0;
  return std::shared_ptr<Child>(new Child(pid));
}

Child::~Child() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || !reapLocked()) return;
  // Still running: it is left to run, and reaped when it ends.
  try {
    std::thread([pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: it stays a zombie until this process ends, which is all
    // it costs.
  }
}

bool Child::reapLocked() {
  for (;;) {
    int wait = 0;
    pid_t got = ::waitpid(pid_, &wait, WNOHANG);
    if (got == 0) return true;
    if (got == pid_) {
      ended_ = true;
      status_ = statusOf(wait);
      // Stopped or continued children are not reported (no WUNTRACED): an ended one is.
      return false;
    }
    if (errno == EINTR) continue;
    // Someone else reaped it: ended, with no status to tell.
    ended_ = true;
    return false;
  }
}

bool Child::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  return reapLocked();
}

std::optional<int> Child::exitStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool Child::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Until it is reaped the id is still this child's (a zombie at worst), never another's.
  if (ended_) return false;
  return ::kill(pid_, SIGTERM) == 0;
}

std::optional<int> Child::wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return status_;
    }
    // Wait without reaping, outside the lock, so that running() never blocks; the
    // reaping itself happens under the lock, by whoever comes first.
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return status_;
    if (rc != 0) {
      ended_ = true;  // reaped elsewhere
      return status_;
    }
    reapLocked();
  }
}

}  // namespace hv::platform
