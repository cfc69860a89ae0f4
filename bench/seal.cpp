// The seal's cost, on a setup bundle whose payload is a bundle of realistic shape (many
// small files, some large ones), from a dropped page cache where it can be dropped:
//  - the verified, durable install (its staged copy and swap in process, the staged copy
//    checked against the payload's seal; the paced phases the page shows are left out,
//    since they last the same whatever is copied) against `cp -a` followed by `sync`, and
//    against the same install of the same payload without its seal (unverified);
//  - the real halvik-setup's `status --verify` of the installed copy against `sha256sum`
//    over the same files.
//   ./x bench     (or: BUILD=/path/to/build bash bench/seal.sh)
// Targets: verified install <= 0.8 x `cp -a && sync` and <= 1.05 x unverified (cold);
// `status --verify` <= 0.6 x sha256sum.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bundle_tree.h"
#include "bench/measure.h"
#include "bench/programs.h"
#include "bench/staging.h"
#include "platform/files/seal.h"

using namespace bench;

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 240;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string top = workFolder(argc, argv, 4, "seal");
  if (top.empty()) return 2;
  const std::string setup = top + "/HalvikSetup.app";
  const std::string bare = top + "/Unsealed/HalvikSetup.app";
  const std::string payload = setup + "/Contents/SharedSupport/Halvik.app";
  const std::string apps = top + "/Applications";
  if (std::system(("rm -rf '" + setup + "' && cp -a '" + kBundle + "' '" + setup +
                   "' && mkdir -p '" + apps + "' '" + top + "/home' '" + top + "/Unsealed' '" +
                   payload + "/Contents/Frameworks'")
                      .c_str()) != 0)
    return 2;
  Tree tree(entries);
  const int made = tree.layOut(payload + "/Contents/Frameworks/Parts.bundle");
  addBulk(payload, megabytes);
  std::string why;
  if (!hv::platform::writeSeal(payload, &why)) {
    std::fprintf(stderr, "the payload could not be sealed: %s\n", why.c_str());
    return 1;
  }
  // The same setup with the same payload, its seal taken away: the install as it was.
  if (std::system(("cp -a '" + setup + "' '" + bare + "' && rm -rf '" + bare +
                   "/Contents/SharedSupport/Halvik.app/Contents/_CodeSignature'")
                      .c_str()) != 0)
    return 2;
  double mb = 0;
  if (FILE* p = ::popen(("du -sb '" + payload + "'").c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) mb = static_cast<double>(std::atoll(buf)) / 1e6;
    ::pclose(p);
  }
  ::setenv("HOME", (top + "/home").c_str(), 1);
  ::setenv("HV_SETUP_TEST_APPS", apps.c_str(), 1);
  ::setenv("HV_SETUP_TEST_DIR", apps.c_str(), 1);
  const std::string dest = apps + "/Halvik.app";
  const std::string plain = top + "/plain/Halvik.app";
  const bool cold = !std::getenv("WARM") && dropCaches();

  std::vector<double> verified, unverified, copied, verify, sums;
  for (int r = 0; r < rounds; ++r) {
    auto fresh = [&] {
      (void)std::system(("rm -rf '" + dest + "' '" + top + "/plain' && mkdir -p '" + top +
                         "/plain'")
                            .c_str());
      if (cold) dropCaches();
    };
    fresh();
    double v = timed([&] { stageFrom(setup, apps, dest); });
    fresh();
    double u = timed([&] { stageFrom(bare, apps, dest); });
    fresh();
    double c = run({"sh", "-c", "cp -a \"$0\" \"$1\" && sync", payload, plain});
    // The installed copy checked against its own seal, and the same files through sha256sum.
    fresh();
    stageFrom(setup, apps, dest);
    if (cold) dropCaches();
    double s = run({setup + "/Contents/MacOS/halvik-setup", "status", "--verify", "--dir", dest});
    if (cold) dropCaches();
    double h = run({"sh", "-c", "find \"$0\" -type f -print0 | xargs -0 sha256sum >/dev/null", dest});
    if (v < 0 || u < 0 || c < 0 || s < 0 || h < 0) {
      std::fprintf(stderr,
                   "round %d failed (verified %.0f, unverified %.0f, cp %.0f, verify %.0f, "
                   "sha256sum %.0f)\n",
                   r, v, u, c, s, h);
      return 1;
    }
    verified.push_back(v);
    unverified.push_back(u);
    copied.push_back(c);
    verify.push_back(s);
    sums.push_back(h);
  }
  std::system(("rm -rf '" + top + "'").c_str());

  const double v = median(verified), u = median(unverified), c = median(copied);
  const double s = median(verify), h = median(sums);
  std::printf("payload: %d entries made and %d MB of data, %.1f MB in all; %d rounds, %s, medians\n",
              made, megabytes, mb, rounds, cold ? "cold (page cache dropped)" : "WARM (cache kept)");
  std::printf("  install, verified        %8.1f ms\n", v);
  std::printf("  install, unverified      %8.1f ms\n", u);
  std::printf("  cp -a && sync            %8.1f ms\n", c);
  std::printf("  status --verify          %8.1f ms\n", s);
  std::printf("  find | xargs sha256sum   %8.1f ms\n", h);
  auto line = [](const char* what, double ratio, double target) {
    std::printf("%-40s %.3f  target <= %.2f  %s\n", what, ratio, target,
                ratio <= target ? "met" : "MISSED");
  };
  line("ratio verified install / cp -a && sync:", v / c, 0.8);
  line("ratio verified / unverified install:", v / u, 1.05);
  line("ratio status --verify / sha256sum:", s / h, 0.6);
  return 0;
}
