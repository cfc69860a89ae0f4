// Opening the installed app: which bundle is opened, test mode, the real start of the
// sample app (detached, in a session of its own), a copy that already runs, and the
// 60-second limit on the system's answer, in virtual time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/constants.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/desktop/workspace.h"
#include "platform/scripted_world.h"
#include "platform/world.h"
#include "support/child.h"
#include "support/process_helpers.h"
#include "support/testing.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using platform::OpenDone;
using testing::TempDir;
using testing::waitUntil;

// The live processes whose executable is `program`.
std::vector<pid_t> running(const std::string& program) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    if (testing::linkText("/proc/" + std::string(e->d_name) + "/exe") == program)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Lets `seconds` of the runtime's clock pass on the main loop.
Task<void> idle(double seconds) { co_await pause(seconds); }

// Runs a launch, keeping its answer (and when it came).
Task<void> launchInto(Setup* setup, std::optional<bool>* out, std::optional<double>* at = nullptr) {
  *out = co_await setup->launch();
  if (at) *at = now();
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle = copyApp(place / "Applications/Halvik.app"); }
  void TearDown() override {
    platform::workspaceTesting::replaceOpener({});
    platform::setWorld(nullptr);
    // Every launch leaves its time limit running after its answer; they all run out here,
    // so nothing of this test is still waiting when the next one starts.
    useVirtualTime(true);
    runMain(idle(61));
    useVirtualTime(false);
    // What a real open started is no child of ours: it is ended, and waited for until
    // its program is gone.
    for (pid_t pid : running(program())) ::kill(pid, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return running(program()).empty(); }))
        << "a started copy of the app did not end";
  }

  // A Setup as a run with these arguments would make it, in test mode or not, with a
  // fresh home folder.
  void start(const std::vector<std::string>& argv, bool testMode) {
    std::optional<std::string> apps;
    if (testMode) apps = scratch.path();
    testing::startAs(argv, {{"HV_SETUP_TEST_APPS", apps}, {"HOME", home.path()}});
    setup = std::make_unique<hv::Setup>();
  }

  static std::string copyApp(const std::string& to) {
    testing::makeDirs(fs::path(to).parent_path().string());
    fs::copy(testing::sampleApp(), to, fs::copy_options::recursive);
    return to;
  }
  std::string program() const { return bundle + "/Contents/MacOS/Halvik"; }

  // Opens through a recorder: every request is kept, answered by the test (or never).
  void record() {
    platform::workspaceTesting::replaceOpener([this](const std::string& path, OpenDone done) {
      opened.push_back(path);
      answers.push_back(std::move(done));
    });
  }

  TempDir scratch, home, place;
  std::string bundle;
  std::unique_ptr<hv::Setup> setup;
  std::vector<std::string> opened;
  std::vector<OpenDone> answers;
};

// Nothing is opened, and the answer comes at once, when there is nothing to open; test
// mode answers true without opening, but only once there is something to open.
TEST_F(LaunchTest, WhichBundleAndTestMode) {
  struct Case {
    const char* name;
    bool testMode;
    bool installed;   // an install placed the bundle in this run
    std::string dir;  // --dir, "" for none
    bool answer;
  } cases[] = {
      {"no install and no --dir", false, false, "", false},
      {"--dir names nothing", false, false, "missing/Halvik.app", false},
      {"test mode, no install, no --dir", true, false, "", false},
      {"test mode, no install, --dir names nothing", true, false, "missing/Halvik.app", false},
      {"test mode with an install", true, true, "", true},
      {"test mode with an existing --dir", true, false, "Applications/Halvik.app", true},
      {"test mode with an existing folder as --dir", true, false, "Applications", true},
  };
  useVirtualTime(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"HalvikSetup"};
    if (!c.dir.empty()) argv.insert(argv.end(), {"--dir", place / c.dir});
    start(argv, c.testMode);
    if (c.installed) setup->installed = bundle;
    record();
    double from = now();
    EXPECT_EQ(runMain(setup->launch()), c.answer);
    EXPECT_EQ(now(), from) << "the answer did not come at once";
    EXPECT_TRUE(opened.empty());
  }
  // With the real workspace in place, test mode still starts nothing.
  platform::workspaceTesting::replaceOpener({});
  start({"HalvikSetup"}, true);
  setup->installed = bundle;
  EXPECT_TRUE(runMain(setup->launch()));
  useVirtualTime(false);
  ::usleep(300000);
  EXPECT_TRUE(running(program()).empty()) << "test mode started the app";
}

// The bundle an install placed comes first, used as it is; --dir only without one.
TEST_F(LaunchTest, TheInstalledBundleComesFirst) {
  std::string other = copyApp(place / "Elsewhere/Halvik.app");
  start({"HalvikSetup", "--dir", other}, false);
  record();
  useVirtualTime(true);
  std::optional<bool> answer;
  spawn(launchInto(setup.get(), &answer));
  ASSERT_EQ(opened, std::vector<std::string>{other});
  answers[0](true);
  runMain(idle(0.1));
  EXPECT_EQ(answer, true);

  // Installed, even where nothing lies any more: that path is what is opened.
  setup->installed = place / "Gone/Halvik.app";
  spawn(launchInto(setup.get(), &answer));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], place / "Gone/Halvik.app");
  answers[1](false);
  runMain(idle(0.1));
  EXPECT_EQ(answer, false);
}

// Outside test mode the app's executable really starts: on its own, detached from this
// program, with nothing of ours on its standard streams.
TEST_F(LaunchTest, TheRealOpenStartsTheApp) {
  struct Case {
    const char* name;
    bool installed;
  } cases[] = {{"the installed bundle", true}, {"the bundle --dir names", false}};
  // A descriptor of ours that a started program must not get.
  std::string marker = place / "marker";
  testing::writeFile(marker, "");
  int open = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(open, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"HalvikSetup"};
    if (!c.installed) argv.insert(argv.end(), {"--dir", bundle});
    start(argv, false);
    if (c.installed) setup->installed = bundle;
    ASSERT_TRUE(running(program()).empty());
    EXPECT_TRUE(runMain(setup->launch()));
    std::vector<pid_t> started;
    ASSERT_TRUE(waitUntil([&] { return (started = running(program())).size() == 1; }))
        << "the app did not start";
    pid_t pid = started[0];
    EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
    std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    pid_t parent = 0;
    ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &parent), 1);
    EXPECT_NE(parent, ::getpid()) << "left as our child, to become our zombie";
    for (int fd = 0; fd <= 2; ++fd)
      EXPECT_EQ(testing::linkText("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                "/dev/null")
          << "descriptor " << fd;
    // Nothing else of ours is passed on.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      EXPECT_NE(testing::linkText(fd.path().string()), marker) << "descriptor passed on";
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return running(program()).empty(); }));
  }
  ::close(open);
}

// Bundles that cannot be opened answer false, promptly, and start nothing.
TEST_F(LaunchTest, BundlesThatCannotBeOpened) {
  struct Case {
    const char* name;
    // Spoils the bundle (its path, the scratch place).
    std::function<void(const std::string&, const std::string&)> spoil;
  } cases[] = {
      {"deleted since the install",
       [](const std::string& b, const std::string&) { fs::remove_all(b); }},
      {"no Info.plist",
       [](const std::string& b, const std::string&) { fs::remove(b + "/Contents/Info.plist"); }},
      {"an Info.plist that is no property list",
       [](const std::string& b, const std::string&) {
         testing::writeFile(b + "/Contents/Info.plist", "not a plist");
       }},
      {"no executable named",
       [](const std::string& b, const std::string&) { testing::makeBundle(b, appId, ""); }},
      {"the executable named is missing",
       [](const std::string& b, const std::string&) { testing::makeBundle(b, appId, "Nowhere"); }},
      {"the executable named is a folder",
       [](const std::string& b, const std::string&) {
         testing::makeBundle(b, appId, "Folder");
         testing::makeDirs(b + "/Contents/MacOS/Folder");
       }},
      {"the executable may not be run",
       [](const std::string& b, const std::string&) {
         fs::permissions(b + "/Contents/MacOS/Halvik",
                         fs::perms::owner_read | fs::perms::owner_write);
       }},
      // The name comes from the bundle: it may not lead out of Contents/MacOS.
      {"the executable named by a path",
       [](const std::string& b, const std::string& place) {
         testing::copyProgram(b + "/Contents/MacOS/Halvik", place + "/outside/Halvik");
         testing::makeBundle(b, appId, "../../../../outside/Halvik");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(place / "Applications");
    fs::remove_all(place / "outside");
    bundle = copyApp(place / "Applications/Halvik.app");
    c.spoil(bundle, place.path());
    start({"HalvikSetup"}, false);
    setup->installed = bundle;
    double from = now();
    EXPECT_FALSE(runMain(setup->launch()));
    EXPECT_LT(now() - from, 30.0) << "the answer waited for the time limit";
    ::usleep(100000);
    EXPECT_TRUE(running(program()).empty());
    EXPECT_TRUE(running(place / "outside/Halvik").empty());
  }
}

// A copy of this very bundle that already runs is brought forward, not started again;
// other copies, and ones that have ended, do not count.
TEST_F(LaunchTest, ACopyThatRunsAlready) {
  fs::create_directory_symlink(place / "Applications", place / "Link");
  struct Case {
    const char* name;
    std::string runningAt;  // where the running copy lies
    bool ended;             // listed, but terminated
    bool broughtForward;
  } cases[] = {
      {"this bundle", bundle, false, true},
      {"this bundle, named through a link", place / "Link/Halvik.app", false, true},
      {"another copy", place / "Other/Halvik.app", false, false},
      {"this bundle, ended", bundle, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScriptedWorld w;
    if (c.ended) {
      w.ghosts.push_back(
          {.pid = 4242, .bundleId = appId, .bundlePath = c.runningAt, .terminated = true});
    } else {
      w.addApp(4242, c.runningAt, appId).hidden = true;
    }
    platform::setWorld(&w);
    start({"HalvikSetup"}, false);
    setup->installed = bundle;
    EXPECT_TRUE(runMain(setup->launch()));
    if (c.broughtForward) {
      EXPECT_EQ(w.activated, std::vector<pid_t>{4242});
      EXPECT_EQ(w.unhidden, std::vector<pid_t>{4242});
      ::usleep(200000);
      EXPECT_TRUE(running(program()).empty()) << "started a second copy";
    } else {
      EXPECT_TRUE(w.activated.empty());
      EXPECT_TRUE(waitUntil([&] { return running(program()).size() == 1; }))
          << "this bundle was not started";
    }
    platform::setWorld(nullptr);
    for (pid_t pid : running(program())) ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return running(program()).empty(); }));
  }
}

// The same on the real display: the app that the first launch started is brought forward
// by the second, which starts nothing.
TEST_F(LaunchTest, ASecondLaunchOnTheDisplay) {
  const char* display = ::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display (the test run provides one under Xvfb)";
  start({"HalvikSetup"}, false);
  setup->installed = bundle;
  ASSERT_TRUE(runMain(setup->launch()));
  std::vector<pid_t> started;
  ASSERT_TRUE(waitUntil([&] {
    started = running(program());
    if (started.size() != 1) return false;
    for (const platform::RunningApp& app : platform::world().appsWithBundleId(appId))
      if (app.pid == started[0] && app.bundlePath == bundle) return true;
    return false;
  })) << "the app's window did not appear";

  EXPECT_TRUE(runMain(setup->launch()));
  ::usleep(300000);
  EXPECT_EQ(running(program()), started);
  EXPECT_TRUE(waitUntil([&] {
    auto app = platform::world().appWithPid(started[0]);
    return app && app->active;
  })) << "the running copy was not brought forward";
}

// ---- the time limit and the one answer -----------------------------------------------

class LaunchTimeTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    start({"HalvikSetup"}, false);
    setup->installed = bundle;
    record();
    useVirtualTime(true);
  }
};

TEST_F(LaunchTimeTest, NoAnswerWithinSixtySeconds) {
  std::optional<bool> answer;
  double from = now();
  spawn(launchInto(setup.get(), &answer));
  ASSERT_EQ(answers.size(), 1u);
  runMain(idle(59.9));
  EXPECT_EQ(answer, std::nullopt);
  runMain(idle(0.2));
  ASSERT_EQ(answer, false);

  // The answer came at 60.0 seconds.
  answer.reset();
  std::optional<double> answeredAt;
  from = now();
  spawn(launchInto(setup.get(), &answer, &answeredAt));
  runMain(idle(120));
  ASSERT_EQ(answer, false);
  // Both times are read off a clock that counts from the machine's start: a difference of
  // two large numbers, exact to a few picoseconds, not to the last bit.
  EXPECT_NEAR(*answeredAt - from, 60.0, 1e-6);

  // A completion after the limit changes nothing, on the main thread or another one.
  answer.reset();
  answers[0](true);
  std::thread([done = answers[1]] { done(true); }).join();
  runMain(idle(1));
  EXPECT_EQ(answer, std::nullopt);
}

TEST_F(LaunchTimeTest, AnAnswerBeforeTheLimit) {
  struct Case {
    const char* name;
    bool value;
    bool fromAnotherThread;
  } cases[] = {{"running", true, false},
               {"not running", false, false},
               {"running, from another thread", true, true},
               {"not running, from another thread", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> answer;
    size_t index = answers.size();
    double from = now();
    spawn(launchInto(setup.get(), &answer));
    ASSERT_EQ(answers.size(), index + 1);
    runMain(idle(5));
    EXPECT_EQ(answer, std::nullopt);
    if (c.fromAnotherThread) {
      std::thread([done = answers[index], v = c.value] { done(v); }).join();
    } else {
      answers[index](c.value);
    }
    EXPECT_EQ(answer, std::nullopt) << "answered inside the completion, not on the main loop";
    runMain(idle(0.01));
    ASSERT_EQ(answer, c.value);
    EXPECT_LT(now() - from, 6);
    // The timer still fires later, and finds the answer given; so does a second completion.
    answers[index](!c.value);
    runMain(idle(70));
    EXPECT_EQ(answer, c.value);
  }
}

// An answer given before the open request even returns still arrives through the main
// loop, once.
TEST_F(LaunchTimeTest, AnAnswerAtOnce) {
  int calls = 0;
  platform::workspaceTesting::replaceOpener([&calls](const std::string&, OpenDone done) {
    ++calls;
    done(true);
    done(false);
  });
  double from = now();
  EXPECT_TRUE(runMain(setup->launch()));
  EXPECT_EQ(now(), from);
  EXPECT_EQ(calls, 1);
}

// Two launches at once: each has its own answer and its own time limit.
TEST_F(LaunchTimeTest, TwoLaunchesEachAnswered) {
  std::optional<bool> first, second;
  spawn(launchInto(setup.get(), &first));
  runMain(idle(10));
  spawn(launchInto(setup.get(), &second));
  ASSERT_EQ(answers.size(), 2u);
  answers[1](true);
  runMain(idle(1));
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, true);
  runMain(idle(49.5));  // the first's limit is at 60 s
  EXPECT_EQ(first, false);
  EXPECT_EQ(second, true);

  // And in a row: the late answer to one is not taken for the next.
  std::optional<bool> third;
  spawn(launchInto(setup.get(), &third));
  ASSERT_EQ(answers.size(), 3u);
  answers[0](true);
  runMain(idle(1));
  EXPECT_EQ(third, std::nullopt);
  answers[2](false);
  runMain(idle(1));
  EXPECT_EQ(third, false);
  EXPECT_EQ(opened, std::vector<std::string>(3, bundle));
}

// A launch that is destroyed while it waits is never resumed: neither the completion nor
// the timer touches it afterwards.
TEST_F(LaunchTimeTest, ALaunchDestroyedWhileItWaits) {
  {
    Task<bool> task = setup->launch();
    detail::drive(task.handle());
    ASSERT_FALSE(task.done());
    ASSERT_EQ(answers.size(), 1u);
  }
  answers[0](true);
  runMain(idle(61));
  // The next launch is answered as usual.
  std::optional<bool> answer;
  spawn(launchInto(setup.get(), &answer));
  answers[1](true);
  runMain(idle(0.01));
  EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace hv
