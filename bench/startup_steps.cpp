// Where the setup window's start-up goes, step by step: the same steps the program takes
// from main() to its first finished page, each timed, with the page's own account of its
// load (from the engine's navigation timing) at the end.
//   bench_startup_steps ROUNDS      (under a display; in a scratch home, test mode)
// Each round is a fresh process (the program runs once per process); the medians are
// printed.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "main/bridge/desktop.h"
#include "main/constants.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/desktop/chooser.h"
#include "platform/desktop/look.h"
#include "platform/gtk/display.h"
#include "platform/processes/session_bus.h"

namespace {

// The steps, in the order the program takes them.
const char* const kSteps[] = {
    "startProcess (environment, bundle, the payload's Info.plist)",
    "openDisplay (GTK and the X display; meanwhile the bus, the portal's look, the EGL driver)",
    "takeWindow (the lock)",
    "listenFrontNote (the session bus, the reopen name)",
    "makeWindow (web view, look, load started; then the window, while the engine starts)",
    "the portal's look asked alone (read ahead, off this path)",
    "recoverHold (the recovery, while the engine starts)",
    "sweepLeft (the sweep, while the engine starts)",
    "menus",
    "the rest of the engine's start to the page's first byte",
    "page: first byte to DOMContentLoaded (parsing, style, the page's scripts)",
    "page: DOMContentLoaded to load finished",
    "load finished to the walk's line (the round trip)",
    "total, main() to the page's line",
};

// One round in this process: prints "step<TAB>ms" lines on stdout.
int oneRound() {
  const auto start = bench::Clock::now();
  auto mark = start;
  auto step = [&mark](int i) {
    auto now = bench::Clock::now();
    std::printf("%d\t%.3f\n", i, bench::ms(now - mark));
    mark = now;
  };
  // Only the page's timing line is wanted; the program's other walk lines are dropped.
  std::function<void(const std::string&)> onTiming;
  hv::walkTo([&onTiming](const std::string& line) {
    if (line.rfind("timing ", 0) == 0 && onTiming) onTiming(line);
  });
  int argc = 1;
  char name[] = "HalvikSetup";
  char* args[] = {name, nullptr};
  char** argv = args;
  hv::startProcess(argc, argv);
  step(0);
  // As the program does: the session bus connected, the portal read and the graphics driver
  // loaded while GTK starts.
  hv::platform::readSchemeAhead();
  hv::platform::loadGraphicsAhead();
  std::string note;
  if (!hv::platform::openDisplay(&argc, &argv, &note).empty()) return 2;
  step(1);
  hv::desktop().chooseFolder = hv::chooseFolder;
  auto* setup = new hv::Setup();
  if (!setup->takeWindow(0)) return 3;
  step(2);
  setup->listenFrontNote();
  step(3);
  setup->makeWindow();
  step(4);
  const auto made = mark;
  {
    // The portal's look read once more, alone: what reading it ahead took off this path.
    auto t = bench::Clock::now();
    hv::platform::PortalScheme alone(hv::platform::sessionBus(), {});
    std::printf("5\t%.3f\n", bench::ms(bench::Clock::now() - t));
    mark = bench::Clock::now();
  }
  setup->recoverHold();
  step(6);
  setup->sweepLeft();
  step(7);
  setup->menus();
  hv::spawn([](hv::Setup* s) -> hv::Task<void> {
    s->payloadBytes = co_await hv::dirBytesAway(s->payload);
  }(setup));
  step(8);
  // The walk script reports the engine's navigation timing in one line.
  onTiming = [&](const std::string& line) {
    const auto now = bench::Clock::now();
    double fetch = 0, ready = 0, loaded = 0, ran = 0;
    if (std::sscanf(line.c_str(), "timing %lf %lf %lf %lf", &fetch, &ready, &loaded, &ran) != 4)
      return;
    // From the page's clock: fetch, DOMContentLoaded, load end and now, each from the
    // navigation's start. The navigation started about when makeWindow ended.
    const double total = bench::ms(now - start);
    const double sinceMade = bench::ms(now - made);
    std::printf("9\t%.3f\n", sinceMade - ran + fetch);
    std::printf("10\t%.3f\n", ready - fetch);
    std::printf("11\t%.3f\n", loaded - ready);
    std::printf("12\t%.3f\n", ran - loaded);
    std::printf("13\t%.3f\n", total);
    std::fflush(stdout);
    ::_exit(0);
  };
  gtk_main();
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--round") == 0) {
    const int failed = oneRound();
    hv::platform::graphicsLoaded();
    return failed;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* walk = std::getenv("HV_SETUP_WALK");
  if (!walk || !std::getenv("HV_SETUP_TEST_APPS")) {
    std::fprintf(stderr, "set HV_SETUP_WALK and HV_SETUP_TEST_APPS (bench/startup.sh does)\n");
    return 2;
  }
  std::map<int, std::vector<double>> times;
  for (int r = 0; r <= rounds; ++r) {
    std::string command = std::string("'") + argv[0] + "' --round 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return 1;
    int i = 0;
    double ms = 0;
    std::map<int, double> round;
    while (std::fscanf(out, "%d %lf", &i, &ms) == 2) round[i] = ms;
    if (::pclose(out) != 0 || round.size() != std::size(kSteps)) {
      std::fprintf(stderr, "a round did not finish\n");
      return 1;
    }
    if (r == 0) continue;  // the warm-up
    for (auto& [k, v] : round) times[k].push_back(v);
  }
  std::printf("where the start-up goes, median of %d rounds (ms):\n", rounds);
  for (size_t i = 0; i < std::size(kSteps); ++i)
    std::printf("  %8.1f  %s\n", bench::median(times[static_cast<int>(i)]), kSteps[i]);
  return 0;
}
