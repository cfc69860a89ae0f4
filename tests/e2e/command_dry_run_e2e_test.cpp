// The command line's dry run against the real run, case by case: each scene is laid
// twice, once for `--check` and once for the run itself, and the two must come to the
// same action (the check's "would-" form of it) and the same exit status. The check must
// also leave the disk exactly as it found it, the log and its folders included, and so
// must `status`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/data/paths.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;

// One scene: a scratch folder for test mode, its Applications folder and a home.
struct Scene {
  TempDir top, home;
  std::string apps = top.path() + "/Applications";
  std::string library = apps + "/.library";
  std::string lock = library + "/Caches/ai.halvik.desktop.setup-window";
  int held = -1;          // a descriptor holding the lock, as another setup would
  std::string mounted;    // a small file system mounted for the case
  Scene() { makeDirs(apps); }
  ~Scene() {
    if (held >= 0) ::close(held);
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  }
};

// Every item below `folder` with what a write would change: kind, size, bytes' time.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
  }
  return out;
}

struct Answer {
  std::optional<int> status;
  std::string action;
  std::string message;  // the result's sentence, the scene's folders named "@top", "@home"
  std::string said;
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

Answer run(Scene& s, std::vector<std::string> args) {
  RunOptions o;
  o.program = builtCommand();
  o.apps = s.apps;
  o.home = s.home.path();
  o.env["HV_SETUP_TEST_DIR"] = s.apps;
  args.push_back("--json");
  o.args = std::move(args);
  SetupRun cli(std::move(o));
  Answer a;
  a.status = cli.wait(kRun);
  for (const std::string& line : cli.lines()) {
    a.said += line + "\n";
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "result") {
      a.action = j.value("action", "");
      a.message = replaced(replaced(j.value("message", ""), s.top.path(), "@top"),
                           s.home.path(), "@home");
    }
  }
  a.said += cli.err();
  return a;
}

// The real run's action as a check says it ahead.
std::string ahead(const std::string& action) {
  if (action == "installed" || action == "replaced" || action == "removed")
    return "would-" + std::string(action == "installed"  ? "install"
                                  : action == "replaced" ? "replace"
                                                         : "remove");
  return action;
}

void installFirst(Scene& s) {
  Answer a = run(s, {"install"});
  ASSERT_EQ(a.status, 0) << a.said;
}

// A copy that differs from the payload in one file's bytes, its version the same.
void installChanged(Scene& s) {
  installFirst(s);
  const std::string plist = s.apps + "/Halvik.app/Contents/Info.plist";
  std::string text = readFile(plist);
  writeFile(plist, text + "\n");
}

void holdLock(Scene& s) {
  makeDirs(s.library + "/Caches");
  s.held = ::open(s.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(s.held, 0);
  ASSERT_EQ(::flock(s.held, LOCK_EX | LOCK_NB), 0);
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Scene&)> lay;
  // The real run's expected action and status: the table says what is so, the check
  // must agree with it.
  std::string action;
  int status;
};

std::vector<Case> cases() {
  return {
      {"a first install", {"install"}, [](Scene&) {}, "installed", 0},
      {"an update", {"install"}, installFirst, "replaced", 0},
      {"--if-needed over the same copy", {"install", "--if-needed"}, installFirst,
       "already-current", 0},
      {"--if-needed over a copy that differs", {"install", "--if-needed"}, installChanged,
       "replaced", 0},
      {"the lock's path a link",
       {"install"},
       [](Scene& s) {
         makeDirs(s.library + "/Caches");
         writeFile(s.top.path() + "/elsewhere", "");
         fs::create_symlink(s.top.path() + "/elsewhere", s.lock);
       },
       "failed", 1},
      {"the lock's path a pipe",
       {"install"},
       [](Scene& s) {
         makeDirs(s.library + "/Caches");
         ASSERT_EQ(::mkfifo(s.lock.c_str(), 0600), 0);
       },
       "failed", 1},
      {"the lock's path a folder",
       {"install"},
       [](Scene& s) { makeDirs(s.lock); },
       "failed", 1},
      {"the lock's path a link, uninstall",
       {"uninstall"},
       [](Scene& s) {
         installFirst(s);
         fs::create_symlink(s.top.path() + "/nowhere", s.lock + ".x");
         fs::remove(s.lock);
         fs::rename(s.lock + ".x", s.lock);
       },
       "failed", 1},
      {"another setup holds the lock", {"install"}, holdLock, "busy", 4},
      {"another setup holds the lock, uninstall",
       {"uninstall"},
       [](Scene& s) {
         installFirst(s);
         holdLock(s);
       },
       "busy", 4},
      {"--dir through a link leading out of the scratch folder",
       {"install", "--dir", "@apps/out"},
       [](Scene& s) {
         makeDirs(s.top.path() + "/outside");
         fs::create_symlink(s.top.path() + "/outside", s.apps + "/out");
       },
       "refused", 1},
      {"no room in the folder",
       {"install", "--dir", "@apps/small"},
       [](Scene& s) {
         makeDirs(s.apps + "/small");
         if (::mount("tmpfs", (s.apps + "/small").c_str(), "tmpfs", 0, "size=8k") != 0) {
           GTEST_SKIP() << "no tmpfs can be mounted here (needs root): the room case is "
                           "not run";
         }
         s.mounted = s.apps + "/small";
       },
       "refused", 1},
      {"an uninstall", {"uninstall"}, installFirst, "removed", 0},
      {"an uninstall --if-present with a copy there", {"uninstall", "--if-present"},
       installFirst, "removed", 0},
      {"an uninstall --if-present with nothing there", {"uninstall", "--if-present"},
       [](Scene&) {}, "absent", 0},
  };
}

class DryRunAgainstRealRun : public ::testing::TestWithParam<size_t> {};

TEST_P(DryRunAgainstRealRun, TheCheckSaysWhatTheRunDoesAndTouchesNothing) {
  const Case c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  auto argsFor = [&](Scene& s, bool check) {
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(a.rfind("@apps", 0) == 0 ? s.apps + a.substr(5) : a);
    if (check) args.push_back("--check");
    return args;
  };

  Scene checked;
  c.lay(checked);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const auto before = snapshot(checked.top.path());
  const auto homeBefore = snapshot(checked.home.path());
  Answer check = run(checked, argsFor(checked, true));
  EXPECT_EQ(snapshot(checked.top.path()), before) << "the check changed the scratch folder";
  EXPECT_EQ(snapshot(checked.home.path()), homeBefore) << "the check changed the home";

  Scene real;
  c.lay(real);
  if (::testing::Test::HasFatalFailure()) return;
  Answer done = run(real, argsFor(real, false));

  EXPECT_EQ(done.action, c.action) << done.said;
  EXPECT_EQ(done.status, c.status) << done.said;
  EXPECT_EQ(check.action, ahead(done.action)) << "check:\n" << check.said << "run:\n" << done.said;
  EXPECT_EQ(check.status, done.status) << "check:\n" << check.said << "run:\n" << done.said;
  // Where the run doesn't act, the check says its very sentence.
  if (ahead(done.action) == done.action) EXPECT_EQ(check.message, done.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, DryRunAgainstRealRun, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = cases()[info.param].name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A status and a check on a fresh account make no folder, and near the log's size limit
// they rotate nothing: they write no line at all.
TEST(DryRunWritesNothing, NoLogLineNoFolderNoRotation) {
  {
    Scene fresh;
    const auto before = snapshot(fresh.top.path());
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status"}, {"install", "--check"}, {"uninstall", "--check"}}) {
      Answer a = run(fresh, args);
      EXPECT_TRUE(a.status == 0 || a.status == 1) << a.said;
      EXPECT_EQ(snapshot(fresh.top.path()), before) << args[0] << " changed the disk";
    }
    EXPECT_FALSE(fs::exists(fresh.library + "/Logs"));
  }
  Scene full;
  const std::string log = full.library + "/Logs/HalvikSetup.log";
  writeFile(log, std::string(510 * 1024, 'x') + "\n");
  writeFile(log + ".1", "the previous log\n");
  const auto before = snapshot(full.top.path());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status"}, {"install", "--check"}}) {
    Answer a = run(full, args);
    EXPECT_EQ(a.status, 0) << a.said;
    EXPECT_EQ(snapshot(full.top.path()), before) << args[0] << " changed the disk";
  }
  EXPECT_EQ(readFile(log + ".1"), "the previous log\n");
}

// Test mode writes the desktop's files (launcher entry, icons, caches, favourites) under
// HOME: with the account's own home, or a settings store outside HOME, it refuses to
// start, with a sentence. Asked as a dry run, so that a fault here could change nothing.
TEST(TestModeHome, ARunOnTheAccountsOwnDesktopIsRefused) {
  const char* prefix =
      "Test mode writes the desktop\u2019s files only under a home folder of its own: ";
  struct Case {
    const char* name;
    std::function<std::string(Scene&)> home;
    std::optional<std::string> config;  // XDG_CONFIG_HOME; absent: inside HOME
    std::string says;                   // after the prefix; "" for a run that goes on
  } cases[] = {
      {"the account's own home", [](Scene&) { return hv::accountHome(); }, std::nullopt,
       "HOME is this account\u2019s own home folder (" + hv::accountHome() + ")."},
      {"a folder above it", [](Scene&) { return std::string("/"); }, std::nullopt,
       "HOME is this account\u2019s own home folder (/)."},
      {"the store outside HOME", [](Scene& s) { return s.home.path(); }, "/tmp",
       "the settings store (/tmp) lies outside HOME ("},
      {"a home of its own", [](Scene& s) { return s.home.path(); }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    RunOptions o;
    o.program = builtCommand();
    o.apps = s.apps;
    o.home = c.home(s);
    o.env["XDG_CONFIG_HOME"] = c.config.value_or(*o.home + "/.config");
    o.args = {"install", "--check"};
    SetupRun cli(std::move(o));
    std::optional<int> status = cli.wait(kRun);
    if (c.says.empty()) {
      EXPECT_EQ(status, 0) << cli.err();
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cli.err().rfind(prefix + c.says, 0), 0u) << cli.err();
    EXPECT_TRUE(cli.lines().empty());
  }
}

// A bounded wait for an open app that answers the quit request with a question runs out:
// the run says so with its own action and exit status, never as a plain failure.
TEST(BoundedWait, AWaitThatRunsOutIsTimedOutWithFive) {
  if (!gtkReady()) GTEST_SKIP() << "no display for the app's window";
  Scene s;
  const std::string dest = s.apps + "/Halvik.app";
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  std::unique_ptr<Child> app = startApp(dest, true);
  ASSERT_TRUE(app);
  Answer a = run(s, {"install", "--wait", "1"});
  EXPECT_EQ(a.action, "timed-out") << a.said;
  EXPECT_EQ(a.status, 5) << a.said;
}

}  // namespace
