// The stage scene (see stage_scene.h), and the paced copy tool it can put in place of the
// real one.
#include "support/stage_scene.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "main/constants.h"
#include "main/hold/give_back.h"
#include "main/install/stage.h"
#include "main/location/location.h"
#include "platform/async/runtime.h"
#include "platform/files/files.h"

namespace hv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the paced copy tool --------------------------------------------------------------------
//
// Started under the name "hv-slow-cp" (a link to this program), the test program is a copy
// tool that takes the same arguments as the real one (-aT -- SRC DST) and copies one file
// each time the test lets it: file k waits for "go-k" in the folder named by the variable
// below. Being one process, it stops writing the moment it is terminated.

constexpr const char* kSlowName = "hv-slow-cp";
constexpr const char* kControlVar = "HV_TEST_SLOW_CP";

// Returns the exit status of the tool: 0 when all is copied, 2 for wrong arguments or no control
// folder, 3 when a file waited too long, 4 when the destination is not an empty folder, 5 when a
// file could not be copied.
int slowCopy(const std::vector<std::string>& args) {
  const char* control = std::getenv(kControlVar);
  if (!control || args.size() != 5 || args[1] != "-aT" || args[2] != "--") return 2;
  const fs::path from = args[3], to = args[4];
  std::vector<fs::path> folders, files, links;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(from);
    // Links are sorted out first because is_directory() follows them: a link to a folder would
    // otherwise be made as a real folder.
    if (it->is_symlink()) {
      links.push_back(rel);
    } else if (it->is_directory()) {
      folders.push_back(rel);
    } else {
      files.push_back(rel);
    }
  }
  // The order of a directory walk is unspecified. Sorting fixes which file is number k, so a test
  // that stops after a given event finds the same files copied each time.
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  // The setup program makes the (empty) destination folder; the tool fills it.
  if (!fs::is_directory(to) || !fs::is_empty(to)) return 4;
  // As cp -aT does, the folder takes the payload folder's permissions.
  fs::permissions(to, fs::status(from).permissions(), ec);
  for (const auto& f : folders) fs::create_directories(to / f, ec);
  for (const auto& l : links) fs::copy_symlink(from / l, to / l, ec);
  // Folders and links are complete before the first file waits, so a copy caught half way differs
  // from the payload only in its files. The wait is a poll every 5 ms that gives up after 60
  // seconds, so a tool left behind by a failed test ends by itself.
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string go = std::string(control) + "/go-" + std::to_string(k);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(go.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > end) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!fs::copy_file(from / files[k], to / files[k], ec)) return 5;
  }
  return 0;
}

// Runs before anything else of the test program when it was started as the copy tool.
const bool kStartedAsCopyTool = [] {
  // This initializer runs before main and so has no argv; the arguments are read from /proc, where
  // each one ends with a zero byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.empty() || fs::path(args[0]).filename() != kSlowName) return false;
  // Ends the process here, so main and its tests never start in the copy tool, and neither exit
  // handlers nor static destructors run.
  std::_Exit(slowCopy(args));
}();

}  // namespace

// ---- the app and the payload -----------------------------------------------------------------

void StageScene::makeApp(const std::string& path, const std::string& id, int data,
                         size_t dataSize) {
  makeBundle(path, id);
  writeFile(path + "/Contents/MacOS/Halvik", "#!/bin/sh\nexec sleep 60\n");
  ::chmod((path + "/Contents/MacOS/Halvik").c_str(), 0755);
  writeFile(path + "/Contents/Resources/ui/index.html", "<p>hello</p>");
  writeFile(path + "/Contents/Resources/private.key", "secret");
  ::chmod((path + "/Contents/Resources/private.key").c_str(), 0600);
  ::symlink("ui/index.html", (path + "/Contents/Resources/start").c_str());
  makeDirs(path + "/Contents/Resources/empty");
  // Each file is filled with one letter: part00.bin with 'a', part01.bin with 'b', and part26.bin
  // with 'a' again. Two digits keep the sorted order equal to the numeric one up to part99.bin.
  for (int i = 0; i < data; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/Contents/Data/part%02d.bin", i);
    writeFile(path + name, std::string(dataSize, static_cast<char>('a' + i % 26)));
  }
}

// ---- the page that watches progress ---------------------------------------------------------

void StageScene::WatchingPage::runScript(const std::string& script) {
  RecordingPage::runScript(script);
  const std::string head = kHookHead;
  if (script.compare(0, head.size(), head) != 0) return;
  // What is left after the head is the JSON argument and one closing character, which is cut off
  // before parsing. Exceptions are turned off, so text that does not parse is discarded and
  // ignored.
  json m = json::parse(script.substr(head.size(), script.size() - head.size() - 1), nullptr, false);
  if (m.is_discarded() || m.value("t", "") != "p") return;
  // The event is stored before the callback runs, so events.size() already counts it there. The
  // slow copier relies on this to name the next file to let go.
  events.push_back({m["v"], now(), setup && setup->copied});
  if (onProgress) onProgress(events.back());
}

// ---- the scene --------------------------------------------------------------------------------

void StageScene::SetUp() {
  // The base class makes a Setup without a payload of this scene; usePayload at the end replaces
  // it. The copy tool is saved first because the slow modes overwrite that global.
  ScratchSetupTest::SetUp();
  savedTool = stageTesting::copyTool;
  folder = scratch.path() + "/Apps";
  dest = folder + "/Halvik.app";
  makeDirs(folder);
  usePayload([](const std::string& p) { makeApp(p, appId); });
}

void StageScene::TearDown() {
  // The clock, the tool and the hooks are global to the test program and would leak into the next
  // test. Opening the gate lets a copy still held in pass() go on at once instead of waiting out
  // its minute.
  useVirtualTime(false);
  stageTesting::copyTool = savedTool;
  stageTesting::betweenRenames = nullptr;
  stageTesting::beforeFile = nullptr;
  if (gate) gate->openAll();
  ::unsetenv(kControlVar);
  ScratchSetupTest::TearDown();
}

// The process start is redone with the new bundle root before Setup is constructed, and the
// assertion confirms that Setup found the payload there. Earlier bundles stay on disk until the
// scene ends. The page belongs to setup->web and `page` only points at it, so a second call
// replaces both, along with any onProgress set before: choose the payload first, then the slow
// mode.
void StageScene::usePayload(const std::function<void(const std::string&)>& make) {
  bundles.push_back(std::make_unique<TempDir>());
  const std::string root = bundles.back()->path() + "/HalvikSetup.app";
  payload = root + "/Contents/SharedSupport/Halvik.app";
  make(payload);
  startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", scratch.path()}, {"HOME", home.path()}}, root);
  setup = std::make_unique<hv::Setup>();
  ASSERT_EQ(setup->payload, payload);
  auto watching = std::make_unique<WatchingPage>();
  page = watching.get();
  page->setup = setup.get();
  setup->web = std::move(watching);
}

// At least 1, since checkCopyEvents divides by the size.
int64_t StageScene::payloadSize() const { return std::max<int64_t>(dirBytes(payload), 1); }

std::optional<json> StageScene::run(int64_t size) {
  // Taken before the copy starts, so that e.at - t0 is an upper limit for the time the copy has
  // been running.
  t0 = now();
  return runMain(setup->stageAndSwap(folder, dest, size > 0 ? size : payloadSize(), kId));
}

std::string StageScene::staged() const { return folder + "/" + stagedName(::getpid()); }
std::string StageScene::old() const { return folder + "/" + oldName(::getpid()); }

void StageScene::installOld(const std::string& at) {
  makeApp(at, appId);
  writeFile(at + "/Contents/Resources/old-only.txt", "the old copy");
}

// The tool is a link to the running test program, recognised by its name when it starts, and it
// finds the control folder through the environment it inherits. "go-0" exists from the start
// because no progress event comes before the first file. After the first event there is one entry
// in events, so "go-1" is written and file 1 may follow.
void StageScene::useSlowCopier(std::function<void(const Event&)> then) {
  control = std::make_unique<TempDir>();
  const std::string tool = control->path() + "/" + kSlowName;
  auto self = platform::readLink("/proc/self/exe");
  ASSERT_TRUE(self);
  ASSERT_EQ(::symlink(self->c_str(), tool.c_str()), 0);
  stageTesting::copyTool = tool;
  ::setenv(kControlVar, control->path().c_str(), 1);
  writeFile(control->path() + "/go-0", "");
  page->onProgress = [this, then = std::move(then)](const Event& e) {
    writeFile(control->path() + "/go-" + std::to_string(page->events.size()), "");
    if (then) then(e);
  };
}

// Takes the next file number and waits until it is below `allowed`. With `allowed` at 1, file 0
// passes at once and file 1 waits for one open(1). A timeout records a test failure but still
// returns, so the copy is not left hanging.
void StageScene::Gate::pass() {
  std::unique_lock<std::mutex> g(lock);
  const int k = taken++;
  if (!moved.wait_for(g, std::chrono::seconds(60), [&] { return k < allowed; }))
    ADD_FAILURE() << "file " << k << " of the copy waited a minute for a progress event";
}

void StageScene::Gate::open(int more) {
  std::lock_guard<std::mutex> g(lock);
  allowed += more;
  moved.notify_all();
}

void StageScene::useSlowCopy(std::function<void(const Event&)> then) {
  gate = std::make_shared<Gate>();
  stageTesting::copyTool.clear();
  // The hooks share ownership of the gate, so it lives as long as either of them may still use it.
  stageTesting::beforeFile = [g = gate] { g->pass(); };
  page->onProgress = [g = gate, then = std::move(then)](const Event& e) {
    g->open(1);
    if (then) then(e);
  };
}

void StageScene::useSlow(const std::string& copier, std::function<void(const Event&)> then) {
  if (copier == "cp") {
    useSlowCopier(std::move(then));
  } else {
    useSlowCopy(std::move(then));
  }
}

void StageScene::useSlowPayload() {
  usePayload([](const std::string& p) { makeApp(p, appId, 10, 20000); });
}

// Puts a file in the held place of the first update part, then sets the two fields of Setup that
// record the hold, so that both disk and state show it.
std::string StageScene::holdOnePart() {
  const std::string part = setup->updateParts()[0];
  writeFile(heldCopy(part) + "/update.zip", "held");
  setup->holding = true;
  setup->heldParts = {part};
  return heldCopy(part);
}

std::vector<StageScene::Event> StageScene::copyEvents(bool verified) const {
  std::vector<Event> out = page->events;
  if (verified && !out.empty()) out.pop_back();
  return out;
}

// Compares the whole object, so an extra or absent field fails too. JSON numbers compare by value,
// so 93 and 93.0 are equal.
bool StageScene::isVerifiedEvent(const json& v, int64_t size) {
  return v ==
         json{
             {"phase", "place"}, {"percent", 93.0}, {"done", size}, {"total", size}, {"etaSec", 2}};
}

// Recomputes phase, percent and estimate from each event's own `done`. The elapsed time the copy
// used is not known exactly, so the estimate is checked against a range between two limits.
int StageScene::checkCopyEvents(const std::vector<Event>& events, int64_t size) const {
  double highest = percentFrom;
  double previous = 0;
  int rated = 0;
  bool placed = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE("event " + std::to_string(i) + ": " + e.v.dump());
    const int64_t done = e.v["done"];
    const double percent = e.v["percent"];
    const int64_t eta = e.v["etaSec"];
    EXPECT_EQ(e.v["total"], size);
    // Capped because a test may give run() a size smaller than what is really copied.
    const double fraction = std::min(1.0, static_cast<double>(done) / size);
    const bool place = fraction >= splitPoint;
    EXPECT_EQ(e.v["phase"], place ? "place" : "unpack");
    // The cancel point is reached with the first "place", and never before.
    if (place) placed = true;
    EXPECT_EQ(e.copiedThen, placed);
    // The expected percent is the highest reached so far, so a smaller `done` later must not move
    // the bar back.
    highest = std::max(highest, percentFrom + percentSpan * fraction);
    // Rounding to two decimals is off by at most 0.005; the limit leaves a little room beyond
    // that.
    EXPECT_NEAR(percent, highest, 0.006);
    EXPECT_GE(percent, previous);
    EXPECT_LE(percent, 93.0);
    previous = percent;
    EXPECT_GE(eta, 0);
    // The copy began after t0 and at least one sample interval before the first event.
    const double most = e.at - t0;
    const double least = e.at - events[0].at + sampleInterval - 0.01;
    // Before the warm-up has surely passed, only the default estimate is right; once even the
    // lower limit is past it, the estimate must come from the rate. An event in between could be
    // either and is not judged, nor is one with nothing copied, which has no rate.
    if (most <= warmUp) {
      EXPECT_EQ(eta, defaultEstimate);
    } else if (least > warmUp && done > 0) {
      int64_t a = std::max<int64_t>(0, copyEstimate(size, done, least));
      int64_t b = std::max<int64_t>(0, copyEstimate(size, done, most));
      EXPECT_GE(eta, std::min(a, b));
      EXPECT_LE(eta, std::max(a, b));
      ++rated;
    }
  }
  return rated;
}

}  // namespace hv::testing
