// The command line's own answers around the flows, run in process: the program's run
// function over a scratch folder in test mode, the scripted world for the app's processes
// and windows, and the runtime's virtual clock, so that a wait of seconds costs none. Each
// run is a child of the test, as each run of the program is a process of its own: the
// program keeps its Setup, and with it the lock, until its process ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command/run.h"
#include "main/constants.h"
#include "platform/async/runtime.h"
#include "platform/scripted_world.h"
#include "support/child.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using platform::ScriptedWorld;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// One scene: a scratch folder for test mode with its Applications folder, and a home.
struct Scene {
  TempDir top, home, out;
  std::string apps = top.path() + "/Applications";
  std::string app = apps + "/Halvik.app";
  int held = -1;  // a descriptor holding the setup lock, as another setup would
  Scene() { testing::makeDirs(apps); }
  ~Scene() {
    if (held >= 0) ::close(held);
  }
};

// What a run answered: its exit status and its result object.
struct Answer {
  std::optional<int> status;
  json result;
  std::string said;  // everything it wrote, for the failure messages
};

// Runs `halvik-setup args... --json` as a child of the test, over the world `world` lays
// out (once the clock is virtual).
Answer run(Scene& s, std::vector<std::string> args,
           const std::function<void(ScriptedWorld&)>& world = {}) {
  args.insert(args.begin(), "halvik-setup");
  args.push_back("--json");
  const std::string outFile = s.out / "stdout", errFile = s.out / "stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::map<std::string, std::string> vars = {{"HV_SETUP_TEST_APPS", s.apps},
                                                     {"HV_SETUP_TEST_DIR", s.apps},
                                                     {"HOME", s.home.path()},
                                                     {"XDG_CONFIG_HOME", s.home / ".config"}};
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
      ::_exit(99);
    useVirtualTime(true);
    static ScriptedWorld scripted;
    if (world) world(scripted);
    platform::setWorld(&scripted);
    ::_exit(command::run(args, "halvik-setup test", testing::buildDir() + "/HalvikSetup.app"));
  }
  Answer a;
  std::optional<int> ended = testing::waitForChild(pid, 120, "the command line's run");
  if (ended && WIFEXITED(*ended)) a.status = WEXITSTATUS(*ended);
  std::istringstream lines(readFile(outFile));
  for (std::string line; std::getline(lines, line);) {
    a.said += line + "\n";
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "result") a.result = j;
  }
  a.said += readFile(errFile);
  return a;
}

// The sample app copied in, as another install left it (not registered anywhere).
void copyIn(Scene& s) {
  ASSERT_EQ(std::system(("cp -a '" + testing::sampleApp() + "' '" + s.app + "'").c_str()), 0);
}

// The same, one file's bytes changed since: it differs from the payload's seal.
void copyInChanged(Scene& s) {
  copyIn(s);
  const std::string plist = s.app + "/Contents/Info.plist";
  writeFile(plist, readFile(plist) + "\n");
}

// Installed by a run of the program itself: the copy and its registration are current.
void installFirst(Scene& s) {
  Answer a = run(s, {"install"});
  ASSERT_EQ(a.status, 0) << a.said;
}

// Another setup holds the lock, and a copy is there.
void lockHeld(Scene& s) {
  copyIn(s);
  const std::string caches = s.apps + "/.library/Caches";
  testing::makeDirs(caches);
  s.held = ::open((caches + "/ai.halvik.desktop.setup-window").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(s.held, 0);
  ASSERT_EQ(::flock(s.held, LOCK_EX | LOCK_NB), 0);
}

// Halvik running from the copy, answering the request to quit with a question that its
// user leaves open.
void askingApp(ScriptedWorld& w, const std::string& bundle) {
  auto& p = w.addApp(501, bundle, appId);
  p.started = ScriptedWorld::ago(60);
  p.onClose = [](ScriptedWorld& w, pid_t pid) {
    w.addWindow({.pid = pid, .x = 390, .y = 320, .width = 420, .height = 160});
  };
  w.addWindow({.pid = 501, .x = 200, .y = 150, .width = 800, .height = 500});
}

// Every item below `folder` as a write would change it.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> items;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    items[e.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
  }
  return items;
}

struct Case {
  const char* name;
  std::vector<std::string> args;  // "@app" stands for the scene's copy
  std::function<void(Scene&)> lay;
  bool appAsks;  // Halvik runs from the copy and leaves its question open
  std::string action;
  int status;
  // Whether the copy is there afterwards; a check must also leave everything as it was.
  bool copyAfter;
  bool touchesNothing;
};

const Case kCases[] = {
    // --if-present answers "absent" only once it has looked: a copy there goes.
    {"uninstall if present with a copy there", {"uninstall", "--dir", "@app", "--if-present"},
     copyIn, false, "removed", 0, false, false},
    {"uninstall if present with nothing there", {"uninstall", "--dir", "@app", "--if-present"},
     [](Scene&) {}, false, "absent", 0, false, false},
    // --if-needed leaves alone only a copy that is current.
    {"install if needed over a copy that differs", {"install", "--if-needed"}, copyInChanged,
     false, "replaced", 0, true, false},
    {"install if needed over a copy never registered", {"install", "--if-needed"}, copyIn, false,
     "replaced", 0, true, false},
    {"install if needed over a current copy", {"install", "--if-needed"}, installFirst, false,
     "already-current", 0, true, false},
    {"check if needed over a copy that differs", {"install", "--if-needed", "--check"},
     copyInChanged, false, "would-replace", 0, true, true},
    {"check if needed over a current copy", {"install", "--if-needed", "--check"}, installFirst,
     false, "already-current", 0, true, true},
    // A dry run looks at the lock without taking it: it makes no folder and no file.
    {"check an install on a fresh account", {"install", "--check"}, [](Scene&) {}, false,
     "would-install", 0, false, true},
    {"check an uninstall", {"uninstall", "--dir", "@app", "--check"}, copyIn, false,
     "would-remove", 0, true, true},
    // A check says what the run would, another setup holding the lock included.
    {"check an uninstall while another setup runs", {"uninstall", "--dir", "@app", "--check"},
     lockHeld, false, "busy", 4, true, true},
    {"uninstall while another setup runs", {"uninstall", "--dir", "@app"}, lockHeld, false, "busy",
     4, true, false},
    {"check an install while another setup runs", {"install", "--check"}, lockHeld, false, "busy",
     4, true, true},
    // A wait that runs out is its own answer, with its own exit status: the app is left
    // open and nothing changes.
    {"install with a wait that runs out", {"install", "--wait", "2"}, copyInChanged, true,
     "timed-out", 5, true, false},
    {"uninstall with a wait that runs out", {"uninstall", "--dir", "@app", "--wait", "2"}, copyIn,
     true, "timed-out", 5, true, false},
};

class CommandRun : public ::testing::TestWithParam<Case> {};

TEST_P(CommandRun, AnswersWithItsOwnActionAndExitStatus) {
  const Case& c = GetParam();
  Scene s;
  c.lay(s);
  if (HasFatalFailure()) return;
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "@app" ? s.app : a);
  const auto before = snapshot(s.top.path());
  const auto homeBefore = snapshot(s.home.path());
  const std::string info = c.copyAfter ? readFile(s.app + "/Contents/Info.plist") : "";
  Answer a = run(s, args, [&](ScriptedWorld& w) {
    if (c.appAsks) askingApp(w, s.app);
  });
  EXPECT_EQ(a.result.value("action", ""), c.action) << a.said;
  EXPECT_EQ(a.status, c.status) << a.said;
  EXPECT_EQ(fs::exists(s.app + "/Contents/Info.plist"), c.copyAfter) << a.said;
  if (c.touchesNothing) {
    EXPECT_EQ(snapshot(s.top.path()), before) << "the scratch folder changed";
    EXPECT_EQ(snapshot(s.home.path()), homeBefore) << "the home changed";
  }
  // A copy left open by its user is left exactly as it was.
  if (c.appAsks) EXPECT_EQ(readFile(s.app + "/Contents/Info.plist"), info);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandRun, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
}  // namespace hv
