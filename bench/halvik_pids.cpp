// halvikPids against `pgrep -x Halvik` on a machine with a thousand extra processes.
//
// Starts 1,000 sleeping processes and two copies of the sample app, then times many
// calls of halvikPids() and many runs of pgrep, and prints the medians side by side.
// The setup program calls halvikPids five times a second while it waits for the app to
// close. Beside them, the least any lookup by name must ask of the kernel: one listing
// of /proc and one read of each process's name, through names kept open; on a virtual
// machine, where every system call is dear, that floor is most of the cost.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "platform/files/dirents.h"
#include "platform/world.h"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using bench::Clock;
using bench::median;
using bench::ms;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A child that dies with this process, whatever way this process ends.
pid_t startChild(const char* path, const char* arg) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execl(path, path, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The kernel's floor for one look by name: the /proc listing, and a read of each name
// through files opened beforehand (as halvikPids keeps them).
struct Floor {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<int> names;
  std::vector<char> entries = std::vector<char>(64 * 1024);

  Floor() {
    for (pid_t pid : list()) {
      std::string rel = std::to_string(pid) + "/comm";
      int fd = ::openat(proc, rel.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) names.push_back(fd);
    }
  }
  ~Floor() {
    for (int fd : names) ::close(fd);
    ::close(proc);
  }
  std::vector<pid_t> list() {
    std::vector<pid_t> out;
    ::lseek(proc, 0, SEEK_SET);
    for (long got; (got = hv::platform::readDirents(proc, entries.data(), entries.size())) > 0;) {
      for (long off = 0; off < got;) {
        auto* d = reinterpret_cast<const hv::platform::KernelDirent*>(entries.data() + off);
        off += d->reclen;
        if (d->name[0] >= '1' && d->name[0] <= '9') out.push_back(std::atoi(d->name));
      }
    }
    return out;
  }
  double once() {
    auto start = Clock::now();
    size_t listed = list().size();
    char name[64];
    for (int fd : names) (void)::pread(fd, name, sizeof name, 0);
    double took = ms(Clock::now() - start);
    return listed ? took : -1;
  }
};

double runPgrep() {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen("/dev/null", "w", stdout);
    ::execlp("pgrep", "pgrep", "-x", "Halvik", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms(Clock::now() - start);
}

}  // namespace

int main() {
  hv::startProcess({"HalvikSetup"});
  const int sleepers = 1000;
  std::vector<pid_t> children;
  for (int i = 0; i < sleepers; ++i) {
    pid_t pid = startChild("/bin/sleep", "600");
    if (pid > 0) children.push_back(pid);
  }
  std::string app = std::string(HV_BUILD_DIR) + "/fixtures/Halvik.app/Contents/MacOS/Halvik";
  std::vector<pid_t> apps;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = startChild(app.c_str(), nullptr);
    if (pid > 0) apps.push_back(pid);
  }
  ::usleep(500000);  // let every child reach its program

  size_t found = 0;
  for (int i = 0; i < 10; ++i) found = hv::halvikPids().size();
  std::vector<double> ours;
  for (int i = 0; i < 300; ++i) {
    auto start = Clock::now();
    auto pids = hv::halvikPids();
    ours.push_back(ms(Clock::now() - start));
    found = pids.size();
  }
  std::vector<double> floor;
  {
    Floor bare;
    for (int i = 0; i < 300; ++i) floor.push_back(bare.once());
  }
  std::vector<double> theirs;
  for (int i = 0; i < 3; ++i) runPgrep();
  for (int i = 0; i < 40; ++i) theirs.push_back(runPgrep());

  double a = median(ours), b = median(theirs), f = median(floor);
  std::printf("processes on the machine: about %zu extra (%d sleepers, %zu app copies)\n",
              children.size() + apps.size(), sleepers, apps.size());
  std::printf("halvikPids()      median %.3f ms   p90 %.3f ms   (%zu calls, found %zu)\n", a,
              percentile(ours, 0.9), ours.size(), found);
  std::printf("pgrep -x Halvik   median %.3f ms   p90 %.3f ms   (%zu runs)\n", b,
              percentile(theirs, 0.9), theirs.size());
  std::printf("the kernel's floor (the /proc listing and one read of each name): median %.3f ms\n"
              "  halvikPids is %.2fx that floor; five looks a second take %.1f%% of one core\n",
              f, a / f, 5 * a / 10);
  std::printf("ratio halvikPids / pgrep %.3f (target 1.00 or less)  %s\n", a / b,
              a <= b ? "met" : "MISSED");

  // With a display: the window list, and halvikPids again, with a desktop's worth of
  // windows from many owners.
  if (Display* d = XOpenDisplay(nullptr)) {
    Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    std::vector<Window> windows;
    for (int i = 0; i < 60; ++i) {
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10 * i, 10 * i, 300, 200, 0, 0, 0);
      unsigned long owner =
          static_cast<unsigned long>(children[static_cast<size_t>(i) % children.size()]);
      XChangeProperty(d, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&owner), 1);
      XMapWindow(d, w);
      windows.push_back(w);
    }
    XSync(d, False);
    std::vector<double> list, again;
    for (int i = 0; i < 100; ++i) {
      auto start = Clock::now();
      auto l = hv::platform::world().windowList();
      list.push_back(ms(Clock::now() - start));
      start = Clock::now();
      auto pids = hv::halvikPids();
      again.push_back(ms(Clock::now() - start));
    }
    std::printf("with %zu more windows: windowList() median %.3f ms, halvikPids() median %.3f ms\n",
                windows.size(), median(list), median(again));
    XCloseDisplay(d);
  }

  for (pid_t pid : apps) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : apps) ::waitpid(pid, nullptr, 0);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return found >= apps.size() ? 0 : 1;
}
