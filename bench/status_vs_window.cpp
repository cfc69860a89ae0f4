// `halvik-setup status` side by side with the window program's start: the time from launch
// to the end of the status command against the time from launch to the window's first
// page, and the peak memory of each (the command's whole run; the window program with its
// web engine processes, once its page is up). Both in test mode against one scratch
// folder holding an installed copy. Run under a display:
//   ./x bench     (or: xvfb-run -a build/bench_status_vs_window)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/programs.h"

using namespace bench;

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
              "(ratio %.3f, target under 0.1)  %s\n",
              kRuns, sMs, wMs, sMs / wMs, sMs < 0.1 * wMs ? "met" : "MISSED");
  std::printf("peak memory: halvik-setup status %.0f kB, window with its web processes %.0f kB "
              "(ratio %.3f, target under 0.1)  %s\n",
              sKb, wKb, sKb / wKb, sKb < 0.1 * wKb ? "met" : "MISSED");
  return 0;
}
