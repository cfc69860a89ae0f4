// The install's staged copy and swap against the plain tool: stageAndSwap on an app bundle
// of about 20,000 files and 300 MB, into an empty install folder, timed side by side with
// `cp -a` of the same tree followed by `sync` (what it takes the plain tool to have the
// copy on the disk, as the install's copy is before its swap), `cp -a` alone, and
// stageAndSwap running `cp -a` as its copy tool, in rounds whose order turns round, each
// side from the same cache state (dropped when we may, else warm), and the medians
// compared.
//
// Afterwards: the copy in process alone, durable against the same copy without its
// flushes (what durability costs), how soon a stop half way takes effect, the peak memory
// of a process doing the copy, and the cost of one progress sample.
//
//   bench_stage_copy [files] [megabytes] [rounds] [scratch folder, made and removed by the
//                    caller] [cold,warm: which cache states to run]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "main/constants.h"
#include "main/install/stage.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/desktop/page_view.h"
#include "platform/files/tree_copy.h"

namespace {

using bench::Clock;
using bench::dropCaches;
using bench::median;
using bench::ms;
using bench::run;
using bench::timed;

// ---- the payload ----------------------------------------------------------------------

struct Layout {
  int files = 0, folders = 0, links = 0;
  int64_t bytes = 0;
};

class Writer {
 public:
  Writer() : data_(1 << 20) {
    // Bytes that do not compress or look sparse, so no tool can take a short cut.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : data_) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  void folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) ++made.folders;
  }
  void file(const std::string& path, int64_t size, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    int64_t left = size;
    size_t offset = (static_cast<size_t>(made.files) * 4099) % (data_.size() / 2);
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, data_.size() / 2));
      ssize_t w = ::write(fd, data_.data() + offset, n);
      if (w <= 0) break;
      left -= w;
    }
    ::close(fd);
    ++made.files;
    made.bytes += size;
  }
  void text(const std::string& path, const std::string& body) {
    std::ofstream(path) << body;
    ++made.files;
    made.bytes += static_cast<int64_t>(body.size());
  }
  void link(const std::string& to, const std::string& path) {
    if (::symlink(to.c_str(), path.c_str()) == 0) ++made.links;
  }
  Layout made;

 private:
  std::vector<char> data_;
};

// An app bundle shaped like a desktop app built on a web engine: a main program, a few
// frameworks with versioned folders and links (one with a large binary), localised
// resources, and a deep tree of script modules. Most files are a few kB; about one in
// three hundred is of a few MB, and they make up the rest of `megabytes`.
Layout layOut(const std::string& app, int files, int megabytes) {
  Writer w;
  unsigned seed = 11;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // A few kB, spread over 200 B .. 24 kB with the small sizes the most common.
  auto small = [&] {
    double u = (next() >> 8) / static_cast<double>(1u << 24);
    return static_cast<int64_t>(200 * std::pow(120.0, u));
  };
  const int large = std::max(1, files / 300);
  const int64_t total = static_cast<int64_t>(megabytes) << 20;

  w.folder(app);
  w.folder(app + "/Contents");
  w.text(app + "/Contents/Info.plist",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
             hv::appId +
             "</string>\n"
             "\t<key>CFBundleExecutable</key>\n\t<string>Halvik</string>\n"
             "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0.0</string>\n"
             "</dict>\n</plist>\n");
  w.folder(app + "/Contents/MacOS");
  w.file(app + "/Contents/MacOS/Halvik", 90000, 0755);
  w.folder(app + "/Contents/Frameworks");
  w.folder(app + "/Contents/Resources");

  // The large files: framework binaries and resource packs, 1 to 6 MB each at first,
  // scaled at the end so that the whole comes to the size asked for.
  std::vector<std::string> largeFiles;
  for (int f = 0; f < 6; ++f) {
    std::string fw = app + "/Contents/Frameworks/Part" + std::to_string(f) + ".framework";
    w.folder(fw);
    w.folder(fw + "/Versions");
    w.folder(fw + "/Versions/A");
    w.link("A", fw + "/Versions/Current");
    w.link("Versions/Current/Resources", fw + "/Resources");
    w.link("Versions/Current/Part" + std::to_string(f), fw + "/Part" + std::to_string(f));
    w.folder(fw + "/Versions/A/Resources");
    largeFiles.push_back(fw + "/Versions/A/Part" + std::to_string(f));
  }
  w.folder(app + "/Contents/Resources/packs");
  while (static_cast<int>(largeFiles.size()) < large)
    largeFiles.push_back(app + "/Contents/Resources/packs/pack" +
                         std::to_string(largeFiles.size()) + ".pak");

  // The small files: localisations in the frameworks, then script modules in nested
  // folders (module / lib / sub-folder), until the count is reached.
  const int smallCount = files - large - 2;
  std::vector<std::pair<std::string, int64_t>> smalls;
  for (int f = 0; f < 6; ++f) {
    std::string res =
        app + "/Contents/Frameworks/Part" + std::to_string(f) + ".framework/Versions/A/Resources";
    for (int l = 0; l < 40; ++l) {
      std::string lproj = res + "/l" + std::to_string(l) + ".lproj";
      w.folder(lproj);
      for (int s = 0; s < 4; ++s)
        smalls.emplace_back(lproj + "/Strings" + std::to_string(s) + ".strings", small());
    }
  }
  const std::string modules = app + "/Contents/Resources/app/node_modules";
  w.folder(app + "/Contents/Resources/app");
  w.folder(modules);
  for (int m = 0; static_cast<int>(smalls.size()) < smallCount; ++m) {
    std::string mod = modules + "/module" + std::to_string(m);
    w.folder(mod);
    smalls.emplace_back(mod + "/package.json", small());
    int subs = 1 + static_cast<int>(next() % 4);
    for (int s = 0; s < subs && static_cast<int>(smalls.size()) < smallCount; ++s) {
      std::string lib = mod + "/lib" + std::to_string(s);
      w.folder(lib);
      w.folder(lib + "/internal");
      int n = 5 + static_cast<int>(next() % 20);
      for (int k = 0; k < n && static_cast<int>(smalls.size()) < smallCount; ++k)
        smalls.emplace_back((k % 3 ? lib : lib + "/internal") + "/f" + std::to_string(k) + ".js",
                            small());
    }
  }
  int64_t smallBytes = 0;
  for (auto& [path, size] : smalls) smallBytes += size;
  for (auto& [path, size] : smalls) w.file(path, size);

  // The large ones share what is left, each between 1 and 6 MB before scaling.
  std::vector<int64_t> weights;
  int64_t weightSum = 0;
  for (size_t i = 0; i < largeFiles.size(); ++i) {
    weights.push_back(1000 + static_cast<int64_t>(next() % 5000));
    weightSum += weights.back();
  }
  const int64_t left = std::max<int64_t>(total - smallBytes - 90000, int64_t(large) << 20);
  for (size_t i = 0; i < largeFiles.size(); ++i)
    w.file(largeFiles[i], left * weights[i] / weightSum);
  return w.made;
}

long long wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A page that notes when the last progress event came: the one after the check of the
// new copy, which follows taking the mark off it.
class StampPage : public hv::PageView {
 public:
  void runScript(const std::string& script) override {
    if (script.find("\"t\":\"p\"") == std::string::npos) return;
    lastProgress = wallNs();
    ++events;
  }
  void snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) override {
    done(std::nullopt);
  }
  bool privatePage() const override { return true; }

  long long lastProgress = 0;
  int events = 0;
};

// The peak resident memory of this process so far, and now, in kB (VmHWM, VmRSS).
std::pair<long, long> memoryKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {hwm, rss};
}

// The pieces of one run: where things lie, the Setup, and the contenders.
struct Bench {
  std::string top, payload, folder, dest, plain;
  int64_t size = 0;
  hv::Setup* setup = nullptr;
  StampPage* stamp = nullptr;
  int64_t id = 1;

  // stageAndSwap with the copy in process (no tool) or with `cp -a` as the copy tool.
  void stage(const std::string& tool) {
    hv::stageTesting::copyTool = tool;
    setup->copied = false;
    setup->installed.reset();
    auto result = hv::runMain(setup->stageAndSwap(folder, dest, size, id++));
    hv::stageTesting::copyTool.clear();
    if (result) {
      std::fprintf(stderr, "stageAndSwap did not install: %s\n", result->dump().c_str());
      std::exit(1);
    }
  }
  double copy() {
    double t = run({"cp", "-a", payload, plain});
    if (t < 0) {
      std::fprintf(stderr, "cp -a failed\n");
      std::exit(1);
    }
    return t;
  }
  // The plain tool until its copy is on the disk.
  double copyAndSync() {
    return timed([&] {
      copy();
      ::sync();
    });
  }

  // Rounds of the three from an empty install folder, each side from the same cache
  // state: dropped before each side when `cold` (and possible), else warm.
  void measure(bool cold, int rounds) {
    bool dropped = cold;
    double preparing = 0, flushing = 0;
    auto before = [&] {
      preparing += timed([&] {
        hv::removeTree(dest);
        hv::removeTree(plain);
      });
      // What the removals left to do on the disk is done before the next side starts.
      flushing += timed([&] {
        if (!dropped) {
          ::sync();
        } else if (!dropCaches()) {
          dropped = false;
          std::printf("(the page cache can't be dropped here: these rounds run warm)\n");
        }
      });
    };

    constexpr int kSides = 4;
    const char* names[kSides] = {"cp -a, then sync", "stageAndSwap, copy in process",
                                 "stageAndSwap, cp -a as tool", "cp -a (not on the disk yet)"};
    std::vector<double> times[kSides];
    // One warm-up round, then the measured ones; who goes first turns round each time.
    for (int r = 0; r <= rounds; ++r) {
      double t[kSides] = {0, 0, 0, 0};
      for (int turn = 0; turn < kSides; ++turn) {
        const int side = (turn + r) % kSides;
        before();
        if (side == 0) t[0] = copyAndSync();
        if (side == 1) t[1] = timed([&] { stage(""); });
        if (side == 2) t[2] = timed([&] { stage("/bin/cp"); });
        if (side == 3) t[3] = copy();
      }
      if (r == 0) continue;
      for (int i = 0; i < kSides; ++i) times[i].push_back(t[i]);
    }
    const int64_t installedBytes = hv::dirBytes(dest);
    hv::removeTree(plain);
    hv::removeTree(dest);

    std::printf(
        "\n%s: installed %lld of %lld bytes in each round\n",
        dropped ? "COLD (page cache dropped before each side)" : "WARM (files in the cache)",
        static_cast<long long>(installedBytes), static_cast<long long>(size));
    std::printf("(between sides: removing the copies %.1f s, flushing%s %.1f s in all)\n",
                preparing / 1000, dropped ? " and dropping the cache" : "", flushing / 1000);
    std::printf("median of %d rounds, side by side:\n", rounds);
    const double base = median(times[0]);
    for (int i = 0; i < kSides; ++i) {
      const double m = median(times[i]);
      std::printf(
          "  %-32s %9.1f ms   (rounds %.0f .. %.0f)  ratio to cp -a, then sync %.2f%s\n", names[i],
          m, *std::min_element(times[i].begin(), times[i].end()),
          *std::max_element(times[i].begin(), times[i].end()), m / base,
          i == 1 ? (m <= base ? "  (target <= 1.0: met)" : "  (target <= 1.0: MISSED)") : "");
    }
  }

  // What the flushes cost: the copy in process, durable, against the same copy without
  // them followed by a `sync`, warm, alternating, each from a disk with nothing left to
  // write. Both sides end with the copy on the disk; without the `sync` the plain side
  // would leave its writing to the page cache and be timed for only part of the work.
  void durability(int rounds) {
    std::vector<double> times[2];
    for (int r = 0; r <= rounds; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool durable = (turn + r) % 2 == 0;
        hv::removeTree(dest);
        ::sync();
        hv::platform::CopyOptions options;
        options.durable = durable;
        const double t = timed([&] {
          auto c = hv::platform::TreeCopy::start(payload, dest, nullptr, options);
          if (!c || c->wait() != 0) std::fprintf(stderr, "the copy failed\n");
          if (!durable) ::sync();
        });
        if (r > 0) times[durable ? 0 : 1].push_back(t);
      }
    }
    hv::removeTree(dest);
    ::sync();
    const double durable = median(times[0]), plain = median(times[1]);
    const double ratio = durable / plain;
    std::printf(
        "\nthe cost of durability (warm, median of %d): the copy in process %.1f ms, without"
        " its flushes, then sync %.1f ms: ratio %.2f (target <= 1.0: %s)\n",
        rounds, durable, plain, ratio, ratio <= 1.0 ? "met" : "MISSED");
  }

  // The copy in process alone: its time, how soon a stop takes, and its peak memory, in a
  // child process of its own so that the peak is the copy's.
  void alone(int rounds) {
    durability(rounds);
    std::vector<double> whole, stops;
    for (int r = 0; r < rounds; ++r) {
      hv::removeTree(dest);
      ::sync();
      whole.push_back(timed([&] {
        auto c = hv::platform::TreeCopy::start(payload, dest);
        if (!c || c->wait() != 0) std::fprintf(stderr, "the copy failed\n");
      }));
      hv::removeTree(dest);
      ::sync();
      auto c = hv::platform::TreeCopy::start(payload, dest);
      ::usleep(static_cast<useconds_t>(std::min(whole.back() / 3, 300.0) * 1000));
      auto stopAt = Clock::now();
      const bool running = c->terminate();
      c->wait();
      // A copy that had ended before the stop says nothing about stopping.
      if (running) stops.push_back(ms(Clock::now() - stopAt));
    }
    hv::removeTree(dest);
    ::sync();
    long peak = -1, base = -1;
    int pipe[2];
    if (::pipe(pipe) == 0) {
      pid_t pid = ::fork();
      if (pid == 0) {
        long b = memoryKb().second;
        auto c = hv::platform::TreeCopy::start(payload, dest);
        bool ok = c && c->wait() == 0;
        long m[2] = {ok ? memoryKb().first : -1, b};
        (void)!::write(pipe[1], m, sizeof m);
        ::_exit(0);
      }
      long m[2] = {-1, -1};
      (void)!::read(pipe[0], m, sizeof m);
      ::waitpid(pid, nullptr, 0);
      ::close(pipe[0]);
      ::close(pipe[1]);
      peak = m[0];
      base = m[1];
    }
    hv::removeTree(dest);
    std::printf(
        "\nthe copy in process alone (warm, median of %d): %.1f ms; a stop half way ends it"
        " in %.1f ms (most %.1f ms, target <= 50)  %s\n",
        rounds, median(whole), median(stops),
        stops.empty() ? 0.0 : *std::max_element(stops.begin(), stops.end()),
        !stops.empty() && *std::max_element(stops.begin(), stops.end()) <= 50 ? "met" : "MISSED");
    if (static_cast<int>(stops.size()) < rounds)
      std::printf("(%d of %d copies had ended before the stop; they are left out)\n",
                  rounds - static_cast<int>(stops.size()), rounds);
    std::printf(
        "peak resident memory of a process doing the copy: %.1f MB (%.1f MB before it"
        " started; target < 64 MB)  %s\n",
        peak / 1024.0, base / 1024.0, peak >= 0 && peak < 64 * 1024 ? "met" : "MISSED");
    std::vector<double> sample;
    stage("");
    for (int r = 0; r < 5; ++r) sample.push_back(timed([&] { (void)hv::dirBytes(dest); }));
    hv::removeTree(dest);
    // The copy in process is sampled by reading its own count; dirBytes serves only a
    // copy tool run as a child.
    std::printf("one progress sample: the copy in process reads its count (no walk); of a copy"
                " tool run as a child, dirBytes on the whole copy: %.1f ms every %.0f ms\n",
                median(sample), hv::sampleInterval * 1000);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::string modes = argc > 5 ? argv[5] : "cold,warm";

  Bench b;
  b.top = bench::workFolder(argc, argv, 4, "stage");
  if (b.top.empty()) return 2;
  namespace fs = std::filesystem;
  const std::string bundle = b.top + "/HalvikSetup.app";
  const std::string scratch = b.top + "/scratch";
  b.payload = bundle + "/Contents/SharedSupport/Halvik.app";
  b.folder = scratch + "/Applications";
  b.dest = b.folder + "/Halvik.app";
  b.plain = b.top + "/plain/Halvik.app";
  std::error_code ec;
  fs::create_directories(bundle + "/Contents/Resources", ec);
  fs::create_directories(bundle + "/Contents/SharedSupport", ec);
  fs::create_directories(b.folder, ec);
  fs::create_directories(b.top + "/plain", ec);
  fs::create_directories(b.top + "/home", ec);

  Layout made;
  double built = timed([&] { made = layOut(b.payload, files, megabytes); });
  std::printf("payload: %d files, %d folders, %d links, %.1f MB in %s (laid out in %.0f ms)\n",
              made.files, made.folders, made.links, made.bytes / 1048576.0, b.payload.c_str(),
              built);

  // Test mode over the scratch folder, with the setup bundle around our payload.
  ::setenv("HV_SETUP_TEST_APPS", scratch.c_str(), 1);
  ::setenv("HOME", (b.top + "/home").c_str(), 1);
  hv::startProcess({"HalvikSetup"}, bundle);
  auto setup = std::make_unique<hv::Setup>();
  if (setup->payload != b.payload) {
    std::fprintf(stderr, "the setup bundle was not taken: payload %s\n", setup->payload.c_str());
    return 2;
  }
  auto page = std::make_unique<StampPage>();
  b.stamp = page.get();
  setup->web = std::move(page);
  b.setup = setup.get();
  b.size = hv::dirBytes(b.payload);

  if (modes.find("cold") != std::string::npos) b.measure(true, rounds);
  if (modes.find("warm") != std::string::npos) b.measure(false, rounds);
  b.alone(std::min(rounds, 5));

  hv::removeTree(b.payload);
  if (argc <= 4) fs::remove_all(b.top, ec);
  return 0;
}
