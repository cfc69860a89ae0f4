// `install --if-needed` on a copy that is already current against the install it saves:
// both through the real halvik-setup in test mode, on a setup bundle whose payload is a
// bundle of realistic shape (a few thousand files, tens of MB), each round a fresh install
// and then the run that finds it current. Also the content check alone, in process.
//   ./x bench     (or: BUILD=/path/to/build bash bench/if_needed.sh)
// Target: the --if-needed run takes at most 0.2 times the install's time.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bundle_tree.h"
#include "bench/measure.h"
#include "bench/programs.h"
#include "platform/files/seal.h"
#include "platform/files/tree_compare.h"

using namespace bench;

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string top = workFolder(argc, argv, 3, "if-needed");
  if (top.empty()) return 2;
  const std::string setup = top + "/HalvikSetup.app";
  const std::string payload = setup + "/Contents/SharedSupport/Halvik.app";
  const std::string apps = top + "/Applications";
  if (std::system(("rm -rf '" + setup + "' && cp -a '" + kBundle + "' '" + setup +
                   "' && mkdir -p '" + apps + "' '" + top + "/home' '" + payload +
                   "/Contents/Frameworks'")
                      .c_str()) != 0)
    return 2;
  Tree tree(entries);
  const int made = tree.layOut(payload + "/Contents/Frameworks/Parts.bundle");
  // The payload laid out anew is sealed anew, as a release would be.
  if (!hv::platform::writeSeal(payload)) return 2;
  // The payload's size in bytes, as du counts it.
  double mb = 0;
  if (FILE* p = ::popen(("du -sb '" + payload + "'").c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) mb = static_cast<double>(std::atoll(buf)) / 1e6;
    ::pclose(p);
  }
  ::setenv("HOME", (top + "/home").c_str(), 1);
  ::setenv("HV_SETUP_TEST_APPS", apps.c_str(), 1);
  ::setenv("HV_SETUP_TEST_DIR", apps.c_str(), 1);
  const std::string command = setup + "/Contents/MacOS/halvik-setup";
  const std::string dest = apps + "/Halvik.app";

  std::vector<double> installs, checks, alone;
  for (int r = 0; r < rounds; ++r) {
    if (std::system(("rm -rf '" + dest + "'").c_str()) != 0) return 2;
    double install = run({command, "install", "--no-dock"});
    double check = run({command, "install", "--if-needed", "--no-dock"});
    bool same = false;
    double inProcess = timed([&] { same = hv::platform::sameTree(payload, dest); });
    if (install < 0 || check < 0 || !same) {
      std::fprintf(stderr, "round %d failed (install %.0f, --if-needed %.0f, same %d)\n", r,
                   install, check, same);
      return 1;
    }
    installs.push_back(install);
    checks.push_back(check);
    alone.push_back(inProcess);
  }
  std::system(("rm -rf '" + top + "'").c_str());

  const double i = median(installs), c = median(checks), a = median(alone);
  const double ratio = c / i;
  std::printf("payload: %d entries made, %.1f MB; %d rounds, medians\n", made, mb, rounds);
  std::printf("  install                 %8.1f ms\n", i);
  std::printf("  install --if-needed     %8.1f ms  (the content check alone: %.1f ms)\n", c, a);
  std::printf("ratio --if-needed / install: %.3f  target <= 0.2  %s\n", ratio,
              ratio <= 0.2 ? "met" : "MISSED");
  return 0;
}
