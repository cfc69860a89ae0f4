// Running the built programs for a benchmark: started with extra environment, their
// output read on a pipe until a line comes, their process trees and peak memory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace bench {

inline const std::string kBundle = std::string(HV_BUILD_DIR) + "/HalvikSetup.app";
inline const std::string kCommand = kBundle + "/Contents/MacOS/halvik-setup";
inline const std::string kWindow = kBundle + "/Contents/MacOS/HalvikSetup";

struct Started {
  pid_t pid = -1;
  int out = -1;
};

// Starts `argv` with `env` added, its standard output on a pipe, its errors thrown away.
inline Started start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until a whole line holding `word` has come (true, the line in `line` when asked
// for) or the pipe ends (false); 60 s at most.
inline bool readUntil(int fd, const std::string& word, std::string* line = nullptr) {
  std::string got;
  char buf[4096];
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    size_t at = got.find(word);
    if (at == std::string::npos) continue;
    size_t stop = got.find('\n', at);
    if (stop == std::string::npos) continue;
    if (line) {
      size_t from = got.rfind('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      *line = got.substr(from, stop - from);
    }
    return true;
  }
  return false;
}

inline long statusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The process and every process below it.
inline std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    DIR* d = ::opendir("/proc");
    if (!d) break;
    while (dirent* e = ::readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      std::ifstream st("/proc/" + std::to_string(p) + "/stat");
      std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == all[i]) all.push_back(p);
    }
    ::closedir(d);
  }
  return all;
}

inline void end(Started s) {
  ::kill(s.pid, SIGKILL);
  int status;
  ::waitpid(s.pid, &status, 0);
  ::close(s.out);
}

}  // namespace bench
