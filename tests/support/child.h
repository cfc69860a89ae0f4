// Real child processes for tests: started with posix_spawn, with extra environment
// variables, and always killed and reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hv::testing {

// Polls `ready` every 10 ms until it holds or `seconds` have passed.
inline bool waitUntil(const std::function<bool()>& ready, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits at most `seconds` for the child `pid` to end and reaps it: its wait status. A
// child still running then fails the test, saying what was waited for, and is killed and
// reaped, so that a fault shows as a failure rather than a hang.
inline std::optional<int> waitForChild(pid_t pid, double seconds, const std::string& what) {
  int status = 0;
  bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (ended) return status;
  ADD_FAILURE() << "waited " << seconds << " s for " << what << " (process " << pid
                << "), in vain";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);  // SIGKILL ends even a stopped process
  return std::nullopt;
}

class Child {
 public:
  // Starts argv[0] (a path) with the environment of this process plus `vars`.
  explicit Child(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& vars = {}) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      if (!vars.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0)
      pid_ = 0;
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to end and reaps it: its wait status, or -1 on a timeout.
  int wait(double seconds = 10) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    bool done = waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = status;
          return true;
        },
        seconds);
    if (!done) return -1;
    reaped_ = true;
    return status_;
  }

  // Ends the child with SIGKILL and reaps it.
  void kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs `check` in a child process that may hold at most `files` descriptors: 0 when it
// returned true, 1 when false, 3 when the limit could not be set, 128 plus the signal for
// a crash, -1 when it was still running after two minutes.
inline int withDescriptorLimit(rlim_t files, const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit = {files, files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  auto status = waitForChild(pid, 120, "a check under a descriptor limit");
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace hv::testing
