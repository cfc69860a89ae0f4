// Small helpers for tests that run real processes and read walk lines: capturing what
// the program writes on standard output, starting a program under a chosen path,
// finding a process id nobody uses, and what the world reports of a process. Waiting with a
// deadline is waitUntil, from support/child.h.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/world.h"
#include "support/child.h"

namespace hv::testing {

// Catches everything written to the standard-output descriptor between start and take.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/hvstdout-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() { take(); }
  std::string take() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Copies an executable to `to` (creating folders) so that it runs under that path, and
// the kernel reports that name. Answers `to`.
inline std::string copyProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  ::chmod(to.c_str(), 0755);
  return to;
}

// The executable `pid` runs, as the world reports it; empty when it tells none.
inline std::string pathOf(pid_t pid, platform::World& w = platform::world()) {
  char buf[4096];
  return w.procPath(pid, buf, sizeof buf) > 0 ? std::string(buf) : std::string();
}

// Wall-clock time in seconds, to compare with process start times.
inline double wallNow() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// Starts `exe` with `args`; its standard output and error go nowhere.
inline pid_t startProgram(const std::string& exe, const std::vector<std::string>& args = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a child started by the test and reaps it.
inline void endChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A process id that was just used and is free again.
inline pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The run state letter of /proc/PID/stat ('T' stopped, 'Z' zombie...); 0 when unreadable.
inline char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// What the symbolic link at `path` holds; empty when it is none.
inline std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// How many entries a folder lists (0 when it cannot be read).
inline int entriesIn(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  int n = 0;
  for (; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline bool pathThere(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace hv::testing
