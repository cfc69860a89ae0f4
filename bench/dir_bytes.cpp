// Measuring and checking an app bundle against the plain tool: dirBytes and blocked are
// timed side by side with `du -sb` on the same tree of 50,000 entries, interleaved so
// that every contender meets the same cache state, and the medians are compared.
//
//   bench_dir_bytes [entries] [rounds] [scratch folder, made and removed by the caller]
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

#include "bench/measure.h"
#include "main/location/location.h"

namespace {

using bench::Clock;
using bench::median;
using bench::ms;
using bench::run;
using bench::timed;

int made = 0;  // entries laid out so far (folders, files and links)

void folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) ++made;
}

void file(const std::string& path, size_t size) {
  static const std::string data(4096, 'h');
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (size && ::write(fd, data.data(), size) < 0) std::perror("write");
  ::close(fd);
  ++made;
}

void link(const std::string& to, const std::string& path) {
  if (::symlink(to.c_str(), path.c_str()) == 0) ++made;
}

// An app bundle shaped like a real one: frameworks with versioned folders and links,
// localised resources, many small files, a few hidden ones.
void layOut(const std::string& app, int entries) {
  folder(app);
  folder(app + "/Contents");
  file(app + "/Contents/Info.plist", 1500);
  folder(app + "/Contents/MacOS");
  file(app + "/Contents/MacOS/Halvik", 4000);
  folder(app + "/Contents/Frameworks");
  folder(app + "/Contents/Resources");
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int g = 0; made < entries; ++g) {
    std::string fw = app + "/Contents/Frameworks/Part" + std::to_string(g) + ".framework";
    folder(fw);
    folder(fw + "/Versions");
    folder(fw + "/Versions/A");
    link("A", fw + "/Versions/Current");
    link("Versions/Current/Resources", fw + "/Resources");
    folder(fw + "/Versions/A/Resources");
    file(fw + "/Versions/A/.signature", 64);
    for (int s = 0; s < 9 && made < entries; ++s) {
      std::string sub = fw + "/Versions/A/Resources/r" + std::to_string(s) + ".lproj";
      folder(sub);
      for (int f = 0; f < 10 && made < entries; ++f)
        file(sub + "/item" + std::to_string(f) + ".strings", next() % 2048);
    }
  }
}





}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

  std::string top;
  char templ[] = "/tmp/hvbench-dirbytes-XXXXXX";
  if (argc > 3) {
    top = argv[3];
  } else if (::mkdtemp(templ)) {
    top = templ;
  } else {
    return 2;
  }
  std::string app = top + "/Halvik.app";
  std::string empty = top + "/empty";
  ::mkdir(empty.c_str(), 0755);

  auto built = timed([&] { layOut(app, entries); });
  std::printf("tree: %d entries in %s (laid out in %.0f ms)\n", made, app.c_str(), built);

  int64_t bytes = 0;
  std::optional<hv::Block> block;
  std::vector<double> du, duStart, sized, checked;
  // One warm-up round, then the measured ones, each contender in turn.
  for (int r = 0; r <= rounds; ++r) {
    double d = run({"du", "-sb", app});
    double s = timed([&] { bytes = hv::dirBytes(app); });
    double b = timed([&] { block = hv::blocked(app); });
    double e = run({"du", "-sb", empty});
    if (r == 0) continue;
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
  std::printf("dirBytes = %lld bytes, blocked = %s\n", static_cast<long long>(bytes),
              block ? "blocking" : "absent");
  std::printf("median of %d rounds:\n", rounds);
  std::printf("  du -sb     %8.2f ms  (of which starting du: %.2f ms)\n", mDu, median(duStart));
  std::printf("  dirBytes   %8.2f ms  ratio %.2f  (target <= 1.10)  %s\n", mSized, mSized / mDu,
              mSized <= 1.1 * mDu ? "met" : "MISSED");
  std::printf("  blocked    %8.2f ms  ratio %.2f  (target <= 1.50)  %s\n", mChecked, mChecked / mDu,
              mChecked <= 1.5 * mDu ? "met" : "MISSED");
  return 0;
}
