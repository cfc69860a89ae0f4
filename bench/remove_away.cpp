// Deleting an app bundle for good against the plain tool: removeAway on a tree of 50,000
// entries, timed side by side with `rm -rf` on an identical tree. Each round lays out two
// fresh trees (outside the timing); the two deletions follow, with the journal committed
// before each, and who goes first alternates. Medians are compared.
//
// The trees' file data is not written out first: on a disk mounted with online discard,
// deleting written-out files waits on the discards, which takes seconds, varies from round
// to round with whatever else the disk does, and is the same for both tools. With SYNCED=1
// set, every tree is written to disk before the deletions all the same.
//
//   bench_remove_away [entries] [rounds] [scratch folder, made and removed by the caller]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bundle_tree.h"
#include "bench/measure.h"
#include "main/uninstall/cleanup.h"
#include "platform/async/runtime.h"

namespace {

using bench::Clock;
using bench::median;
using bench::ms;
using bench::run;
using bench::timed;

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;

  const std::string top = bench::workFolder(argc, argv, 3, "remove");
  if (top.empty()) return 2;
  const std::string ours = top + "/ours/Halvik.app";
  const std::string theirs = top + "/theirs/Halvik.app";
  ::mkdir((top + "/ours").c_str(), 0755);
  ::mkdir((top + "/theirs").c_str(), 0755);

  const bool synced = std::getenv("SYNCED") != nullptr;
  // Commits the journal (what was made or deleted so far) without writing out file data.
  const int topFd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto commit = [&] {
    if (topFd >= 0) ::fsync(topFd);
  };

  bench::Tree tree(entries);
  std::vector<double> removed, rmRf, layingOut;
  int made = 0;
  bool allGone = true;
  // One warm-up round, then the measured ones.
  for (int r = 0; r <= rounds; ++r) {
    // Laid out in the order they are deleted.
    const bool oursFirst = r % 2 == 0;
    layingOut.push_back(timed([&] {
      made = tree.layOut(oursFirst ? ours : theirs);
      if (tree.layOut(oursFirst ? theirs : ours) != made) {
        std::fprintf(stderr, "the two trees differ\n");
        std::exit(2);
      }
      if (synced) ::sync();
    }));
    double a = 0, b = 0;
    for (int turn = 0; turn < 2; ++turn) {
      commit();
      if ((turn == 0) == oursFirst) {
        a = timed([&] { allGone = hv::runMain(hv::removeAway(ours)) && allGone; });
      } else {
        b = run({"rm", "-rf", theirs});
      }
    }
    commit();
    if (b < 0 || !hv::nothingAt(theirs)) {
      std::fprintf(stderr, "rm -rf failed\n");
      return 1;
    }
    if (r == 0) continue;
    removed.push_back(a);
    rmRf.push_back(b);
  }
  if (topFd >= 0) ::close(topFd);
  std::error_code ec;
  if (argc <= 3) std::filesystem::remove_all(top, ec);

  const double mOurs = median(removed), mTheirs = median(rmRf);
  std::printf("tree: %d entries, laid out twice%s in %.0f ms a round\n", made,
              synced ? " and written to disk" : "", median(layingOut));
  std::printf("removeAway answered %s every time\n", allGone ? "true" : "NOT true");
  std::printf("median of %d rounds (warm cache, file data %s):\n", rounds,
              synced ? "written to disk before the deletions" : "not yet written out");
  std::printf("  rm -rf       %8.1f ms   (rounds %.0f .. %.0f)\n", mTheirs,
              *std::min_element(rmRf.begin(), rmRf.end()),
              *std::max_element(rmRf.begin(), rmRf.end()));
  std::printf("  removeAway   %8.1f ms   (rounds %.0f .. %.0f)  ratio %.2f  (target <= 1.00)  %s\n",
              mOurs, *std::min_element(removed.begin(), removed.end()),
              *std::max_element(removed.begin(), removed.end()), mOurs / mTheirs,
              mOurs <= mTheirs ? "met" : "MISSED");
  return allGone ? 0 : 1;
}
