// What every benchmark measures with: wall times in milliseconds, medians, and a plain tool
// run as a child process with its output thrown away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double timed(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return ms(Clock::now() - start);
}

// Runs a command with its output thrown away; answers its wall time in milliseconds, or
// a negative number when it failed. A command that cannot start ends the benchmark.
inline double run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto took = Clock::now() - start;
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms(took) : -1;
}

// The folder a benchmark works in: argument `at` of its command line when given, else a
// fresh one under /tmp named after `what`; empty when none could be made.
inline std::string workFolder(int argc, char** argv, int at, const std::string& what) {
  if (argc > at) return argv[at];
  std::string templ = "/tmp/hvbench-" + what + "-XXXXXX";
  return ::mkdtemp(templ.data()) ? templ : std::string();
}

// Writes out and drops the page cache, so that what comes next reads from the disk: false
// when it can't be dropped (not root, or in a container that keeps it).
inline bool dropCaches() {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = ::write(fd, "3\n", 2) == 2;
  ::close(fd);
  return dropped;
}

}  // namespace bench
