// `halvik-setup status` side by side with the window program's start: the time from launch
// to the end of the status command against the time from launch to the window's first
// page, and the peak memory of each (the command's whole run; the window program with its
// web engine processes, once its page is up). Both in test mode against one scratch
// folder holding an installed copy. Run under a display:
//   ./x bench     (or: xvfb-run -a build/bench_status_vs_window)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace {

const std::string kBundle = std::string(HV_BUILD_DIR) + "/HalvikSetup.app";
const std::string kCommand = kBundle + "/Contents/MacOS/halvik-setup";
const std::string kWindow = kBundle + "/Contents/MacOS/HalvikSetup";

struct Started {
  pid_t pid = -1;
  int out = -1;
};

// Starts `argv` with `env` added, its standard output on a pipe, its errors thrown away.
Started start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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

// Reads until a line holding `word` has come (true) or the pipe ends (false); 60 s at most.
bool readUntil(int fd, const std::string& word) {
  std::string got;
  char buf[4096];
  auto end = bench::Clock::now() + std::chrono::seconds(60);
  while (bench::Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (got.find(word) != std::string::npos) return true;
  }
  return false;
}

long statusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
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

void end(Started s) {
  ::kill(s.pid, SIGKILL);
  int status;
  ::waitpid(s.pid, &status, 0);
  ::close(s.out);
}

}  // namespace

int main() {
  char scratchName[] = "/tmp/hv-bench-status-XXXXXX";
  if (!::mkdtemp(scratchName)) return 2;
  const std::string scratch = scratchName;
  const std::string apps = scratch + "/Applications";
  std::system(("mkdir -p '" + apps + "' '" + scratch + "/home' && cp -a '" + kBundle +
               "/Contents/SharedSupport/Halvik.app' '" + apps + "/Halvik.app'")
                  .c_str());
  const std::string walk = scratch + "/up.js";
  std::ofstream(walk) << "window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'log', "
                         "args: ['up']});\n";
  const std::vector<std::string> env = {"HOME=" + scratch + "/home",
                                        "HV_SETUP_TEST_APPS=" + apps,
                                        "HV_SETUP_WALK=" + walk};

  constexpr int kRuns = 10;
  std::vector<double> statusMs, windowMs, statusKbPeak, windowKbPeak;
  for (int i = 0; i < kRuns; ++i) {
    // The command: launch to exit, and its peak resident memory from the kernel.
    auto t0 = bench::Clock::now();
    Started c = start({kCommand, "status"}, env);
    std::string sink;
    char buf[4096];
    while (::read(c.out, buf, sizeof buf) > 0) {
    }
    int status = 0;
    rusage use{};
    ::wait4(c.pid, &status, 0, &use);
    statusMs.push_back(bench::ms(bench::Clock::now() - t0));
    statusKbPeak.push_back(static_cast<double>(use.ru_maxrss));
    ::close(c.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "halvik-setup status failed\n");
      return 1;
    }

    // The window: launch to its first page, and the peak of it and its web processes.
    t0 = bench::Clock::now();
    Started w = start({kWindow}, env);
    if (!readUntil(w.out, "walk: up")) {
      std::fprintf(stderr, "the window program showed no page\n");
      end(w);
      return 1;
    }
    windowMs.push_back(bench::ms(bench::Clock::now() - t0));
    long kb = 0;
    for (pid_t p : tree(w.pid)) kb += statusKb(p, "VmHWM:");
    windowKbPeak.push_back(static_cast<double>(kb));
    end(w);
    ::usleep(300000);
  }
  std::system(("rm -rf '" + scratch + "'").c_str());

  const double sMs = bench::median(statusMs), wMs = bench::median(windowMs);
  const double sKb = bench::median(statusKbPeak), wKb = bench::median(windowKbPeak);
  std::printf("median of %d runs: halvik-setup status %.0f ms, window to first page %.0f ms "
              "(ratio %.3f, target under 0.1)\n",
              kRuns, sMs, wMs, sMs / wMs);
  std::printf("peak memory: halvik-setup status %.0f kB, window with its web processes %.0f kB "
              "(ratio %.3f, target under 0.1)\n",
              sKb, wKb, sKb / wKb);
  return 0;
}
