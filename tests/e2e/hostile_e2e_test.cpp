// The real program against what another account on the machine can plant: pipes and
// crafted property lists where the program reads files, folders renamed under the names of
// its working copies, and trees deeper than the descriptors a process may hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/hostile_plists.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kStart = 90;  // seconds a start may take on a busy machine
constexpr double kRun = 150;   // seconds a whole install or uninstall may take

const std::string kSend =
    "const hv = window.webkit.messageHandlers.hv;\n"
    "const send = (op, ...args) => hv.postMessage({id: 0, op: op, args: args});\n";

// A process id that names no process now, below `below`: leftovers named with it are stale.
int32_t deadPid(int32_t below = 32000) {
  for (int32_t pid = below - 1; pid > 2; --pid)
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  return 0;
}

// What a shell command prints, without the last line feed.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string lines(const SetupRun& run) {
  std::string out;
  for (const std::string& l : run.walk()) out += "\n  " + l;
  return out + "\nerrors:\n" + run.err();
}

bool said(const SetupRun& run, const std::string& line) {
  return std::find(run.walk().begin(), run.walk().end(), line) != run.walk().end();
}

void makeFifo(const std::string& path) {
  makeDirs(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
    dead = deadPid();
    ASSERT_GT(dead, 0);
  }

  RunOptions options() {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    return o;
  }

  // Starts the program, waits for its page to load, and asks it to quit: the exit status.
  std::optional<int> startAndQuit() {
    RunOptions o = options();
    o.walk = kSend + "send('log', 'ready'); send('quit');";
    SetupRun run(o);
    EXPECT_TRUE(run.started());
    std::optional<int> status = run.wait(kStart);
    EXPECT_TRUE(said(run, "ready")) << lines(run);
    return status;
  }

  std::string leftover(const std::string& kind, int32_t pid = 0) {
    return apps + "/.halvik-" + kind + "-" + std::to_string(pid ? pid : dead) + ".app";
  }

  TempDir scratch, home;
  std::string apps;
  int32_t dead = 0;
};

// ---- files the start-up reads ----------------------------------------------------------

struct PlantCase {
  const char* name;
  // Puts the hostile thing in place: given the scratch Applications folder and a stale id.
  std::function<void(const std::string& apps, const std::string& leftover)> plant;
};

class StartUpPlant : public HostileE2E, public ::testing::WithParamInterface<PlantCase> {};

// Each of these once kept the program from ever showing its window: a pipe held the
// start-up sweep in open(), a crafted Info.plist crashed it or ate all memory.
TEST_P(StartUpPlant, TheWindowStillComesAndQuitEndsTheProgram) {
  GetParam().plant(apps, leftover("old"));
  EXPECT_EQ(startAndQuit(), 0);
}

const PlantCase kStartUpPlants[] = {
    {"PipeAsALeftoversInfoPlist",
     [](const std::string&, const std::string& left) { makeFifo(left + "/Contents/Info.plist"); }},
    {"PipeAsTheHoldMark",
     [](const std::string& apps, const std::string&) {
       makeFifo(apps + "/.library/Caches/ai.halvik.desktop.setup-hold");
     }},
    {"DeeplyNestedInfoPlist",
     [](const std::string&, const std::string& left) {
       writeFile(left + "/Contents/Info.plist", deepXmlPlist(200000));
     }},
    {"SharedReferencesInfoPlist",
     [](const std::string&, const std::string& left) {
       writeFile(left + "/Contents/Info.plist", sharedBinaryPlist(40));
     }},
};

INSTANTIATE_TEST_SUITE_P(Plants, StartUpPlant, ::testing::ValuesIn(kStartUpPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- files an install reads ------------------------------------------------------------

struct InstallPlant {
  const char* name;
  std::function<void(const std::string& dock)> dock;  // at the Dock's preferences file
  std::function<void(const std::string& job)> job;    // at the update helper's job file
};

class InstallPlantTest : public HostileE2E, public ::testing::WithParamInterface<InstallPlant> {};

// The Dock's preferences and the helper's job file are read after the new copy is in
// place; what stands there must neither hang nor crash the install.
TEST_P(InstallPlantTest, TheInstallStillEndsInstalled) {
  GetParam().dock(home.path() + "/Library/Preferences/ai.halvik.setup.docktest.plist");
  GetParam().job(home.path() + "/Library/LaunchJobs/hvsetuptest.ShipIt.plist");
  RunOptions o = options();
  o.walk = readFile(sourceDir() + "/tests/e2e/walks/tour.js");
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(kRun), 0) << lines(run);
  EXPECT_TRUE(said(run, "installed " + apps + "/Halvik.app")) << lines(run);
  EXPECT_TRUE(fs::is_regular_file(apps + "/Halvik.app/Contents/Info.plist"));
}

auto writeAs(std::string (*make)()) {
  return [make](const std::string& path) { writeFile(path, make()); };
}

const InstallPlant kInstallPlants[] = {
    {"PipeDockZeroKeyJob", [](const std::string& p) { makeFifo(p); }, writeAs(zeroKeyBinaryPlist)},
    {"NestedDockPipeJob", [](const std::string& p) { writeFile(p, deepXmlPlist(200000)); },
     [](const std::string& p) { makeFifo(p); }},
    {"SharedDockNestedJob", [](const std::string& p) { writeFile(p, sharedBinaryPlist(40)); },
     [](const std::string& p) { writeFile(p, deepBinaryPlist(200000)); }},
};

INSTANTIATE_TEST_SUITE_P(Plants, InstallPlantTest, ::testing::ValuesIn(kInstallPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- output nobody reads -----------------------------------------------------------------

// `HalvikSetup | head -c1` in test mode: the reader leaves after the first byte of the walk
// lines. The window goes on to the end of its install all the same, exits 0, and its log
// says why the rest of its walk lines are missing.
TEST_F(HostileE2E, TheWindowFinishesItsInstallWhenTheReaderOfItsOutputLeaves) {
  RunOptions o = options();
  o.walk = readFile(sourceDir() + "/tests/e2e/walks/tour.js");
  o.program = "/bin/bash";
  o.args = {"-c", "\"$0\" | head -c1 >/dev/null; echo \"status=${PIPESTATUS[0]}\"",
            builtProgram()};
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(kRun), 0) << run.err();
  std::vector<std::string> out = run.lines();
  ASSERT_FALSE(out.empty()) << run.err();
  EXPECT_EQ(out.back(), "status=0") << run.err();
  EXPECT_TRUE(fs::is_regular_file(apps + "/Halvik.app/Contents/Info.plist"));
  const std::string log = readFile(apps + "/.library/Logs/HalvikSetup.log");
  EXPECT_NE(log.find("standard output is closed: nobody is listening, the run goes on"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("installed " + apps + "/Halvik.app"), std::string::npos) << log;
}

// ---- working names in a shared folder ---------------------------------------------------

constexpr const char* kOther = "halvik-other";

// The id of a second account for these tests, made once with useradd; nothing when
// accounts cannot be made here.
std::optional<uid_t> otherAccount() {
  if (!isRoot()) return std::nullopt;
  std::string make = std::string("id -u ") + kOther + " >/dev/null 2>&1 || useradd --system "
                     "--no-create-home --shell /usr/sbin/nologin " + kOther + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return std::nullopt;
  std::string out = commandOutput(std::string("id -u ") + kOther);
  if (out.empty()) return std::nullopt;
  return static_cast<uid_t>(std::stoul(out));
}

// In a shared folder where any account may add and rename entries (mode 0777 without the
// sticky bit, as the system Applications folder is where the program comes from), the
// account `nobody` renames folders under the names of the program's working copies: one
// of this account's own, and one of a second account that even carries a forged mark.
// The start-up sweep deletes only its real leftover and leaves the rest alone, saying so.
TEST_F(HostileE2E, TheSweepDeletesOnlyItsOwnMarkedWorkingCopies) {
  std::optional<uid_t> other = otherAccount();
  if (!other) GTEST_SKIP() << "needs root and useradd to make a second account";
  ASSERT_EQ(::chmod(apps.c_str(), 0777), 0);

  // This account's own folder, with work in it.
  const std::string mine = apps + "/Projects";
  writeFile(mine + "/thesis.txt", "mine");
  // The second account's folder, carrying what looks like the program's mark.
  const std::string theirs = apps + "/Their Stuff";
  writeFile(theirs + "/notes.txt", "theirs");
  const std::string forged = "ai.halvik.setup " + std::to_string(dead);
  ASSERT_EQ(::setxattr(theirs.c_str(), "user.ai.halvik.setup.work", forged.data(), forged.size(), 0),
            0);
  ASSERT_TRUE(giveTree(theirs, *other, *other));
  // A file and a link under working names are no working copies either.
  const int32_t second = deadPid(dead), third = deadPid(second);
  ASSERT_GT(third, 0);
  writeFile(leftover("remove"), "a file");
  const std::string link = leftover("old", second);
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  // A genuine leftover of a setup run that died: made by this account, marked.
  const std::string genuine = leftover("setup", third);
  writeFile(genuine + "/Contents/MacOS/Halvik", "partial copy");
  const std::string mark = "ai.halvik.setup " + std::to_string(third);
  ASSERT_EQ(::setxattr(genuine.c_str(), "user.ai.halvik.setup.work", mark.data(), mark.size(), 0), 0);

  // `nobody` does the renames: the folder is shared and not sticky, so it may.
  const std::string mineThere = leftover("setup"), theirsThere = leftover("old");
  std::optional<int> renamed = asNobody([&] {
    return ::rename(mine.c_str(), mineThere.c_str()) == 0 &&
           ::rename(theirs.c_str(), theirsThere.c_str()) == 0;
  });
  ASSERT_EQ(renamed, 0) << "nobody could not rename in the shared folder";

  RunOptions o = options();
  o.walk = kSend + "send('log', 'ready');";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForWalk("ready", kStart)) << lines(run);
  // The deletions run in the background: the genuine leftover goes.
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(genuine); }, 30)) << lines(run);
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(30), 0) << lines(run);

  EXPECT_EQ(readFile(mineThere + "/thesis.txt"), "mine");
  EXPECT_EQ(readFile(theirsThere + "/notes.txt"), "theirs");
  EXPECT_EQ(readFile(leftover("remove")), "a file");
  EXPECT_TRUE(fs::is_symlink(link));
  const std::string head = "left alone, no working copy of this program (";
  EXPECT_TRUE(said(run, head + "without this program\u2019s mark): " + mineThere)) << lines(run);
  EXPECT_TRUE(said(run, head + "another account\u2019s): " + theirsThere)) << lines(run);
  EXPECT_TRUE(said(run, head + "not a folder): " + leftover("remove"))) << lines(run);
}

// ---- a tree deeper than the descriptor limit ---------------------------------------------

// Lowers this process's descriptor limit for as long as it lives, so that a program
// started meanwhile inherits it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = {files, saved_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_;
  bool ok_ = false;
};

// An installed copy holding a chain of folders deeper than the program may hold
// descriptors: the uninstall removes all of it, and nothing is moved back or left aside.
TEST_F(HostileE2E, UninstallRemovesATreeDeeperThanTheDescriptorLimit) {
  const std::string dest = apps + "/Halvik.app";
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  std::string chain = dest + "/Contents/Resources";
  makeDirs(chain);
  ASSERT_EQ(std::system(("cd '" + chain + "' && for i in $(seq 1 1500); do mkdir d && cd d || exit 1; "
                         "done && echo deep > bottom.txt")
                            .c_str()),
            0);
  DescriptorLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  RunOptions o = options();
  o.args = {"--mode", "uninstall", "--dir", dest};
  o.walk = kSend + R"JS(
  const body = document.body;
  const until = (attr, values) => new Promise((resolve) => {
    const look = () => values.includes(body.dataset[attr]) ? resolve(body.dataset[attr])
                                                           : setTimeout(look, 50);
    look();
  });
  until('info', ['loaded']).then(() => {
    document.getElementById('remove-button').click();
    return until('screen', ['done', 'failed']);
  }).then((screen) => {
    send('log', 'screen ' + screen + ' ' + document.getElementById('failed-message').textContent);
    send('quit');
  });)JS";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(kRun), 0) << lines(run);
  EXPECT_TRUE(said(run, "screen done ")) << lines(run);
  EXPECT_FALSE(fs::exists(dest));
  for (const auto& e : fs::directory_iterator(apps))
    EXPECT_EQ(e.path().filename().string().rfind(".halvik-", 0), std::string::npos) << e.path();
}

// ---- an icon that would hang the install ----------------------------------------------------

struct IconPlant {
  const char* name;
  // Puts the hostile icon in place of the payload's AppIcon.icns; `outside` is a folder
  // beside the setup bundle, where another account may write.
  std::function<void(const std::string& icon, const std::string& outside)> plant;
  const char* why;  // what the walk line says after the icon's path
};

class IconPlantTest : public HostileE2E, public ::testing::WithParamInterface<IconPlant> {};

// The icon is drawn after the new copy is in place, where a stop is refused and the run
// has to end by itself. An icon that leads to a pipe (as a link to the kernel's log
// would for root) once held the install there for good, with the lock taken.
TEST_P(IconPlantTest, TheInstallEndsInstalledWithoutTheIcon) {
  const std::string setupCopy = scratch / "Setup/HalvikSetup.app";
  makeDirs(scratch / "Setup");
  fs::copy(buildDir() + "/HalvikSetup.app", setupCopy,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string resources = "/Contents/Resources/AppIcon.icns";
  const std::string icon = setupCopy + "/Contents/SharedSupport/Halvik.app" + resources;
  // The payload is no longer what was sealed: without its seal it installs as it is.
  fs::remove_all(setupCopy + "/Contents/SharedSupport/Halvik.app/Contents/_CodeSignature");
  fs::remove(icon);
  GetParam().plant(icon, scratch / "outside");

  RunOptions o = options();
  o.program = setupCopy + "/Contents/MacOS/halvik-setup";
  o.args = {"install", "--no-dock"};
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  std::optional<int> status = run.wait(kRun);
  ASSERT_TRUE(status) << "the install still runs after " << kRun << " s" << lines(run);
  EXPECT_EQ(status, 0) << lines(run);
  EXPECT_TRUE(fs::is_regular_file(apps + "/Halvik.app/Contents/MacOS/Halvik"));
  EXPECT_TRUE(said(run, "icon skipped: " + apps + "/Halvik.app" + resources + " " + GetParam().why))
      << lines(run);
  // The launcher entry is still written, without an icon.
  const std::string entry = home.path() + "/.local/share/applications/ai.halvik.desktop.desktop";
  EXPECT_TRUE(said(run, "launcher entry written: " + entry)) << lines(run);
  EXPECT_EQ(readFile(entry).find("Icon="), std::string::npos);
}

const IconPlant kIconPlants[] = {
    {"ALinkToAPipeElsewhere",
     [](const std::string& icon, const std::string& outside) {
       makeFifo(outside + "/icon.icns");
       fs::create_symlink(outside + "/icon.icns", icon);
     },
     "leads outside the app"},
    // The same link with a real image at its end: still not the app's own.
    {"ALinkToAnImageElsewhere",
     [](const std::string& icon, const std::string& outside) {
       makeDirs(outside);
       fs::copy_file(sampleApp() + "/Contents/Resources/AppIcon.icns", outside + "/icon.icns");
       fs::create_symlink(outside + "/icon.icns", icon);
     },
     "leads outside the app"},
    {"ALinkClimbingOutOfTheBundle",
     [](const std::string& icon, const std::string&) {
       fs::create_symlink("../../../../../../../../../../../../../../../dev/zero", icon);
     },
     "leads outside the app"},
};

INSTANTIATE_TEST_SUITE_P(Plants, IconPlantTest, ::testing::ValuesIn(kIconPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// Another account swaps the image an icon link names for a pipe, over and over, while
// root installs: whichever it finds, the install ends, and the link is never followed.
TEST_F(HostileE2E, AnImageSwappedForAPipeByAnotherAccountNeverHoldsTheInstall) {
  if (!isRoot()) GTEST_SKIP() << "needs root to run the swapping side as another account";
  const std::string setupCopy = scratch / "Setup/HalvikSetup.app";
  makeDirs(scratch / "Setup");
  fs::copy(buildDir() + "/HalvikSetup.app", setupCopy,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string icon = setupCopy + "/Contents/SharedSupport/Halvik.app/Contents/Resources/AppIcon.icns";
  // The payload is no longer what was sealed: without its seal it installs as it is.
  fs::remove_all(setupCopy + "/Contents/SharedSupport/Halvik.app/Contents/_CodeSignature");
  const std::string shared = scratch / "shared";
  makeDirs(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  fs::copy_file(icon, shared + "/image.icns");
  ::chmod((shared + "/image.icns").c_str(), 0666);
  fs::remove(icon);
  fs::create_symlink(shared + "/icon.icns", icon);

  // `nobody` keeps putting an image and a pipe in turn under the name the link names,
  // until this test ends it.
  const std::string image = readFile(shared + "/image.icns");
  pid_t swapper = ::fork();
  if (swapper == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    const std::string pipe = shared + "/pipe", copy = shared + "/copy", name = shared + "/icon.icns";
    for (;;) {
      ::unlink(pipe.c_str());
      if (::mkfifo(pipe.c_str(), 0666) == 0) ::rename(pipe.c_str(), name.c_str());
      int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, image.data(), image.size());
        ::close(fd);
        ::rename(copy.c_str(), name.c_str());
      }
    }
  }
  ASSERT_GT(swapper, 0);
  RunOptions o = options();
  o.program = setupCopy + "/Contents/MacOS/halvik-setup";
  o.args = {"install", "--no-dock"};
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  std::optional<int> status = run.wait(kRun);
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  ASSERT_TRUE(status) << "the install still runs after " << kRun << " s" << lines(run);
  EXPECT_EQ(status, 0) << lines(run);
  EXPECT_TRUE(said(run, "icon skipped: " + apps + "/Halvik.app/Contents/Resources/AppIcon.icns "
                        "leads outside the app"))
      << lines(run);
}

}  // namespace
