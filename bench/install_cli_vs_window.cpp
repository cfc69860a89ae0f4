// An install through the command line side by side with one through the window: for each,
// the time from launch to the app being installed (the command's exit; the window's
// finished page), and for the window also the install alone, from the click on Install to
// the finished page. Both in test mode, each round into a fresh scratch folder, the two
// taking turns to go first. Run under a display:
//   ./x bench     (or: xvfb-run -a build/bench_install_cli_vs_window)
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/programs.h"

using namespace bench;

namespace {

// Clicks Install once the page knows what it installs, and says "installed in N ms" (from
// the click to the finished page) or "failed".
constexpr const char* kWalk = R"((() => {
  const hv = window.webkit.messageHandlers.hv;
  const send = (text) => hv.postMessage({id: 0, op: 'log', args: [text]});
  const body = document.body;
  const until = (attr, values) => new Promise((resolve) => {
    const look = () => values.includes(body.dataset[attr]) ? resolve(body.dataset[attr])
                                                           : setTimeout(look, 5);
    look();
  });
  let clicked = 0;
  until('info', ['loaded']).then(() => {
    clicked = performance.now();
    document.getElementById('install-button').click();
    return until('screen', ['done', 'failed']);
  }).then((screen) => send(screen === 'done'
      ? 'installed in ' + Math.round(performance.now() - clicked) + ' ms' : 'failed'));
})();
)";

struct Scratch {
  std::string top, apps;
  std::vector<std::string> env;
};

Scratch fresh(const std::string& root, int round, const char* who) {
  Scratch s;
  s.top = root + "/" + who + std::to_string(round);
  s.apps = s.top + "/Applications";
  std::system(("mkdir -p '" + s.apps + "' '" + s.top + "/home'").c_str());
  s.env = {"HOME=" + s.top + "/home", "HV_SETUP_TEST_APPS=" + s.apps,
           "HV_SETUP_WALK=" + root + "/install.js"};
  return s;
}

// Launch to exit of `halvik-setup install`; negative when it failed.
double byCommand(const Scratch& s) {
  auto t0 = Clock::now();
  Started c = start({kCommand, "install"}, s.env);
  char buf[4096];
  while (::read(c.out, buf, sizeof buf) > 0) {
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  double took = ms(Clock::now() - t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// Launch to the finished page, and the install alone as the page timed it; negative when
// it failed.
std::pair<double, double> byWindow(const Scratch& s) {
  auto t0 = Clock::now();
  Started w = start({kWindow}, s.env);
  std::string line;
  bool done = readUntil(w.out, "walk: installed in ", &line);
  double took = ms(Clock::now() - t0);
  end(w);
  if (!done) return {-1, -1};
  return {took, std::atof(line.c_str() + line.find("installed in ") + 13)};
}

}  // namespace

int main() {
  char rootName[] = "/tmp/hv-bench-install-XXXXXX";
  if (!::mkdtemp(rootName)) return 2;
  const std::string root = rootName;
  std::ofstream(root + "/install.js") << kWalk;

  constexpr int kRounds = 9;
  std::vector<double> command, window, windowInstall;
  for (int i = 0; i < kRounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        double t = byCommand(fresh(root, i, "command"));
        if (t < 0) return std::fprintf(stderr, "halvik-setup install failed\n"), 1;
        command.push_back(t);
      } else {
        auto [t, alone] = byWindow(fresh(root, i, "window"));
        if (t < 0) return std::fprintf(stderr, "the install through the window failed\n"), 1;
        window.push_back(t);
        windowInstall.push_back(alone);
      }
      ::usleep(200000);
    }
  }
  std::system(("rm -rf '" + root + "'").c_str());

  const double c = median(command), w = median(window), wi = median(windowInstall);
  std::printf("median of %d rounds: halvik-setup install %.0f ms from launch to exit; the window "
              "%.0f ms from launch to the finished page (ratio %.3f, target at most 1.0)  %s; of "
              "which %.0f ms from the click on Install (ratio %.3f)\n",
              kRounds, c, w, c / w, c <= w ? "met" : "MISSED", wi, c / wi);
  return c <= w ? 0 : 1;
}
