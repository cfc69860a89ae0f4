// An update that writes only what changed: the update's staged copy and swap
// (stageAndSwap, in process, durable and checked against the seal, as the install runs
// it; its paced phases are the same whatever is copied and left out), on a payload of
// realistic shape (many small files, some large ones, about 300 MB):
//  - over an installed copy that differs from the payload in 1% of its bytes, installed by
//    the same code (so its install record is there, as after any real install);
//  - over an installed copy that differs in every file, installed the same way: the full
//    update, which copies everything.
// Each round lays the installed copy out afresh, then times the update alone, from a
// dropped page cache (cold) and with the cache kept (warm).
//   ./x bench     (or: BUILD=/path/to/build bash bench/update_writes.sh)
// Targets: the 1% update <= 0.2 x the full update cold, <= 0.1 x warm.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bundle_tree.h"
#include "bench/measure.h"
#include "bench/programs.h"
#include "bench/staging.h"
#include "platform/files/seal.h"

using namespace bench;
namespace fs = std::filesystem;

namespace {

// Gives files of `app` other bytes (the same length, the first byte turned over), in the
// order of their paths, until `share` of its bytes have changed (all of them for 1); answers
// the bytes changed.
int64_t change(const std::string& app, double share) {
  std::vector<std::pair<std::string, int64_t>> files;
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    // The seal is made anew, and the Info.plist keeps the app the app.
    const std::string rel = e.path().lexically_relative(app).string();
    if (rel.rfind("Contents/_CodeSignature", 0) == 0 || rel == "Contents/Info.plist") continue;
    files.emplace_back(e.path().string(), static_cast<int64_t>(e.file_size()));
    total += files.back().second;
  }
  std::sort(files.begin(), files.end());
  const int64_t budget = static_cast<int64_t>(static_cast<double>(total) * share);
  int64_t changed = 0;
  for (const auto& [path, size] : files) {
    if (size == 0 || (share < 1 && changed + size > budget)) continue;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.read(&c, 1);
    f.seekp(0);
    c = static_cast<char>(~c);
    f.write(&c, 1);
    changed += size;
  }
  return changed;
}

// A copy of the setup bundle `from` at `to` whose payload differs from its own in `share`
// of its bytes, sealed anew.
bool setupWith(const std::string& from, const std::string& to, double share) {
  if (std::system(("rm -rf '" + to + "' && mkdir -p '" + fs::path(to).parent_path().string() +
                   "' && cp -a '" + from + "' '" + to + "'")
                      .c_str()) != 0)
    return false;
  const std::string payload = to + "/Contents/SharedSupport/Halvik.app";
  if (share > 0) change(payload, share);
  std::string why;
  if (!hv::platform::writeSeal(payload, &why)) {
    std::fprintf(stderr, "the payload could not be sealed: %s\n", why.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 240;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string top = workFolder(argc, argv, 4, "update");
  if (top.empty()) return 2;
  // The new version, and two older ones: 1% of its bytes other, and every file other.
  const std::string next = top + "/next/HalvikSetup.app";
  const std::string payload = next + "/Contents/SharedSupport/Halvik.app";
  if (std::system(("rm -rf '" + next + "' && mkdir -p '" + top + "/next' && cp -a '" + kBundle +
                   "' '" + next + "' && mkdir -p '" + payload + "/Contents/Frameworks'")
                      .c_str()) != 0)
    return 2;
  Tree tree(entries);
  tree.layOut(payload + "/Contents/Frameworks/Parts.bundle");
  addBulk(payload, megabytes);
  if (!hv::platform::writeSeal(payload)) return 1;
  const std::string near = top + "/near/HalvikSetup.app", far = top + "/far/HalvikSetup.app";
  if (!setupWith(next, near, 0.01) || !setupWith(next, far, 1.0)) return 2;

  // Test mode over a scratch folder, with the new version's setup bundle.
  const std::string scratch = top + "/scratch", folder = scratch + "/Applications";
  const std::string dest = folder + "/Halvik.app";
  std::system(("mkdir -p '" + folder + "' '" + top + "/home'").c_str());
  ::setenv("HV_SETUP_TEST_APPS", scratch.c_str(), 1);
  ::setenv("HOME", (top + "/home").c_str(), 1);
  auto stage = [&](const std::string& bundle) { stageFrom(bundle, folder, dest); };
  const bool canDrop = dropCaches();

  struct Side {
    std::vector<double> onePercent, full;
  } cold, warm;
  for (int r = 0; r < rounds; ++r) {
    for (const bool dropped : {true, false}) {
      if (dropped && !canDrop) continue;
      Side& side = dropped ? cold : warm;
      for (const bool small : {r % 2 == 0, r % 2 != 0}) {
        // The older version installed, then the update timed alone.
        std::system(("rm -rf '" + dest + "'").c_str());
        stage(small ? near : far);
        if (dropped) {
          dropCaches();
        } else {
          ::sync();
        }
        (small ? side.onePercent : side.full).push_back(timed([&] { stage(next); }));
      }
    }
  }
  std::system(("rm -rf '" + top + "'").c_str());

  std::printf("payload: %d entries and %d MB of bulk data; %d rounds, medians\n", entries,
              megabytes, rounds);
  auto line = [](const char* what, double ratio, double target) {
    std::printf("%-44s %.3f  target <= %.2f  %s\n", what, ratio, target,
                ratio <= target ? "met" : "MISSED");
  };
  if (!cold.full.empty()) {
    std::printf("  cold: update, 1%% changed  %8.1f ms   full update  %8.1f ms\n",
                median(cold.onePercent), median(cold.full));
    line("ratio 1% update / full update, cold:", median(cold.onePercent) / median(cold.full), 0.2);
  } else {
    std::printf("  cold: not measured (the page cache can't be dropped here)\n");
  }
  std::printf("  warm: update, 1%% changed  %8.1f ms   full update  %8.1f ms\n",
              median(warm.onePercent), median(warm.full));
  line("ratio 1% update / full update, warm:", median(warm.onePercent) / median(warm.full), 0.1);
  return 0;
}
