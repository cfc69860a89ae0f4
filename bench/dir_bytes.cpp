// Measuring and checking an app bundle against the plain tool: dirBytes and blocked are
// timed side by side with `du -sb` on the same tree of 50,000 entries, interleaved so
// that every contender meets the same cache state, and the medians are compared.
//
//   bench_dir_bytes [entries] [rounds] [scratch folder, made and removed by the caller]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bundle_tree.h"
#include "bench/measure.h"
#include "main/location/location.h"
#include "platform/files/files.h"

using bench::median;
using bench::run;
using bench::timed;

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

  const std::string top = bench::workFolder(argc, argv, 3, "dirbytes");
  if (top.empty()) return 2;
  std::string app = top + "/Halvik.app";
  std::string empty = top + "/empty";
  ::mkdir(empty.c_str(), 0755);

  int made = 0;
  auto built = timed([&] { made = bench::Tree(entries).layOut(app); });
  std::printf("tree: %d entries in %s (laid out in %.0f ms)\n", made, app.c_str(), built);

  int64_t bytes = 0;
  std::optional<hv::Block> block;
  // What one thread does with the bounded walk alone: how much the sharing over the cores
  // brings.
  auto sizedOnOneThread = [&] {
    int64_t sum = 0;
    hv::platform::walkTree(app, true, [&](hv::platform::WalkEntry& e) {
      if (e.type == DT_REG || e.type == DT_UNKNOWN) {
        if (auto s = hv::platform::quickStatusAt(e.dir, e.name, true)) {
          if (S_ISREG(s->mode)) sum += s->size;
          if (e.type == DT_UNKNOWN) e.type = S_ISDIR(s->mode) ? DT_DIR : DT_REG;
        }
      }
      return hv::platform::WalkStep::go;
    });
    return sum;
  };
  int64_t alone = 0;
  std::vector<double> du, duStart, sized, checked, single;
  // One warm-up round, then the measured ones, each contender in turn.
  for (int r = 0; r <= rounds; ++r) {
    double d = run({"du", "-sb", app});
    double s = timed([&] { bytes = hv::dirBytes(app); });
    double b = timed([&] { block = hv::blocked(app); });
    double e = run({"du", "-sb", empty});
    double o = timed([&] { alone = sizedOnOneThread(); });
    if (r == 0) continue;
    single.push_back(o);
    du.push_back(d);
    sized.push_back(s);
    checked.push_back(b);
    duStart.push_back(e);
  }
  std::error_code ec;
  std::filesystem::remove_all(app, ec);
  std::filesystem::remove_all(empty, ec);
  if (argc <= 3) std::filesystem::remove(top, ec);

  double mDu = median(du), mSized = median(sized), mChecked = median(checked);
  std::printf("dirBytes = %lld bytes (one-thread walk: %lld), blocked = %s\n",
              static_cast<long long>(bytes), static_cast<long long>(alone),
              block ? "blocking" : "absent");
  std::printf("median of %d rounds, on %u cores:\n", rounds, std::thread::hardware_concurrency());
  std::printf("  du -sb     %8.2f ms  (of which starting du: %.2f ms)\n", mDu, median(duStart));
  std::printf("  dirBytes   %8.2f ms  ratio %.2f  (target <= 1.00)  %s\n", mSized, mSized / mDu,
              mSized <= mDu ? "met" : "MISSED");
  std::printf("  blocked    %8.2f ms  ratio %.2f  (target <= 1.00)  %s\n", mChecked, mChecked / mDu,
              mChecked <= mDu ? "met" : "MISSED");
  std::printf(
      "  where it goes: the same size on one thread with the bounded walk %.2f ms "
      "(ratio %.2f)\n",
      median(single), median(single) / mDu);
  return 0;
}
