// Which processes are the app, and the small questions about one process or bundle:
// real bundles in temporary folders, real child processes started from copies of the
// sample app, and the scripted world where a case needs a process the kernel can't make.
#include "main/apps/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>

#include "main/constants.h"
#include "platform/async/runtime.h"
#include "platform/data/plist.h"
#include "platform/scripted_world.h"
#include "support/child.h"
#include "support/forwarding_world.h"
#include "support/process_helpers.h"
#include "support/testing.h"

namespace hv {
namespace {

using platform::ScriptedWorld;
using testing::Child;
using testing::pathOf;
using testing::TempDir;
using testing::waitUntil;
using testing::wallNow;
namespace fs = std::filesystem;

std::string sampleExecutable() { return testing::sampleApp() + "/Contents/MacOS/Halvik"; }

// Lays out a bundle with the given Info.plist values and puts a copy of the sample app's
// executable at `exe` (relative to the bundle). Answers the executable's path.
std::string makeCopy(const std::string& bundle, const std::string& id,
                     const std::string& plistExecutable, const std::string& exe) {
  testing::makeBundle(bundle, id, plistExecutable);
  return testing::copyProgram(sampleExecutable(), join(bundle, exe));
}

// Starts a program and waits until the kernel shows it running that executable (and,
// when there is a display, until its window is up, so the application list sees it too).
std::unique_ptr<Child> startCopy(const std::string& exe,
                                 std::map<std::string, std::string> vars = {}) {
  vars.emplace("HV_FIXTURE_QUIT", "refuse");
  auto child = std::make_unique<Child>(std::vector<std::string>{exe}, vars);
  pid_t pid = child->pid();
  EXPECT_TRUE(waitUntil([&] { return pathOf(pid) == exe; })) << exe;
  const char* display = ::getenv("DISPLAY");
  auto it = vars.find("DISPLAY");
  bool windowed = it != vars.end() ? !it->second.empty() : display && *display;
  if (windowed) {
    EXPECT_TRUE(waitUntil([&] {
      auto list = platform::world().windowList();
      if (!list) return false;
      for (const auto& w : *list)
        if (w.value("kCGWindowOwnerPID", 0) == pid) return true;
      return false;
    })) << "no window from "
        << exe;
  }
  return child;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { plain(); }
  void TearDown() override {
    platform::setWorld(nullptr);
    plain();
  }
  // An install run outside test mode: `programs` is just "Halvik".
  static void plain() { testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", std::nullopt}}); }
  TempDir dir_;
};

// ---- bundles ----------------------------------------------------------------------------

TEST_F(Discovery, PlistValueTable) {
  testing::makeBundle(dir_ / "Xml.app", appId, "Halvik");
  testing::makeDirs(dir_ / "Binary.app/Contents");
  platform::Plist binary = platform::Plist::fromJson(
      {{"CFBundleIdentifier", appId}, {"CFBundleExecutable", "Halvik"}, {"Count", 3}});
  ASSERT_TRUE(
      binary.writeFile(dir_ / "Binary.app/Contents/Info.plist", platform::PlistFormat::binary));
  testing::makeDirs(dir_ / "Empty.app/Contents");
  testing::writeFile(dir_ / "Array.app/Contents/Info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>"
                     "CFBundleIdentifier</string></array></plist>");
  testing::makeBundle(dir_ / "Other.app", "com.example.other", "");

  struct Case {
    std::string bundle, key;
    std::optional<std::string> value;
  } cases[] = {
      {dir_ / "Xml.app", "CFBundleIdentifier", appId},
      {dir_ / "Xml.app/", "CFBundleExecutable", "Halvik"},  // a trailing separator
      {dir_ / "Xml.app", "CFBundleVersion", std::nullopt},
      {dir_ / "Binary.app", "CFBundleIdentifier", appId},
      {dir_ / "Binary.app", "Count", std::nullopt},  // not text
      {dir_ / "Empty.app", "CFBundleIdentifier", std::nullopt},
      {dir_ / "Array.app", "CFBundleIdentifier", std::nullopt},
      {dir_ / "Other.app", "CFBundleExecutable", std::nullopt},
      {dir_ / "Missing.app", "CFBundleIdentifier", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + " " + c.key);
    EXPECT_EQ(plistValue(c.bundle, c.key), c.value);
  }
  EXPECT_EQ(bundleId(dir_ / "Binary.app"), appId);
  EXPECT_EQ(bundleId(dir_ / "Other.app"), "com.example.other");
  EXPECT_EQ(bundleId(dir_ / "Empty.app"), std::nullopt);
  EXPECT_TRUE(isOurs(dir_ / "Xml.app"));
  EXPECT_TRUE(isOurs(dir_ / "Binary.app"));
  EXPECT_FALSE(isOurs(dir_ / "Other.app"));
  EXPECT_FALSE(isOurs(dir_ / "Array.app"));
  EXPECT_FALSE(isOurs(dir_ / "Missing.app"));
}

TEST_F(Discovery, AppOfTable) {
  testing::makeBundle(dir_ / "A/Halvik.app", appId, "Halvik");
  testing::makeBundle(dir_ / "B/Halvik.bundle", appId, "Halvik");
  testing::makeBundle(dir_ / "C/Halvik.app", "com.example.other", "Halvik");
  testing::makeBundle(dir_ / "D/Halvik.app", appId, "Halvik2");
  testing::makeBundle(dir_ / "E/Other.app", appId, "Other");
  testing::makeDirs(dir_ / "F/Halvik.app/Contents/MacOS");
  struct Case {
    std::string program;
    std::optional<std::string> app;
  } cases[] = {
      {dir_ / "A/Halvik.app/Contents/MacOS/Halvik", dir_ / "A/Halvik.app"},
      {dir_ / "A/Halvik.app/Contents/Resources/Halvik", std::nullopt},
      {dir_ / "A/Halvik.app/Stuff/MacOS/Halvik", std::nullopt},
      {dir_ / "A/Halvik.app/Contents/MacOS/Other", std::nullopt},
      {dir_ / "B/Halvik.bundle/Contents/MacOS/Halvik", std::nullopt},
      {dir_ / "C/Halvik.app/Contents/MacOS/Halvik", std::nullopt},
      {dir_ / "D/Halvik.app/Contents/MacOS/Halvik", std::nullopt},
      // "Other" is named by its bundle but is not one of the app's programs.
      {dir_ / "E/Other.app/Contents/MacOS/Other", std::nullopt},
      {dir_ / "F/Halvik.app/Contents/MacOS/Halvik", std::nullopt},  // no Info.plist
      {"Halvik", std::nullopt},
      {"/Halvik", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(appOf(c.program), c.app);
  }
  // Once "Other" counts as a program (an uninstall of that bundle), its bundle is found.
  testing::startAs({"HalvikSetup", "--mode", "uninstall", "--dir", dir_ / "E/Other.app"});
  EXPECT_EQ(appOf(dir_ / "E/Other.app/Contents/MacOS/Other"), dir_ / "E/Other.app");
}

// ---- halvikPids on real processes ---------------------------------------------------------

TEST_F(Discovery, FindsTheAppsProcessesAndNothingElse) {
  struct Case {
    const char* what;
    std::string bundle, id, plistExe, exe;
    bool found;
  } cases[] = {
      {"a copy", dir_ / "A/Halvik.app", appId, "Halvik", "Contents/MacOS/Halvik", true},
      {"a second copy elsewhere", dir_ / "B/Apps/Halvik.app", appId, "Halvik",
       "Contents/MacOS/Halvik", true},
      {"a look-alike of another vendor", dir_ / "C/Halvik.app", "com.example.other", "Halvik",
       "Contents/MacOS/Halvik", false},
      {"a bundle naming another executable", dir_ / "D/Halvik.app", appId, "Halvik Desktop",
       "Contents/MacOS/Halvik", false},
      {"a helper in Resources", dir_ / "E/Halvik.app", appId, "Halvik", "Contents/Resources/Halvik",
       false},
      {"a helper in a nested bundle", dir_ / "F/Halvik.app/Contents/Frameworks/Halvik Helper.app",
       appId + ".helper", "Halvik", "Contents/MacOS/Halvik", false},
      {"a bundle that is not an app", dir_ / "G/Halvik.bundle", appId, "Halvik",
       "Contents/MacOS/Halvik", false},
  };
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : cases)
    children.push_back(startCopy(makeCopy(c.bundle, c.id, c.plistExe, c.exe)));
  // The nested helper's outer bundle is the app itself.
  testing::makeBundle(dir_ / "F/Halvik.app", appId, "Halvik");

  std::set<int32_t> pids = halvikPids();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(pids.count(children[i]->pid()), cases[i].found ? 1u : 0u);
  }
  EXPECT_EQ(pids.count(::getpid()), 0u);
  for (int32_t pid : pids) EXPECT_GT(pid, 0);

  // Gone: reaped, or ended and not reaped yet.
  pid_t first = children[0]->pid();
  children[0]->kill();
  pid_t second = children[1]->pid();
  ::kill(second, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return pathOf(second).empty(); }));
  pids = halvikPids();
  EXPECT_EQ(pids.count(first), 0u);
  EXPECT_EQ(pids.count(second), 0u);
}

// A copy keeps running while its bundle is replaced or removed under it: the kernel then
// shows its executable as deleted, and the copy is matched by the path it was started
// from. A bundle that is no longer there, or another vendor's in its place, has no
// identity to match.
TEST_F(Discovery, ACopyWhoseBundleWasReplacedUnderItIsStillTheApp) {
  auto replaceBy = [](const std::string& id) {
    return [id](const std::string& bundle) {
      fs::remove_all(bundle);
      makeCopy(bundle, id, "Halvik", "Contents/MacOS/Halvik");
    };
  };
  const std::string other = "com.example.other";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool found;
  } cases[] = {
      {"a new copy put in its place", replaceBy(appId), true},
      {"set aside, a new copy put in, the old one deleted",
       [](const std::string& bundle) {
         fs::rename(bundle, bundle + ".old");
         makeCopy(bundle, appId, "Halvik", "Contents/MacOS/Halvik");
         fs::remove_all(bundle + ".old");
       },
       true},
      {"deleted, nothing in its place", [](const std::string& b) { fs::remove_all(b); }, false},
      {"another vendor's app put in its place", replaceBy(other), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bundle = dir_ / ("R" + std::to_string(++n) + "/Halvik.app");
    auto child = startCopy(makeCopy(bundle, appId, "Halvik", "Contents/MacOS/Halvik"));
    ASSERT_EQ(halvikPids().count(child->pid()), 1u);
    c.change(bundle);
    EXPECT_EQ(halvikPids().count(child->pid()), c.found ? 1u : 0u);
    EXPECT_EQ(pathOf(child->pid()), bundle + "/Contents/MacOS/Halvik");
  }
}

// The kernel keeps 15 characters of a name; a longer program name is matched by them.
TEST_F(Discovery, ALongProgramNameCutByTheKernel) {
  std::string bundle = dir_ / "L/Halvik Desktop.app";
  std::string exe =
      makeCopy(bundle, appId, "HalvikDesktopLongName", "Contents/MacOS/HalvikDesktopLongName");
  // Without a window it is no application, so only the process list can find it.
  auto child = startCopy(exe, {{"DISPLAY", ""}});
  char name[64];
  ASSERT_GT(platform::world().procName(child->pid(), name, sizeof name), 0);
  ASSERT_STREQ(name, "HalvikDesktopLo");

  // Not a program of this run: not the app.
  EXPECT_EQ(halvikPids().count(child->pid()), 0u);
  // An uninstall of that bundle counts its executable's name among the programs.
  testing::startAs({"HalvikSetup", "--mode", "uninstall", "--dir", bundle});
  ASSERT_EQ(programs().count("HalvikDesktopLongName"), 1u);
  EXPECT_EQ(halvikPids().count(child->pid()), 1u);
}

TEST_F(Discovery, TestModeLooksOnlyInsideTheScratchFolder) {
  std::string scratch = dir_ / "scratch";
  std::string inside =
      makeCopy(scratch + "/Applications/Halvik.app", appId, "Halvik", "Contents/MacOS/Halvik");
  std::string outside =
      makeCopy(dir_ / "elsewhere/Halvik.app", appId, "Halvik", "Contents/MacOS/Halvik");
  auto in = startCopy(inside);
  auto out = startCopy(outside);
  testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", scratch}});
  ASSERT_TRUE(hv::Test::on());

  std::set<int32_t> pids = halvikPids();
  EXPECT_EQ(pids.count(in->pid()), 1u);
  EXPECT_EQ(pids.count(out->pid()), 0u);
  // Through the application list (present when there is a display) the same holds.
  const char* display = ::getenv("DISPLAY");
  if (display && *display) {
    auto apps = listed();
    EXPECT_TRUE(std::any_of(apps.begin(), apps.end(),
                            [&](const platform::RunningApp& a) { return a.pid == in->pid(); }));
  }
  for (const auto& app : listed()) {
    EXPECT_NE(app.pid, out->pid());
    ASSERT_TRUE(app.bundlePath);
    EXPECT_EQ(app.bundlePath->rfind(scratch + "/", 0), 0u) << *app.bundlePath;
  }
  // Outside test mode both are the app.
  plain();
  pids = halvikPids();
  EXPECT_EQ(pids.count(in->pid()), 1u);
  EXPECT_EQ(pids.count(out->pid()), 1u);
}

// ---- halvikPids: the order of the tests, on a scripted process list ---------------------

// Counts the per-process questions asked of the world.
class Counting final : public testing::ForwardingWorld {
 public:
  using ForwardingWorld::ForwardingWorld;
  std::map<pid_t, int> names, paths, apps;

  int procName(pid_t pid, char* buf, int size) override {
    ++names[pid];
    return ForwardingWorld::procName(pid, buf, size);
  }
  int procPath(pid_t pid, char* buf, int size) override {
    ++paths[pid];
    return ForwardingWorld::procPath(pid, buf, size);
  }
  std::optional<platform::RunningApp> appWithPid(pid_t pid) override {
    ++apps[pid];
    return ForwardingWorld::appWithPid(pid);
  }
};

TEST_F(Discovery, CheapTestsComeFirst) {
  std::string app = dir_ / "X/Halvik.app";
  std::string exe = join(app, "Contents/MacOS/Halvik");
  testing::makeBundle(app, appId, "Halvik");
  std::string longApp = dir_ / "L/Halvik Desktop.app";
  std::string longExe = join(longApp, "Contents/MacOS/HalvikDesktopLongName");
  testing::makeBundle(longApp, appId, "HalvikDesktopLongName");
  testing::startAs({"HalvikSetup", "--mode", "uninstall", "--dir", longApp});

  ScriptedWorld world;
  Counting counting(world);
  platform::setWorld(&counting);
  auto add = [&](pid_t pid, const std::string& name, const std::string& path) -> auto& {
    return world.addProcess({.pid = pid, .name = name, .path = path});
  };
  // Listed by the system as the app.
  auto& listedApp = add(100, "Halvik", exe);
  listedApp.app = true;
  listedApp.bundleId = appId;
  listedApp.bundlePath = app;
  // Known to the system as another application: skipped before its path is read.
  auto& otherApp = add(101, "Halvik", exe);
  otherApp.app = true;
  otherApp.bundleId = "com.example.other";
  add(102, "Halvik", exe);                     // an ordinary process of the app
  add(103, "HalvikDesktopLongName", longExe);  // reported as "HalvikDesktopLo"
  add(104, "HalvikDesktopL", longExe);         // 14 characters: only a beginning
  add(105, "bash", exe);                       // another name: its path is never read
  add(::getpid(), "Halvik", exe);              // this process
  world.addProcess({.pid = 106, .name = "Halvik", .path = exe, .foreign = true});  // not ours
  auto& noId = add(107, "Halvik", exe);  // an application without a bundle identifier
  noId.app = true;
  // Listed, but terminated; and listed while its process is already gone.
  world.ghosts.push_back({.pid = 108, .bundleId = appId, .bundlePath = app, .terminated = true});
  world.ghosts.push_back({.pid = 109, .bundleId = appId, .bundlePath = app});
  // Copies another account runs, which this account (root, say) could signal all the
  // same: listed as the app, and an ordinary process of it. Not this setup's business.
  auto& theirsListed = add(110, "Halvik", exe);
  theirsListed.app = true;
  theirsListed.bundleId = appId;
  theirsListed.bundlePath = app;
  theirsListed.uid = ::getuid() + 4242;
  add(111, "Halvik", exe).uid = ::getuid() + 4242;

  EXPECT_EQ(halvikPids(), (std::set<int32_t>{100, 102, 103, 107}));
  EXPECT_EQ(counting.names.count(100), 0u) << "a listed process needs no further look";
  EXPECT_EQ(counting.paths.count(101), 0u);
  EXPECT_EQ(counting.paths.count(104), 0u);
  EXPECT_EQ(counting.paths.count(105), 0u);
  EXPECT_EQ(counting.apps.count(104), 0u);
  EXPECT_EQ(counting.apps.count(105), 0u);
  EXPECT_EQ(counting.paths[102], 1);
  for (const auto& [pid, n] : counting.names) EXPECT_EQ(n, 1) << pid;
}

TEST_F(Discovery, ListedInTestMode) {
  std::string scratch = dir_ / "scratch";
  testing::makeDirs(scratch + "/Applications");
  ScriptedWorld world;
  platform::setWorld(&world);
  world.ghosts = {
      {.pid = 1, .bundleId = appId, .bundlePath = scratch + "/Applications/Halvik.app"},
      {.pid = 2, .bundleId = appId, .bundlePath = dir_ / "outside/Halvik.app"},
      {.pid = 3, .bundleId = appId},
      {.pid = 4, .bundleId = appId, .bundlePath = ""},
      {.pid = 5, .bundleId = appId, .bundlePath = scratch + "/Halvik.app", .terminated = true},
      {.pid = 6, .bundleId = appId, .bundlePath = scratch},  // the folder itself
      {.pid = 7, .bundleId = appId, .bundlePath = scratch + "/Halvik.app"},
  };
  auto pidsOf = [](const std::vector<platform::RunningApp>& apps) {
    std::vector<pid_t> out;
    for (const auto& a : apps) out.push_back(a.pid);
    return out;
  };
  EXPECT_EQ(pidsOf(listed()), (std::vector<pid_t>{1, 2, 3, 4, 6, 7}));
  testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", scratch}});
  EXPECT_EQ(pidsOf(listed()), (std::vector<pid_t>{1, 7}));
}

// ---- one process -----------------------------------------------------------------------

TEST_F(Discovery, TakesQuitStoppedAndAgeOfARealProcess) {
  struct Case {
    const char* term;
    bool takesQuit;
  } cases[] = {{"catch", true}, {"ignore", true}, {"default", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    double before = wallNow();
    auto child = startCopy(sampleExecutable(), {{"HV_FIXTURE_TERM", c.term}, {"DISPLAY", ""}});
    pid_t pid = child->pid();
    if (c.takesQuit) {
      EXPECT_TRUE(waitUntil([&] { return takesQuit(pid); }));
    } else {
      ::usleep(200000);
      EXPECT_FALSE(takesQuit(pid));
    }
    auto a = age(pid);
    ASSERT_TRUE(a);
    EXPECT_GE(*a, -0.02);
    EXPECT_LE(*a, wallNow() - before + 0.02);
    ::usleep(300000);
    auto later = age(pid);
    ASSERT_TRUE(later);
    EXPECT_NEAR(*later - *a, 0.3, 0.1);

    EXPECT_FALSE(isStopped(pid));
    ::kill(pid, SIGSTOP);
    EXPECT_TRUE(waitUntil([&] { return isStopped(pid); }));
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return !isStopped(pid); }));

    child->kill();
    EXPECT_FALSE(takesQuit(pid));
    EXPECT_FALSE(isStopped(pid));
    EXPECT_EQ(age(pid), std::nullopt);
  }
  EXPECT_FALSE(takesQuit(0));
  EXPECT_FALSE(isStopped(-1));
  EXPECT_EQ(age(0), std::nullopt);
}

TEST_F(Discovery, AgeInVirtualTime) {
  useVirtualTime(true);
  ScriptedWorld world;
  platform::setWorld(&world);
  world.addProcess({.pid = 5, .name = "Halvik", .started = ScriptedWorld::ago(7.25)});
  EXPECT_NEAR(*age(5), 7.25, 1e-5);
  runMain([]() -> Task<void> { co_await pause(60); }());
  EXPECT_NEAR(*age(5), 67.25, 1e-5);
  useVirtualTime(false);
}

TEST_F(Discovery, IsSetup) {
  std::string inBundle = makeCopy(dir_ / "S/HalvikSetup.app", "ai.halvik.setup", "HalvikSetup",
                                  "Contents/MacOS/HalvikSetup");
  std::string loose = makeCopy(dir_ / "T/Loose", "", "", "HalvikSetup");
  std::string renamed = makeCopy(dir_ / "U/HalvikSetup.app", "ai.halvik.setup", "HalvikSetup",
                                 "Contents/MacOS/HalvikSetup2");
  auto setup = startCopy(inBundle, {{"DISPLAY", ""}});
  auto notInBundle = startCopy(loose, {{"DISPLAY", ""}});
  auto other = startCopy(renamed, {{"DISPLAY", ""}});
  EXPECT_TRUE(isSetup(setup->pid()));
  EXPECT_FALSE(isSetup(notInBundle->pid()));
  EXPECT_FALSE(isSetup(other->pid()));
  EXPECT_FALSE(isSetup(::getpid()));  // a test program, not a setup program
  EXPECT_FALSE(isSetup(0));
  EXPECT_FALSE(isSetup(-1));
  pid_t ended = setup->pid();
  setup->kill();
  EXPECT_FALSE(isSetup(ended));

  // A process this user may not signal does not count, whatever its path.
  ScriptedWorld world;
  platform::setWorld(&world);
  world.addProcess({.pid = 9, .name = "HalvikSetup", .path = inBundle, .foreign = true});
  world.addProcess({.pid = 10, .name = "HalvikSetup", .path = inBundle});
  EXPECT_FALSE(isSetup(9));
  EXPECT_TRUE(isSetup(10));
}

TEST(PidValue, Table) {
  struct Case {
    const char* what;
    nlohmann::json value;
    int32_t pid;
  } cases[] = {
      {"an integer", 70000, 70000},
      {"the largest", INT32_MAX, INT32_MAX},
      {"2^31", int64_t{1} << 31, 0},
      {"an unsigned 2^31", static_cast<uint64_t>(1) << 31, 0},
      {"a large unsigned", UINT64_MAX, 0},
      {"negative", -1, -1},
      {"the smallest", INT32_MIN, INT32_MIN},
      {"below the smallest", int64_t{INT32_MIN} - 1, 0},
      {"text of a number", "123", 0},
      {"a fraction", 1.5, 0},
      {"a whole number as a float", 70000.0, 0},
      {"parsed float", nlohmann::json::parse("12.0"), 0},
      {"parsed integer", nlohmann::json::parse("4242"), 4242},
      {"true", true, 0},
      {"null", nullptr, 0},
      {"an array", nlohmann::json::array({5}), 0},
      {"an object", {{"PID", 5}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pidValue(c.value), c.pid);
    EXPECT_EQ(pidValue(&c.value), c.pid);
  }
  EXPECT_EQ(pidValue(nullptr), 0);  // absent
  nlohmann::json job = {{"Label", "x"}};
  EXPECT_EQ(pidValue(job.contains("PID") ? &job["PID"] : nullptr), 0);
}

}  // namespace
}  // namespace hv
