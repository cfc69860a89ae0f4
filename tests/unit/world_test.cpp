// The machine as the program sees it: the Linux world against real processes, a real
// job registry folder and a real X server; and the scripted world that flow tests use.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "main/constants.h"
#include "platform/async/runtime.h"
#include "platform/data/plist.h"
#include "platform/linux_world.h"
#include "platform/scripted_world.h"
#include "support/child.h"
#include "support/process_helpers.h"
#include "support/testing.h"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using hv::testing::Child;
using hv::testing::copyProgram;
using hv::testing::pathOf;
using hv::testing::TempDir;
using hv::testing::waitUntil;
using hv::testing::wallNow;

double startOf(const ProcRecord& r) { return static_cast<double>(r.startSec) + r.startUsec / 1e6; }

std::string nameOf(LinuxWorld& w, pid_t pid, int size = 64) {
  std::vector<char> buf(static_cast<size_t>(size));
  return w.procName(pid, buf.data(), size) > 0 ? std::string(buf.data()) : std::string();
}

// ---- processes -----------------------------------------------------------------------

TEST(LinuxProcesses, ListsEveryProcess) {
  LinuxWorld w;
  Child sleeper({"/bin/sleep", "600"});
  ASSERT_GT(sleeper.pid(), 0);
  std::vector<pid_t> all = w.listPids();
  EXPECT_NE(std::find(all.begin(), all.end(), ::getpid()), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), sleeper.pid()), all.end());
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](pid_t p) { return p > 0; }));

  // The count without a buffer is enough for a buffer that holds them all.
  int count = w.listPids(nullptr, 0);
  EXPECT_GE(count, static_cast<int>(all.size()));
  std::vector<pid_t> buf(static_cast<size_t>(count) + 64);
  int n = w.listPids(buf.data(), static_cast<int>(buf.size()));
  EXPECT_GE(n, static_cast<int>(all.size()) - 5);
  EXPECT_NE(std::find(buf.begin(), buf.begin() + n, sleeper.pid()), buf.begin() + n);
  // A short buffer is filled and no further.
  pid_t few[3] = {0, 0, 0};
  EXPECT_EQ(w.listPids(few, 2), 2);
  EXPECT_EQ(few[2], 0);
}

TEST(LinuxProcesses, NameAndPathOfAChild) {
  LinuxWorld w;
  TempDir dir;
  std::string exe = copyProgram("/bin/sleep", dir / "hv-a-very-long-program-name");
  Child child({exe, "600"});
  ASSERT_TRUE(waitUntil([&] { return pathOf(child.pid(), w) == exe; })) << pathOf(child.pid(), w);
  // The kernel keeps 15 characters of the name.
  EXPECT_EQ(nameOf(w, child.pid()), "hv-a-very-long-");
  // A small buffer gets what fits.
  EXPECT_EQ(nameOf(w, child.pid(), 6), "hv-a-");
  // A path longer than the buffer is no answer rather than a cut-off path.
  char small[10];
  EXPECT_EQ(w.procPath(child.pid(), small, sizeof small), 0);

  child.kill();
  EXPECT_EQ(nameOf(w, child.pid()), "");
  EXPECT_EQ(pathOf(child.pid(), w), "");
  EXPECT_EQ(w.procRecord(child.pid()), std::nullopt);
  EXPECT_EQ(w.signal(child.pid(), 0), ESRCH);
}

TEST(LinuxProcesses, RecordOfAChild) {
  LinuxWorld w;
  struct Case {
    const char* term;
    bool ignored, caught;
  } cases[] = {{"ignore", true, false}, {"catch", false, true}, {"default", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    double before = wallNow();
    // Without a display the sample app only sets up its signals and waits.
    Child app({testing::sampleApp() + "/Contents/MacOS/Halvik"},
              {{"HV_FIXTURE_TERM", c.term}, {"DISPLAY", ""}});
    ASSERT_TRUE(waitUntil([&] { return nameOf(w, app.pid()) == "Halvik"; }));
    double after = wallNow();
    // Signal set-up is the first thing the program does; give it a moment.
    if (c.ignored || c.caught) {
      ASSERT_TRUE(waitUntil([&] {
        auto r = w.procRecord(app.pid());
        return r && ((r->sigIgnore | r->sigCatch) & 0x4000);
      }));
    } else {
      ::usleep(200000);
    }
    auto r = w.procRecord(app.pid());
    ASSERT_TRUE(r);
    EXPECT_EQ((r->sigIgnore & 0x4000) != 0, c.ignored);
    EXPECT_EQ((r->sigCatch & 0x4000) != 0, c.caught);
    EXPECT_FALSE(r->stopped);
    // The start lies between the moments around the spawn (to a clock tick).
    EXPECT_GE(startOf(*r), before - 0.05);
    EXPECT_LE(startOf(*r), after + 0.05);
    EXPECT_GE(r->startUsec, 0);
    EXPECT_LT(r->startUsec, 1000000);

    ASSERT_EQ(w.signal(app.pid(), SIGSTOP), 0);
    EXPECT_TRUE(waitUntil([&] { return w.procRecord(app.pid())->stopped; }));
    ASSERT_EQ(w.signal(app.pid(), SIGCONT), 0);
    EXPECT_TRUE(waitUntil([&] { return !w.procRecord(app.pid())->stopped; }));
  }
}

// The name in /proc/PID/stat sits in parentheses and may hold parentheses and spaces
// itself; the fields after it must still be found.
TEST(LinuxProcesses, RecordWithAnAwkwardName) {
  LinuxWorld w;
  TempDir dir;
  std::string exe = copyProgram("/bin/sleep", dir / "a) b (c) 9 T");
  double before = wallNow();
  Child child({exe, "600"});
  ASSERT_TRUE(waitUntil([&] { return nameOf(w, child.pid()) == "a) b (c) 9 T"; }));
  auto r = w.procRecord(child.pid());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->stopped);
  EXPECT_NEAR(startOf(*r), before, 1.0);
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  EXPECT_TRUE(waitUntil([&] { return w.procRecord(child.pid())->stopped; }));
}

// The signal masks come after the list of supplementary groups, which can be long.
TEST(LinuxProcesses, RecordOfAProcessInManyGroups) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to give a process thousands of groups";
  LinuxWorld w;
  std::vector<gid_t> groups;
  for (gid_t g = 0; g < 6000; ++g) groups.push_back(1000000 + g);
  pid_t pid = ::fork();
  if (pid == 0) {
    // An ignored signal stays ignored across exec.
    ::signal(SIGTERM, SIG_IGN);
    if (::setgroups(groups.size(), groups.data()) != 0) ::_exit(3);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return nameOf(w, pid) == "sleep"; }));
  auto r = w.procRecord(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(r);
  EXPECT_NE(r->sigIgnore & 0x4000, 0u);
}

TEST(LinuxProcesses, AZombieHasNoExecutable) {
  LinuxWorld w;
  Child child({"/bin/sleep", "600"});
  ASSERT_TRUE(waitUntil([&] { return pathOf(child.pid(), w) != ""; }));
  ::kill(child.pid(), SIGKILL);
  // Not reaped yet: the process id still answers the null signal, but the program is gone.
  ASSERT_TRUE(waitUntil([&] { return pathOf(child.pid(), w) == ""; }));
  EXPECT_EQ(w.signal(child.pid(), 0), 0);
  EXPECT_FALSE(w.appWithPid(child.pid()));
}

TEST(LinuxProcesses, SignalsNeverReachAGroup) {
  LinuxWorld w;
  // kill(0, ...) and kill(-1, ...) would reach whole groups of processes.
  EXPECT_EQ(w.signal(0, 0), ESRCH);
  EXPECT_EQ(w.signal(-1, 0), ESRCH);
  EXPECT_EQ(w.signal(-1, SIGCONT), ESRCH);
  EXPECT_FALSE(w.forceTerminate(0));
  EXPECT_EQ(w.signal(::getpid(), 0), 0);
}

TEST(LinuxProcesses, AnotherUsersProcess) {
  pid_t mine = ::getpid();
  // As another user: the name can be read, the executable's path and signals cannot.
  auto status = testing::asNobody([mine] {
    LinuxWorld w;
    char path[4096];
    char name[64];
    return w.signal(mine, 0) == EPERM && w.procPath(mine, path, sizeof path) == 0 &&
           w.procName(mine, name, sizeof name) > 0 && w.procRecord(mine).has_value();
  });
  if (!status) GTEST_SKIP() << "needs root to look as an unprivileged user";
  EXPECT_EQ(*status, 0);
}

TEST(LinuxProcesses, TimeOfDay) {
  LinuxWorld w;
  // Read between two readings of the wall clock, so a slow machine cannot make it miss.
  double before = wallNow();
  WallTime t = w.timeOfDay();
  double after = wallNow();
  EXPECT_GE(t.usec, 0);
  EXPECT_LT(t.usec, 1000000);
  double got = static_cast<double>(t.sec) + t.usec / 1e6;
  EXPECT_GE(got, before - 1e-6);
  EXPECT_LE(got, after + 1e-6);
}

TEST(Worlds, TheWorldInUseCanBeReplaced) {
  World& real = world();
  EXPECT_NE(dynamic_cast<LinuxWorld*>(&real), nullptr);
  ScriptedWorld scripted;
  setWorld(&scripted);
  EXPECT_EQ(&world(), &scripted);
  setWorld(nullptr);
  EXPECT_EQ(&world(), &real);
}

// ---- launch jobs ---------------------------------------------------------------------

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = ::getenv("HOME");
    if (h) oldHome_ = h;
    testing::startAs({"HalvikSetup"}, {{"HOME", home_.path()}});
    folder_ = LinuxWorld::jobFolder();
  }
  void TearDown() override { testing::startAs({"HalvikSetup"}, {{"HOME", oldHome_}}); }

  std::string file(const std::string& label) { return folder_ + "/" + label + ".plist"; }
  void writeJob(const std::string& label, const nlohmann::json& job,
                PlistFormat format = PlistFormat::xml) {
    testing::makeDirs(folder_);
    ASSERT_TRUE(Plist::fromJson(job).writeFile(file(label), format));
  }

  TempDir home_;
  std::optional<std::string> oldHome_;
  std::string folder_;
  LinuxWorld w_;
  const std::string label_ = "hvsetuptest.ShipIt";
};

TEST_F(Jobs, TheFolderIsInTheUsersLibrary) {
  EXPECT_EQ(folder_, home_.path() + "/Library/LaunchJobs");
}

TEST_F(Jobs, ARunningHelper) {
  testing::makeDirs(folder_);
  Child helper({testing::buildDir() + "/fixtures/shipit_fixture", folder_, label_});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(file(label_)); }));
  auto job = w_.jobCopy(label_);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["Label"], label_);
  EXPECT_EQ((*job)["PID"], helper.pid());

  EXPECT_TRUE(w_.jobRemove(label_));
  EXPECT_FALSE(fs::exists(file(label_)));
  // The helper got SIGTERM and ended through its handler.
  int status = helper.wait(5);
  ASSERT_NE(status, -1) << "the helper did not end";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(w_.jobCopy(label_), std::nullopt);
  EXPECT_FALSE(w_.jobRemove(label_));
}

TEST_F(Jobs, AJobThatIsNotRunningHasNoPid) {
  Child gone({"/bin/true"});
  pid_t pid = gone.pid();
  ASSERT_NE(gone.wait(), -1);
  writeJob(label_, {{"Label", label_}, {"PID", pid}, {"Program", "/x"}}, PlistFormat::binary);
  auto job = w_.jobCopy(label_);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, (nlohmann::json{{"Label", label_}, {"Program", "/x"}}));
}

// A process id written before the process started belongs to an earlier process: it is
// neither reported nor signalled.
TEST_F(Jobs, ARecycledPidIsNotTheJobs) {
  Child stranger({"/bin/sleep", "600"});
  writeJob(label_, {{"Label", label_}, {"PID", stranger.pid()}});
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file(label_).c_str(), times, 0), 0);
  auto job = w_.jobCopy(label_);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->contains("PID"));
  EXPECT_TRUE(w_.jobRemove(label_));
  EXPECT_FALSE(fs::exists(file(label_)));
  ::usleep(200000);
  int status = 0;
  EXPECT_EQ(::waitpid(stranger.pid(), &status, WNOHANG), 0) << "the stranger was signalled";
}

// A job file is plain text: the process it names counts as the job's only when it runs
// the program the job names ("Program", else the first of "ProgramArguments").
TEST_F(Jobs, ThePidMustRunTheProgramTheJobNames) {
  Child sleeper({"/bin/sleep", "600"});
  ASSERT_TRUE(waitUntil([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(sleeper.pid()) + "/exe", ec).filename() ==
           "sleep";
  }));
  struct Case {
    const char* name;
    nlohmann::json extra;
    bool trusted;
  } cases[] = {
      {"no program named", nlohmann::json::object(), true},
      {"its program", {{"Program", "/bin/sleep"}}, true},
      {"its program among the arguments", {{"ProgramArguments", {"/bin/sleep", "600"}}}, true},
      {"its program by name alone", {{"ProgramArguments", {"sleep"}}}, true},
      {"another program", {{"Program", "/bin/cat"}}, false},
      {"another program among the arguments", {{"ProgramArguments", {"/bin/cat"}}}, false},
      {"Program comes first",
       {{"Program", "/bin/cat"}, {"ProgramArguments", {"/bin/sleep"}}},
       false},
      {"a program that is not there", {{"Program", "/nonexistent/sleep"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json job = {{"Label", label_}, {"PID", sleeper.pid()}};
    job.update(c.extra);
    writeJob(label_, job);
    auto copy = w_.jobCopy(label_);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->contains("PID"), c.trusted);
  }
  // Removing a job that names another program deletes its file and signals nobody.
  EXPECT_TRUE(w_.jobRemove(label_));
  ::usleep(200000);
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper.pid(), &status, WNOHANG), 0) << "the sleeper was signalled";
}

// A process of another account is never taken for this user's job, nor signalled.
TEST_F(Jobs, AnotherAccountsProcessIsNotTheJobs) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to start a process as another account";
  pid_t other = ::fork();
  if (other == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(testing::kNobody, testing::kNobody, testing::kNobody) != 0 ||
        ::setresuid(testing::kNobody, testing::kNobody, testing::kNobody) != 0)
      ::_exit(3);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ASSERT_GT(other, 0);
  ASSERT_TRUE(waitUntil([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(other) + "/exe", ec).filename() == "sleep";
  })) << "the other account's sleep did not start";
  writeJob(label_, {{"Label", label_}, {"PID", other}, {"Program", "/bin/sleep"}});
  auto copy = w_.jobCopy(label_);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->contains("PID"));
  EXPECT_TRUE(w_.jobRemove(label_));
  ::usleep(200000);
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other account's process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST_F(Jobs, UnreadableJobs) {
  testing::writeFile(file("garbage"), "not a property list");
  EXPECT_EQ(w_.jobCopy("garbage"), std::nullopt);
  writeJob("array", nlohmann::json::array({1, 2}));
  EXPECT_EQ(w_.jobCopy("array"), std::nullopt);
  EXPECT_EQ(w_.jobCopy("missing"), std::nullopt);
}

// A label names a file in the registry folder and nothing outside it.
TEST_F(Jobs, LabelsStayInTheFolder) {
  testing::writeFile(home_ / "Library/outside.plist", "x");
  writeJob("ok", {{"Label", "ok"}});
  for (const char* label : {"", "../outside", "a/b", ".", "..", ".ok"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(w_.jobCopy(label), std::nullopt);
    EXPECT_FALSE(w_.jobRemove(label));
  }
  EXPECT_TRUE(fs::exists(home_ / "Library/outside.plist"));
  EXPECT_TRUE(w_.jobCopy("ok"));
}

// ---- applications and windows (X11) --------------------------------------------------

TEST(NoDisplay, ApplicationsAndWindowsAreAbsent) {
  std::string saved = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  {
    LinuxWorld w;
    EXPECT_EQ(w.windowList(), std::nullopt);
    EXPECT_TRUE(w.appsWithBundleId(appId).empty());
    EXPECT_EQ(w.appWithPid(::getpid()), std::nullopt);
    EXPECT_FALSE(w.terminate(::getpid()));
    EXPECT_FALSE(w.activate(::getpid()));
    EXPECT_FALSE(w.unhide(::getpid()));
    // Processes still work.
    EXPECT_FALSE(w.listPids().empty());
    EXPECT_TRUE(w.procRecord(::getpid()));
  }
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

class X11Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = ::getenv("DISPLAY");
    if (!name || !*name) GTEST_SKIP() << "no X display (the test run provides one under Xvfb)";
    d_ = XOpenDisplay(name);
    if (!d_) GTEST_SKIP() << "the X display " << name << " cannot be opened";
    testing::makeDirs(dir_ / "Apps");
    fs::copy(testing::sampleApp(), bundle_, fs::copy_options::recursive);
  }
  void TearDown() override {
    for (Window win : own_) XDestroyWindow(d_, win);
    if (d_) XCloseDisplay(d_);
  }

  // Starts the copied sample app and waits for its window.
  std::unique_ptr<Child> start(const std::string& quit, const std::string& term = "catch") {
    auto app = std::make_unique<Child>(
        std::vector<std::string>{bundle_ + "/Contents/MacOS/Halvik"},
        std::map<std::string, std::string>{{"HV_FIXTURE_QUIT", quit}, {"HV_FIXTURE_TERM", term}});
    pid_t pid = app->pid();
    // Mapped, not merely created: a window is listed from its creation on, and the app
    // maps it only once it is set up.
    EXPECT_TRUE(waitUntil([&] {
      auto mine = windowsOf(pid);
      return mine.size() == 1 && mine[0]["kCGWindowIsOnscreen"] == true;
    })) << "no window appeared";
    return app;
  }

  std::vector<nlohmann::json> windowsOf(pid_t pid) {
    std::vector<nlohmann::json> out;
    auto list = w_.windowList();
    if (!list) return out;
    for (const auto& win : *list)
      if (win.contains("kCGWindowOwnerPID") && win["kCGWindowOwnerPID"] == pid) out.push_back(win);
    return out;
  }

  std::optional<nlohmann::json> windowNumbered(uint64_t number) {
    auto list = w_.windowList();
    if (list)
      for (const auto& win : *list)
        if (win["kCGWindowNumber"] == number) return win;
    return std::nullopt;
  }

  void setCardinal(Window win, const char* prop, unsigned long value) {
    Atom a = XInternAtom(d_, prop, False);
    XChangeProperty(d_, win, a, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(d_, False);
  }

  Window makeWindow(int x, int y, int width, int height, bool popup, bool map = true) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = popup ? True : False;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, width, height, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    own_.push_back(win);
    if (map) XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }

  Display* d_ = nullptr;
  TempDir dir_;
  std::string bundle_ = dir_ / "Apps/Halvik.app";
  LinuxWorld w_;
  std::vector<Window> own_;
};

TEST_F(X11Apps, AnAppWithAWindowIsARunningApplication) {
  auto app = start("quit");
  auto found = w_.appWithPid(app->pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, app->pid());
  EXPECT_EQ(found->bundleId, appId);
  EXPECT_EQ(found->bundlePath, bundle_);
  EXPECT_FALSE(found->terminated);
  EXPECT_FALSE(found->hidden);

  auto listed = w_.appsWithBundleId(appId);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const RunningApp& a) { return a.pid == app->pid(); }));
  for (const RunningApp& a : listed) EXPECT_EQ(a.bundleId, appId);
  for (const RunningApp& a : w_.appsWithBundleId("com.example.other")) EXPECT_NE(a.pid, app->pid());
  // A process without a window is no application.
  Child plain({"/bin/sleep", "600"});
  EXPECT_EQ(w_.appWithPid(plain.pid()), std::nullopt);
}

// The application of a window is the bundle whose main executable its process runs; a
// helper beside the main executable, or a program outside any app bundle, has windows but
// no bundle.
TEST_F(X11Apps, TheBundleIsTheOneWhoseMainExecutableRuns) {
  std::string helper = bundle_ + "/Contents/MacOS/Halvik Helper";
  copyProgram(bundle_ + "/Contents/MacOS/Halvik", helper);
  std::string loose = copyProgram(bundle_ + "/Contents/MacOS/Halvik", dir_ / "Halvik");
  for (const std::string& exe : {helper, loose}) {
    SCOPED_TRACE(exe);
    Child app({exe}, {{"HV_FIXTURE_QUIT", "quit"}});
    ASSERT_TRUE(waitUntil([&] { return windowsOf(app.pid()).size() == 1; }));
    auto found = w_.appWithPid(app.pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundleId, std::nullopt);
    EXPECT_EQ(found->bundlePath, std::nullopt);
    for (const RunningApp& a : w_.appsWithBundleId(appId)) EXPECT_NE(a.pid, app.pid());
  }
}

TEST_F(X11Apps, WindowListDictionary) {
  auto app = start("quit");
  auto mine = windowsOf(app->pid());
  ASSERT_EQ(mine.size(), 1u);
  const auto& win = mine[0];
  ASSERT_TRUE(win["kCGWindowNumber"].is_number_integer());
  EXPECT_GT(win["kCGWindowNumber"].get<int64_t>(), 0);
  EXPECT_EQ(win["kCGWindowLayer"], 0);
  EXPECT_EQ(win["kCGWindowBounds"],
            (nlohmann::json{{"X", 200.0}, {"Y", 150.0}, {"Width", 800.0}, {"Height", 500.0}}));
  EXPECT_EQ(win["kCGWindowAlpha"], 1.0);
  EXPECT_EQ(win["kCGWindowIsOnscreen"], true);

  // The number is the X window, which carries the owner's pid.
  Window number = win["kCGWindowNumber"].get<uint64_t>();
  Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d_, number, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n,
                               &after, &data),
            Success);
  ASSERT_TRUE(data);
  EXPECT_EQ(static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)), app->pid());
  XFree(data);

  // Opacity, and a modal dialog of the whole app (not transient for a window) at layer 8.
  setCardinal(number, "_NET_WM_WINDOW_OPACITY", 0x7fffffffUL);
  Atom state = XInternAtom(d_, "_NET_WM_STATE", False);
  Atom modal = XInternAtom(d_, "_NET_WM_STATE_MODAL", False);
  XChangeProperty(d_, number, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&modal), 1);
  XSync(d_, False);
  auto changed = windowNumbered(number);
  ASSERT_TRUE(changed);
  EXPECT_NEAR((*changed)["kCGWindowAlpha"].get<double>(), 0.5, 0.001);
  EXPECT_EQ((*changed)["kCGWindowLayer"], 8);
}

TEST_F(X11Apps, PopupsUnmappedWindowsAndWindowsWithoutOwner) {
  Window popup = makeWindow(10, 20, 300, 200, true);
  setCardinal(popup, "_NET_WM_PID", static_cast<unsigned long>(::getpid()));
  Window hidden = makeWindow(30, 40, 320, 240, false, false);
  setCardinal(hidden, "_NET_WM_PID", static_cast<unsigned long>(::getpid()));
  Window anonymous = makeWindow(50, 60, 140, 70, false);

  auto p = windowNumbered(popup);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["kCGWindowLayer"], 101);
  EXPECT_EQ((*p)["kCGWindowOwnerPID"], ::getpid());
  EXPECT_EQ((*p)["kCGWindowBounds"],
            (nlohmann::json{{"X", 10.0}, {"Y", 20.0}, {"Width", 300.0}, {"Height", 200.0}}));
  auto h = windowNumbered(hidden);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["kCGWindowIsOnscreen"], false);
  EXPECT_EQ((*h)["kCGWindowLayer"], 0);
  auto a = windowNumbered(anonymous);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("kCGWindowOwnerPID"));
  EXPECT_EQ((*a)["kCGWindowIsOnscreen"], true);

  // Front to back: the window mapped last is in front of the one before it.
  auto list = *w_.windowList();
  auto at = [&](Window win) {
    return std::find_if(list.begin(), list.end(),
                        [&](const nlohmann::json& j) { return j["kCGWindowNumber"] == win; });
  };
  EXPECT_LT(at(anonymous), at(popup));

  // A destroyed window is gone from the list at once.
  XDestroyWindow(d_, anonymous);
  own_.erase(std::find(own_.begin(), own_.end(), anonymous));
  XSync(d_, False);
  EXPECT_FALSE(windowNumbered(anonymous));
}

// A window can outlive its owner (another client made it, or kept it): the owner then
// shows as a terminated application, zombie or reaped.
TEST_F(X11Apps, AWindowWhoseOwnerHasEnded) {
  Child zombie({"/bin/sleep", "600"});
  Child reaped({"/bin/true"});
  ASSERT_NE(reaped.wait(), -1);
  ::kill(zombie.pid(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return pathOf(zombie.pid(), w_).empty(); }));
  for (pid_t pid : {zombie.pid(), reaped.pid()}) {
    Window win = makeWindow(5, 5, 200, 100, false);
    setCardinal(win, "_NET_WM_PID", static_cast<unsigned long>(pid));
    auto found = w_.appWithPid(pid);
    ASSERT_TRUE(found) << pid;
    EXPECT_TRUE(found->terminated) << pid;
  }
  // A live owner is not.
  Window mine = makeWindow(5, 5, 200, 100, false);
  setCardinal(mine, "_NET_WM_PID", static_cast<unsigned long>(::getpid()));
  EXPECT_FALSE(w_.appWithPid(::getpid())->terminated);
}

TEST_F(X11Apps, TheCloseRequestEndsAnAppThatQuits) {
  auto app = start("quit");
  EXPECT_TRUE(w_.terminate(app->pid()));
  int status = app->wait(5);
  ASSERT_NE(status, -1) << "the app did not quit";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(windowsOf(app->pid()).empty());
  EXPECT_FALSE(w_.appWithPid(app->pid()));
  EXPECT_FALSE(w_.terminate(app->pid()));
}

TEST_F(X11Apps, AnAppThatAsksPutsUpAQuestion) {
  auto app = start("ask");
  ASSERT_TRUE(w_.terminate(app->pid()));
  ASSERT_TRUE(waitUntil([&] { return windowsOf(app->pid()).size() == 2; }));
  auto mine = windowsOf(app->pid());
  // The question came last and is in front; it is modal for the main window (transient
  // for it), so it sits at the ordinary layer, centred over the main window.
  const auto& question = mine[0];
  EXPECT_EQ(question["kCGWindowLayer"], 0);
  EXPECT_EQ(question["kCGWindowBounds"],
            (nlohmann::json{{"X", 390.0}, {"Y", 320.0}, {"Width", 420.0}, {"Height", 160.0}}));
  EXPECT_EQ(mine[1]["kCGWindowBounds"]["Width"], 800.0);

  // A second quit request goes to the main window, not to the question: the question
  // stays up for the user to answer.
  EXPECT_TRUE(w_.terminate(app->pid()));
  ::usleep(500000);
  EXPECT_EQ(windowsOf(app->pid()).size(), 2u);
  EXPECT_EQ(::waitpid(app->pid(), nullptr, WNOHANG), 0);

  EXPECT_TRUE(w_.forceTerminate(app->pid()));
  int status = app->wait(5);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(X11Apps, AnAppThatRefusesStaysOpen) {
  auto app = start("refuse");
  EXPECT_TRUE(w_.terminate(app->pid()));
  ::usleep(500000);
  EXPECT_EQ(::waitpid(app->pid(), nullptr, WNOHANG), 0);
  EXPECT_EQ(windowsOf(app->pid()).size(), 1u);
}

TEST_F(X11Apps, ActivateGivesTheFocus) {
  auto app = start("quit");
  Window number = windowsOf(app->pid())[0]["kCGWindowNumber"].get<uint64_t>();
  // Something else has the focus first.
  Window other = makeWindow(0, 0, 200, 200, false);
  XSetInputFocus(d_, other, RevertToPointerRoot, CurrentTime);
  XSync(d_, False);
  EXPECT_FALSE(w_.appWithPid(app->pid())->active);

  EXPECT_TRUE(w_.activate(app->pid()));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  EXPECT_EQ(focus, number);
  EXPECT_TRUE(w_.appWithPid(app->pid())->active);
  // Raised in front of the window that had the focus.
  auto list = *w_.windowList();
  auto at = [&](Window win) {
    return std::find_if(list.begin(), list.end(),
                        [&](const nlohmann::json& j) { return j["kCGWindowNumber"] == win; });
  };
  EXPECT_LT(at(number), at(other));
}

TEST_F(X11Apps, HiddenAndUnhidden) {
  auto app = start("quit");
  Window number = windowsOf(app->pid())[0]["kCGWindowNumber"].get<uint64_t>();
  XUnmapWindow(d_, number);
  XSync(d_, False);
  ASSERT_TRUE(waitUntil([&] { return w_.appWithPid(app->pid())->hidden; }));
  EXPECT_EQ(windowsOf(app->pid())[0]["kCGWindowIsOnscreen"], false);
  EXPECT_FALSE(w_.activate(app->pid()));  // nothing to bring forward

  // A withdrawn window stays withdrawn: only an iconified one comes back.
  EXPECT_TRUE(w_.unhide(app->pid()));
  ::usleep(200000);
  EXPECT_TRUE(w_.appWithPid(app->pid())->hidden);
  // Iconified, as a window manager marks it.
  Atom wmState = XInternAtom(d_, "WM_STATE", False);
  unsigned long iconic[2] = {IconicState, 0};
  XChangeProperty(d_, number, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(iconic), 2);
  XSync(d_, False);
  EXPECT_TRUE(w_.unhide(app->pid()));
  EXPECT_TRUE(waitUntil([&] { return !w_.appWithPid(app->pid())->hidden; }));
  EXPECT_EQ(windowsOf(app->pid())[0]["kCGWindowIsOnscreen"], true);
}

// ---- the scripted world --------------------------------------------------------------

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override { useVirtualTime(true); }
  void TearDown() override { useVirtualTime(false); }
  // Lets virtual time pass.
  static void wait(double seconds) {
    runMain([](double s) -> Task<void> { co_await pause(s); }(seconds));
  }
  ScriptedWorld w;
};

TEST_F(Scripted, ProcessesAsTheKernelReportsThem) {
  auto& p = w.addApp(40, "/A/Halvik Desktop.app", appId, "Halvik Desktop Long Name");
  p.started = ScriptedWorld::ago(30);
  p.sigCatch = 0x4000;
  w.addProcess({.pid = 7, .name = "launchd", .path = ""});
  EXPECT_EQ(w.listPids(), (std::vector<pid_t>{7, 40}));
  EXPECT_EQ(w.listPids(nullptr, 0), 2);
  char name[64], path[4096];
  ASSERT_EQ(w.procName(40, name, sizeof name), 15);
  EXPECT_STREQ(name, "Halvik Desktop ");
  ASSERT_GT(w.procPath(40, path, sizeof path), 0);
  EXPECT_STREQ(path, "/A/Halvik Desktop.app/Contents/MacOS/Halvik Desktop Long Name");
  EXPECT_EQ(w.procPath(7, path, sizeof path), 0);  // unreadable

  auto r = w.procRecord(40);
  ASSERT_TRUE(r);
  WallTime t = w.timeOfDay();
  double age = static_cast<double>(t.sec - r->startSec) + (t.usec - r->startUsec) / 1e6;
  EXPECT_NEAR(age, 30, 1e-5);
  wait(12.5);
  t = w.timeOfDay();
  EXPECT_NEAR(static_cast<double>(t.sec - r->startSec) + (t.usec - r->startUsec) / 1e6, 42.5, 1e-5);
  EXPECT_EQ(r->sigCatch, 0x4000u);
}

TEST_F(Scripted, SignalsActOnTheProcesses) {
  w.addProcess({.pid = 10, .name = "plain"});
  w.addProcess({.pid = 11, .name = "ignores", .sigIgnore = 0x4000});
  w.addProcess({.pid = 12, .name = "catches", .sigCatch = 0x4000});
  w.addProcess({.pid = 13, .name = "theirs", .foreign = true});

  EXPECT_EQ(w.signal(0, SIGKILL), ESRCH);
  EXPECT_EQ(w.signal(99, 0), ESRCH);
  EXPECT_EQ(w.signal(13, 0), EPERM);
  EXPECT_EQ(w.signal(13, SIGKILL), EPERM);
  EXPECT_TRUE(w.process(13));

  EXPECT_EQ(w.signal(11, SIGTERM), 0);
  EXPECT_TRUE(w.process(11));

  // A stopped process handles SIGTERM only once it goes on.
  EXPECT_EQ(w.signal(12, SIGSTOP), 0);
  EXPECT_TRUE(w.procRecord(12)->stopped);
  EXPECT_EQ(w.signal(12, SIGTERM), 0);
  EXPECT_TRUE(w.process(12));
  EXPECT_EQ(w.signal(12, SIGCONT), 0);
  EXPECT_FALSE(w.process(12));

  // The default action of SIGTERM ends even a stopped process.
  EXPECT_EQ(w.signal(10, SIGSTOP), 0);
  EXPECT_EQ(w.signal(10, SIGTERM), 0);
  EXPECT_FALSE(w.process(10));
  EXPECT_EQ(w.signal(10, 0), ESRCH);

  EXPECT_EQ(w.signalsTo(12, SIGTERM), 1);
  EXPECT_EQ(w.signalsTo(12, SIGSTOP), 1);
  EXPECT_EQ(w.signalsTo(13, SIGKILL), 0);  // refused signals are not sent
  EXPECT_EQ(w.signals.size(), 6u);
}

TEST_F(Scripted, ScriptedReactions) {
  // Ends ten seconds after SIGTERM.
  auto& slow = w.addProcess({.pid = 20, .name = "slow"});
  slow.onSignal = [](ScriptedWorld& world, pid_t pid, int sig) {
    if (sig != SIGTERM) return false;
    world.after(10, [&world, pid] { world.exit(pid); });
    return true;
  };
  w.addWindow({.pid = 20, .width = 300, .height = 200});
  EXPECT_EQ(w.signal(20, SIGTERM), 0);
  wait(9.9);
  EXPECT_TRUE(w.process(20));
  wait(0.2);
  EXPECT_EQ(w.signal(20, 0), ESRCH);  // the due action ran before the answer
  EXPECT_TRUE(w.windowList()->empty());
  // SIGKILL takes a process and its windows at once.
  w.addProcess({.pid = 21, .name = "x"});
  w.addWindow({.pid = 21, .width = 300, .height = 200});
  w.addWindow({.width = 10, .height = 10});
  EXPECT_EQ(w.forceTerminate(21), false);  // not an application
  EXPECT_EQ(w.signal(21, SIGKILL), 0);
  EXPECT_EQ(w.windowList()->size(), 1u);
}

TEST_F(Scripted, ApplicationsAndTheCloseRequest) {
  w.addApp(30, "/Apps/Halvik.app", appId);
  auto& asks = w.addApp(31, "/Other/Halvik.app", appId);
  asks.onClose = [](ScriptedWorld& world, pid_t pid) {
    world.addWindow({.pid = pid, .layer = 8, .width = 420, .height = 160});
  };
  w.addApp(32, "/Apps/Else.app", "com.example.else", "Else");
  w.addProcess({.pid = 33, .name = "Halvik"});
  w.ghosts.push_back({.pid = 34, .bundleId = appId, .terminated = true});

  auto apps = w.appsWithBundleId(appId);
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].pid, 30);
  EXPECT_EQ(apps[0].bundlePath, "/Apps/Halvik.app");
  EXPECT_TRUE(apps[2].terminated);
  EXPECT_FALSE(w.appWithPid(33));
  EXPECT_EQ(w.appWithPid(32)->bundleId, "com.example.else");

  EXPECT_TRUE(w.terminate(30));
  EXPECT_FALSE(w.process(30));
  EXPECT_TRUE(w.terminate(31));
  EXPECT_TRUE(w.process(31));
  auto list = *w.windowList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kCGWindowOwnerPID"], 31);
  EXPECT_EQ(list[0]["kCGWindowLayer"], 8);
  EXPECT_EQ(list[0]["kCGWindowBounds"]["Width"], 420.0);
  EXPECT_FALSE(w.terminate(33));  // no application
  EXPECT_EQ(w.closeRequests, (std::vector<pid_t>{30, 31}));

  // A stopped app reads its close request when it goes on.
  w.addApp(35, "/Apps/Halvik.app", appId);
  w.signal(35, SIGSTOP);
  EXPECT_TRUE(w.terminate(35));
  EXPECT_TRUE(w.process(35));
  w.signal(35, SIGCONT);
  EXPECT_FALSE(w.process(35));

  auto& hidden = w.addApp(36, "/Apps/Halvik.app", appId);
  hidden.hidden = true;
  EXPECT_TRUE(w.unhide(36));
  EXPECT_TRUE(w.activate(36));
  EXPECT_FALSE(w.appWithPid(36)->hidden);
  EXPECT_TRUE(w.appWithPid(36)->active);
  EXPECT_FALSE(w.appWithPid(31)->active);
  EXPECT_TRUE(w.forceTerminate(36));
  EXPECT_EQ(w.forced, std::vector<pid_t>{36});
  w.windowListFails = true;
  EXPECT_EQ(w.windowList(), std::nullopt);
}

TEST_F(Scripted, Jobs) {
  w.addProcess({.pid = 50, .name = "ShipIt"});
  w.jobs["hvsetuptest.ShipIt"] = {{"Label", "hvsetuptest.ShipIt"}, {"PID", 50}};
  w.jobs["gone"] = {{"Label", "gone"}, {"PID", 51}};
  EXPECT_EQ((*w.jobCopy("hvsetuptest.ShipIt"))["PID"], 50);
  EXPECT_FALSE(w.jobCopy("gone")->contains("PID"));
  EXPECT_EQ(w.jobCopy("none"), std::nullopt);
  EXPECT_TRUE(w.jobRemove("hvsetuptest.ShipIt"));
  EXPECT_FALSE(w.process(50));  // SIGTERM's default action
  EXPECT_EQ(w.signalsTo(50, SIGTERM), 1);
  EXPECT_FALSE(w.jobRemove("hvsetuptest.ShipIt"));
  EXPECT_EQ(w.removedJobs, std::vector<std::string>{"hvsetuptest.ShipIt"});
}

}  // namespace
}  // namespace hv::platform
