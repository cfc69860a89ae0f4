// The install location rules on real folders: which folders count, which name the app
// takes, whether a copy can be replaced from this account, and what test mode may touch.
#include "main/location/location.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <ios>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "main/constants.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using hv::Block;
using hv::testing::TempDir;

namespace {

// Paired with hv::testing::kNobody both when a fixture is handed over and when inRoot drops root,
// so that the files and the process checking them agree on the group.
constexpr gid_t kNogroup = 65534;

// Normal mode, with HOME pointing at `home` so "~" and the per-user root are known.
void normalMode(const std::string& home) {
  // The two test variables are named with no value rather than left out, because other tests in
  // this same process set them.
  hv::testing::startAs(
      {"HalvikSetup"},
      {{"HOME", home}, {"HV_SETUP_TEST_APPS", std::nullopt}, {"HV_SETUP_TEST_DIR", std::nullopt}});
}

// Test mode with the scratch folder `apps` (and optionally a default folder).
void testMode(const std::string& apps, const std::optional<std::string>& dir = std::nullopt) {
  // HV_SETUP_TEST_DIR is passed on even when `dir` is absent. Absent and "" are separate inputs
  // here, and the DefaultDir tests try both.
  hv::testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", apps}, {"HV_SETUP_TEST_DIR", dir}});
}

// The quotes tell an empty string, shown as "", from a missing value, shown as absent.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }

std::string show(const std::optional<Block>& b) {
  if (!b) return "absent";
  return *b == Block::locked ? "locked" : "theirs";
}

// Lock flags need root (CAP_LINUX_IMMUTABLE) and a file system that keeps them; the
// answer is learned once by locking a probe file. Empty when usable, else the reason.
const std::string& lockFlagsMissing() {
  // The lambda runs on the first call only, since a function's static is initialized once. Later
  // calls return the stored text and touch no file.
  static const std::string reason = []() -> std::string {
    if (!hv::testing::isRoot()) return "lock flags can only be set as root";
    TempDir probe;
    std::string file = probe / "probe";
    hv::testing::writeFile(file, "x");
    if (!hv::testing::setFlags("+i", file))
      return "chattr +i is not supported on the temporary folder's file system";
    // An immutable file can't be deleted even by root, so the flag has to come off before the
    // probe folder goes out of scope.
    hv::testing::setFlags("-i", file);
    return "";
  }();
  return reason;
}

// ASSERT_TRUE returns from this helper alone, not from the fixture that called it, so the fixture
// runs on after a failure. checkBlocked asks for a fatal failure after each setup for that reason.
void chattr(const std::string& flags, const std::string& path) {
  ASSERT_TRUE(hv::testing::setFlags(flags, path)) << "chattr " << flags << " " << path;
}

// Gives a whole tree (links themselves, not their targets) to `uid`.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_TRUE(hv::testing::giveTree(path, uid, gid)) << path;
}

// An explicit chmod gives exactly the mode asked for. A mode passed while creating a file or
// folder would be cut down by the umask, and the permission cases depend on exact bits.
void chmodPath(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Lets everyone into every folder of a tree.
void openUp(const std::string& path) {
  // The iterator visits what lies below `path` but not `path` itself, so the top folder is opened
  // separately. Plain files keep their modes, because moving or deleting an entry depends on the
  // folder holding it.
  chmodPath(path, 0777);
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_directory()) chmodPath(e.path(), 0777);
}

// A small app bundle with a few folders and files, hidden ones included.
void makeApp(const std::string& path, const std::string& id = hv::appId) {
  // The identifier is what makes a bundle ours or another vendor's in the target tests. The paths
  // created below are used by name in the blocked table (Main.strings, .hidden and Versions/A), so
  // renaming one here means changing those cases too.
  hv::testing::makeBundle(path, id);
  hv::testing::writeFile(path + "/Contents/MacOS/Halvik", "#!/bin/sh\n");
  hv::testing::writeFile(path + "/Contents/Resources/en.lproj/Main.strings", "x");
  hv::testing::writeFile(path + "/Contents/Resources/.hidden", "h");
  hv::testing::makeDirs(path + "/Contents/Frameworks/Kit.framework/Versions/A");
}

// Runs `check` as the unprivileged user; fails the test with `what` when it answers false.
void expectAsNobody(const std::string& what, const std::function<bool()>& check) {
  // An empty status means the check was not run as the other user, which says nothing about its
  // answer, so it gets its own message. Zero stands for true, the same convention as in inRoot.
  auto status = hv::testing::asNobody(check);
  ASSERT_TRUE(status.has_value()) << "could not switch to the unprivileged user";
  EXPECT_EQ(*status, 0) << what;
}

// ---------------------------------------------------------------------------------------
// appRoots, normalize

TEST(AppRoots, NormalModeIsSharedThenPerUser) {
  TempDir home;
  normalMode(home.path());
  // Comparing whole vectors pins the order as well as the contents: the shared folder comes first,
  // the per-user one second.
  EXPECT_EQ(hv::appRoots(), (std::vector<std::string>{"/Applications", home / "Applications"}));
  // A home written with a trailing separator still makes one clean root.
  normalMode(home.path() + "/");
  EXPECT_EQ(hv::appRoots(), (std::vector<std::string>{"/Applications", home / "Applications"}));
}

TEST(AppRoots, TestModeIsTheScratchFolderAlone) {
  TempDir t;
  // The extra "/./" and the trailing separator show that the variable's text is cleaned before it
  // becomes a root. The expected list has a single entry, so neither usual folder remains in test
  // mode.
  testMode(t.path() + "/./apps/");
  EXPECT_EQ(hv::appRoots(), (std::vector<std::string>{t / "apps"}));
}

TEST(Normalize, NormalModeTable) {
  TempDir home;
  normalMode(home.path());
  const std::string h = home.path();
  // An absent `want` means the text is refused. Spaces and tabs around the path are dropped but a
  // newline is not. Dots are resolved before the root is checked:
  // "/Applications/../Applications/Games" becomes "/Applications/Games", while "/Applications/.."
  // ends at "/" and is refused. A part ending in ".app" is refused at any depth, yet "Foo.APP" and
  // "Foo.app.d" pass, so the ending is matched by exact case and at the end of the part.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"/Applications", "/Applications"},
      {" \t /Applications/ \t ", "/Applications"},
      {"~/Applications/Tools", h + "/Applications/Tools"},
      {"~/Applications", h + "/Applications"},
      {h + "//Applications/./Games/", h + "/Applications/Games"},
      {"/Applications/../Applications/Games", "/Applications/Games"},
      {"/Applications/Tools/Sub", "/Applications/Tools/Sub"},
      {"/Applications/Foo.APP", "/Applications/Foo.APP"},
      {"/Applications/Foo.app.d", "/Applications/Foo.app.d"},
      {"/ApplicationsX", std::nullopt},
      {"/ApplicationsX/Games", std::nullopt},
      {"Applications", std::nullopt},
      {"./Applications", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"/", std::nullopt},
      {"/applications", std::nullopt},
      {"/Applications/Halvik.app", std::nullopt},
      {"/Applications/Foo.app/Contents", std::nullopt},
      {"/Applications/Tools/.app", std::nullopt},
      {h + "/Applications/Halvik Desktop.app", std::nullopt},
      {"/Applications\n", std::nullopt},
      {"\n/Applications", std::nullopt},
      {"/Applications/..", std::nullopt},
      {h, std::nullopt},
      {h + "/ApplicationsX", std::nullopt},
      {"~", std::nullopt},
      // A zero byte would cut the path short at every system call.
      {std::string("/Applications/Tools\0x", 20), std::nullopt},
      {std::string("\0/Applications", 14), std::nullopt},
  };
  // The last two texts are built with an explicit length, since a string made from the bare
  // literal would stop at the zero byte and the case would test an ordinary path.
  for (const auto& c : cases) {
    EXPECT_EQ(hv::normalize(c.text), c.want)
        << "normalize(" << show(c.text) << ") gave " << show(hv::normalize(c.text));
  }
}

// Standardizing a standardized path changes nothing: a "~" that was not the first thing
// written is never taken for the home folder by a later pass.
TEST(Standardize, TwiceIsOnce) {
  TempDir home;
  normalMode(home.path());
  const std::string h = home.path();
  // A leading "./" is normally noise, but "./~//.x" becomes "./~/.x" and keeps it: without it the
  // text would start with "~" and a second pass would read that as home. "a/../~" is left whole
  // for the same reason. In "/a/./~/b/" the "~" follows a separator, so the dot can go and
  // "/a/~/b" results.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"./~//.x", "./~/.x"},
      {"~/.x", h + "/.x"},
      {"a/../~", "a/../~"},
      {"./~", "./~"},
      {"~user/x", "~user/x"},
      {"/a/./~/b/", "/a/~/b"},
      {"./.", "."},
      {"", ""},
      {"//", "/"},
  };
  for (const auto& c : cases) {
    std::string once = hv::standardize(c.text);
    EXPECT_EQ(once, c.want) << "standardize(" << show(c.text) << ")";
    // The second pass starts from the actual first result, not from the expected text, so it
    // checks the property even for a case whose first expectation failed.
    EXPECT_EQ(hv::standardize(once), once) << "second pass over " << show(once);
  }
}

// The walk script drives the page with every bridge operation: only a test run takes it.
TEST(TestHooks, WalkScriptOnlyInTestMode) {
  TempDir t;
  const std::string script = t / "walk.js";
  // The script is named in both runs and only the scratch folder variable differs, so the change
  // in the answer can come from test mode alone.
  hv::testing::startAs({"HalvikSetup"},
                       {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HV_SETUP_WALK", script}});
  EXPECT_EQ(hv::Test::walk(), std::nullopt);
  hv::testing::startAs({"HalvikSetup"},
                       {{"HV_SETUP_TEST_APPS", t / "apps"}, {"HV_SETUP_WALK", script}});
  EXPECT_EQ(hv::Test::walk(), script);
  // normalMode and testMode don't mention HV_SETUP_WALK, so it is cleared here rather than left
  // for the tests that follow.
  hv::testing::startAs({"HalvikSetup"}, {{"HV_SETUP_WALK", std::nullopt}});
}

TEST(Normalize, TestModeAcceptsOnlyTheScratchFolder) {
  TempDir home, t;
  const std::string s = t / "apps";
  // HOME is set as well, so "~/Applications" stands for a real per-user path and is refused for
  // lying outside the scratch folder, not because "~" had no meaning.
  hv::testing::startAs(
      {"HalvikSetup"},
      {{"HOME", home.path()}, {"HV_SETUP_TEST_APPS", s}, {"HV_SETUP_TEST_DIR", std::nullopt}});
  // The entry `s + "2"` begins with the same characters as the scratch folder without lying in it,
  // so a plain prefix comparison would wrongly accept it. The parent, t.path(), is refused too.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {s, s},
      {" " + s + "/ ", s},
      {s + "/Tools", s + "/Tools"},
      {s + "/Tools/../Games", s + "/Games"},
      {"/Applications", std::nullopt},
      {"/Applications/Tools", std::nullopt},
      {"~/Applications", std::nullopt},
      {s + "2", std::nullopt},
      {t.path(), std::nullopt},
      {s + "/Halvik.app", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::normalize(c.text), c.want)
        << "normalize(" << show(c.text) << ") gave " << show(hv::normalize(c.text));
  }
}

TEST(Normalize, EmptyScratchFolderAcceptsNothing) {
  testMode("");
  // An empty variable still switches test mode on. The danger is in the root: "" followed by a
  // separator is a prefix of every absolute path, so a careless comparison would accept all three
  // texts below.
  ASSERT_TRUE(hv::Test::on());
  for (const std::string& text :
       {std::string("/"), std::string("/Applications"), std::string("/tmp/Apps")})
    EXPECT_EQ(hv::normalize(text), std::nullopt) << show(text);
}

// ---------------------------------------------------------------------------------------
// exists, ancestor, canWrite

TEST(Exists, FollowsLinks) {
  TempDir t;
  hv::testing::writeFile(t / "file", "x");
  fs::create_symlink(t / "file", t / "good");
  // The link itself is present in the folder but its target is not. The answer expected is about
  // the target, so this counts as not existing.
  fs::create_symlink(t / "missing", t / "dangling");
  EXPECT_TRUE(hv::exists(t / "file"));
  EXPECT_TRUE(hv::exists(t / "good"));
  EXPECT_TRUE(hv::exists(t.path()));
  EXPECT_FALSE(hv::exists(t / "dangling"));
  EXPECT_FALSE(hv::exists(t / "missing"));
  EXPECT_FALSE(hv::exists(""));
}

TEST(Ancestor, NearestExistingFolder) {
  TempDir t;
  hv::testing::makeDirs(t / "a/b");
  hv::testing::writeFile(t / "a/file", "x");
  fs::create_symlink(t / "a", t / "link");
  // A file is not a folder, so "a/file" and "a/file/under" both climb to "a". Dots are resolved
  // first: "a/b/../x/y" is "a/x/y", whose nearest folder is "a". A link to a folder counts and
  // stays in the answer as written, giving "link/b" rather than "a/b". The relative path gives no
  // answer instead of falling back to the current folder.
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {t / "a/b", t / "a/b"},
      {t / "a/b/c/d", t / "a/b"},
      {t / "a//b/./c/", t / "a/b"},
      {t / "a/b/../x/y", t / "a"},
      {t / "a/file", t / "a"},
      {t / "a/file/under", t / "a"},
      {t / "link/b/new", t / "link/b"},
      {"/", "/"},
      {"", std::nullopt},
      {"no-such-folder-for-l/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::ancestor(c.path), c.want) << "ancestor(" << c.path << ")";
  }
}

TEST(CanWrite, AsTheUnprivilegedUser) {
  TempDir t;
  hv::testing::makeDirs(t / "mine");
  hv::testing::makeDirs(t / "root");
  // The folder is handed over before the file below is written. The other way round, the file
  // would change owner along with the tree.
  chownTree(t / "mine", hv::testing::kNobody, kNogroup);
  hv::testing::writeFile(t / "mine/file", "x");  // root-owned file inside nobody's folder
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {t / "mine", true},
      {t / "mine/new/deeper", true},
      {t / "mine/file/x", true},  // the nearest folder is what counts
      {t / "root", false},
      {t / "root/new", false},
      {t.path(), false},
      {"", false},
      {"no-such-folder-for-l/x", false},
  };
  for (const auto& c : cases) {
    expectAsNobody("canWrite(" + c.path + ") should be " + (c.want ? "true" : "false"),
                   [&] { return hv::canWrite(c.path) == c.want; });
  }
  // Root may write wherever the folder exists.
  EXPECT_TRUE(hv::canWrite(t / "root/new"));
}

// ---------------------------------------------------------------------------------------
// defaultDir

TEST(DefaultDir, TestModeUsesTheTestFolderThenTheScratchFolder) {
  TempDir t;
  // Neither folder is created in this test, so the default is answered from the variables without
  // asking whether the folder exists. The test folder also lies outside the scratch folder and is
  // still used.
  testMode(t / "apps", t.path() + "/dir/./x/");
  EXPECT_EQ(hv::defaultDir(), t / "dir/x");
  testMode(t / "apps", "");  // empty counts as not given
  EXPECT_EQ(hv::defaultDir(), t / "apps");
  testMode(t / "apps");
  EXPECT_EQ(hv::defaultDir(), t / "apps");
}

TEST(DefaultDir, UnprivilegedUserIsOfferedTheirOwnFolder) {
  TempDir home;
  // The test folder hook means nothing outside test mode.
  hv::testing::startAs({"HalvikSetup"}, {{"HOME", home.path()},
                                         {"HV_SETUP_TEST_APPS", std::nullopt},
                                         {"HV_SETUP_TEST_DIR", "/elsewhere"}});
  // Whether /Applications is missing on this machine or belongs to root, nobody can't
  // write it; the per-user folder is offered even though it does not exist.
  ASSERT_FALSE(fs::exists(home / "Applications"));
  expectAsNobody("defaultDir() should be the per-user folder",
                 [&] { return hv::defaultDir() == home / "Applications"; });
}

// Runs `check` in a child process whose root is `root` (so "/Applications" is a folder
// the test controls), as root or as the unprivileged user.
std::optional<int> inRoot(const std::string& root, bool unprivileged,
                          const std::function<bool()>& check) {
  // A process can't simply undo chroot or a dropped user id, so both happen in a child and the
  // test process keeps its own root and account. The answer comes back as the exit status: 0 for
  // true, 1 for false, 3 when the setting up failed.
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // chroot needs root, so it comes before the ids are dropped. It leaves the working directory
    // where it was, possibly outside the new root, hence the chdir.
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(3);
    // The order matters: groups, then group id, then user id, because a process that has given up
    // root may no longer change its groups. Setting the real, effective and saved ids together
    // leaves no root id to return to. _exit is used throughout the child so that it runs no exit
    // handlers and flushes no output copied from the parent.
    if (unprivileged &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
         ::setresuid(hv::testing::kNobody, hv::testing::kNobody, hv::testing::kNobody) != 0))
      ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal has no exit status and gives an empty result. That never equals 0,
  // so the callers' EXPECT_EQ fails as it should.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST(DefaultDir, SharedFolderWhenThisAccountMayWriteIt) {
  if (!hv::testing::isRoot()) GTEST_SKIP() << "changing the root folder needs root";
  TempDir root;
  hv::testing::makeDirs(root / "Applications");
  // This home exists neither in the new root nor as a fixture. It only has to appear in the
  // offered path, which shows that the per-user folder is offered without being there.
  normalMode("/home/someone");
  // `want` is copied into the returned check, so the check doesn't lean on the temporary string
  // made from the caller's literal.
  auto offered = [](const std::string& want) {
    return [want] { return hv::defaultDir() == want; };
  };
  // Root may write the shared folder.
  EXPECT_EQ(inRoot(root.path(), false, offered("/Applications")), 0);
  // Nobody may not while it belongs to root...
  EXPECT_EQ(inRoot(root.path(), true, offered("/home/someone/Applications")), 0);
  // ...and may once it is theirs.
  chownTree(root / "Applications", hv::testing::kNobody, kNogroup);
  EXPECT_EQ(inRoot(root.path(), true, offered("/Applications")), 0);
}

// ---------------------------------------------------------------------------------------
// target

enum class At { nothing, ours, other, linkToOurs, linkToOther, dangling, file };

// Links point at `spare`, which the caller keeps outside the folder under test, so a linked bundle
// can't be found there under its own name. The dangling link points at a name nobody creates.
void place(At what, const std::string& path, const std::string& spare) {
  switch (what) {
    case At::nothing:
      break;
    case At::ours:
      makeApp(path);
      break;
    case At::other:
      makeApp(path, "com.example.halvik");
      break;
    case At::linkToOurs:
      makeApp(spare);
      fs::create_symlink(spare, path);
      break;
    case At::linkToOther:
      makeApp(spare, "com.example.halvik");
      fs::create_symlink(spare, path);
      break;
    case At::dangling:
      fs::create_symlink(spare + "-missing", path);
      break;
    case At::file:
      hv::testing::writeFile(path, "not a bundle");
      break;
  }
}

TEST(Target, Table) {
  // Our own copy is preferred, under the first name before the second, and only then a free name
  // in the same order. So an empty folder gives "Halvik.app", but a copy of ours under "Halvik
  // Desktop.app" wins even while "Halvik.app" is free. Files and other vendors' bundles occupy a
  // name, and with both occupied there is no answer.
  struct Case {
    const char* name;
    At first;                         // what lies at "Halvik.app"
    At second;                        // what lies at "Halvik Desktop.app"
    std::optional<std::string> want;  // the name taken, or absent
  } cases[] = {
      {"empty folder", At::nothing, At::nothing, "Halvik.app"},
      {"ours under the first name", At::ours, At::nothing, "Halvik.app"},
      {"ours under both names", At::ours, At::ours, "Halvik.app"},
      {"ours under the second name only", At::nothing, At::ours, "Halvik Desktop.app"},
      {"another vendor's under the first name", At::other, At::nothing, "Halvik Desktop.app"},
      {"other first, ours second", At::other, At::ours, "Halvik Desktop.app"},
      {"both taken by others", At::other, At::other, std::nullopt},
      {"a plain file, then another app", At::file, At::other, std::nullopt},
      {"a link to our bundle counts as ours", At::linkToOurs, At::nothing, "Halvik.app"},
      {"a link to another app counts as taken", At::linkToOther, At::nothing, "Halvik Desktop.app"},
      {"a dangling link counts as free", At::dangling, At::other, "Halvik.app"},
      {"a plain file takes the name", At::file, At::nothing, "Halvik Desktop.app"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string folder = t / "Applications";
    hv::testing::makeDirs(folder);
    place(c.first, folder + "/Halvik.app", t / "spare1.app");
    place(c.second, folder + "/Halvik Desktop.app", t / "spare2.app");
    std::optional<std::string> want;
    // The table holds bare names. The folder is put in front here, and an absent name stays absent
    // instead of turning into the folder's own path.
    if (c.want) want = folder + "/" + *c.want;
    EXPECT_EQ(hv::target(folder), want) << c.name << ": gave " << show(hv::target(folder));
  }
}

TEST(Target, IdentifierMustMatchExactly) {
  TempDir t;
  // One identifier is all capitals and the other is ours with an ending added. Both must count as
  // another app's, which leaves no name to take. If either were accepted as ours, a path would
  // come back.
  makeApp(t / "Halvik.app", "AI.HALVIK.DESKTOP");
  makeApp(t / "Halvik Desktop.app", hv::appId + ".helper");
  EXPECT_EQ(hv::target(t.path()), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// blocked

// One case of the table: lays out its fixtures below `t` and answers the path to check.
struct BlockCase {
  const char* name;
  bool locks;     // needs lock flags
  bool asNobody;  // checked as the unprivileged user
  // Block::locked is expected when the item itself carries a lock flag, and Block::theirs when the
  // obstacle is the holding folder, something inside the bundle or missing permission. Absent
  // means nothing stands in the way.
  std::optional<Block> want;
  // Runs under the test's own account even when `asNobody` is set. Only the check that follows
  // switches user, so a setup can create files owned by root.
  std::function<std::string(const TempDir&)> setup;
};

// The table is built once and shared by the three Blocked tests. Building it creates no files:
// each setup runs later, against the folder checkBlocked gives it.
const std::vector<BlockCase>& blockCases() {
  static const std::vector<BlockCase> cases = {
      {"nothing there", false, false, std::nullopt,
       [](const TempDir& t) { return t / "Halvik.app"; }},
      {"nothing there, parent missing too", false, true, std::nullopt,
       [](const TempDir& t) { return t / "missing/Halvik.app"; }},
      {"plain file", false, false, std::nullopt,
       [](const TempDir& t) {
         hv::testing::writeFile(t / "Halvik.app", "x");
         return t / "Halvik.app";
       }},
      {"symbolic link in a writable folder", false, false, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "real.app");
         fs::create_symlink(t / "real.app", t / "Halvik.app");
         return t / "Halvik.app";
       }},
      {"a link leading to a locked bundle is not the bundle", true, false, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "real.app");
         // The flag sits on the target while the link has none. Replacing the link changes an
         // entry in its own folder and leaves real.app alone.
         chattr("+i", t / "real.app");
         fs::create_symlink(t / "real.app", t / "Halvik.app");
         return t / "Halvik.app";
       }},
      {"ordinary bundle", false, false, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         return t / "Halvik.app";
       }},
      {"immutable bundle", true, false, Block::locked,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         // The flag goes on the top folder only, not on its contents, so the answer must come from
         // the bundle's own flags.
         chattr("+i", t / "Halvik.app");
         return t / "Halvik.app";
       }},
      {"append-only bundle", true, false, Block::locked,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         chattr("+a", t / "Halvik.app");
         return t / "Halvik.app";
       }},
      {"immutable plain file", true, false, Block::locked,
       [](const TempDir& t) {
         hv::testing::writeFile(t / "Halvik.app", "x");
         chattr("+i", t / "Halvik.app");
         return t / "Halvik.app";
       }},
      {"immutable bundle in a folder the user can't write", true, true, Block::locked,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chmodPath(t / "Apps", 0755);
         // Two obstacles at once: the flag on the bundle and a folder closed to the user. The
         // expected answer shows that the lock is reported ahead of the missing permission.
         chattr("+i", t / "Apps/Halvik.app");
         return t / "Apps/Halvik.app";
       }},
      {"one immutable file inside", true, false, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         // The same flag as on a locked bundle, but on a file further down, so the expected answer
         // changes from locked to theirs.
         chattr("+i", t / "Halvik.app/Contents/Resources/en.lproj/Main.strings");
         return t / "Halvik.app";
       }},
      {"one hidden append-only file inside", true, false, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         // The name starts with a dot, so a search that skips hidden entries would miss the flag.
         chattr("+a", t / "Halvik.app/Contents/Resources/.hidden");
         return t / "Halvik.app";
       }},
      {"an append-only folder deep inside", true, false, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         chattr("+a", t / "Halvik.app/Contents/Frameworks/Kit.framework/Versions/A");
         return t / "Halvik.app";
       }},
      {"immutable folder holding it", true, false, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         // The bundle has no flag, but renaming or removing it would change an immutable folder.
         chattr("+i", t / "Apps");
         return t / "Apps/Halvik.app";
       }},
      {"append-only folder holding it", true, false, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chattr("+a", t / "Apps");  // entries may be added, none removed
         return t / "Apps/Halvik.app";
       }},
      {"a link inside to a locked file elsewhere", true, false, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Halvik.app");
         hv::testing::writeFile(t / "outside", "x");
         // The locked file is reached only through the link inside the bundle. Moving or deleting
         // the bundle affects the link and not its target, so the search must not follow it.
         chattr("+i", t / "outside");
         fs::create_symlink(t / "outside", t / "Halvik.app/Contents/link");
         return t / "Halvik.app";
       }},
      {"the user's own bundle in their own folder", false, true, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         return t / "Apps/Halvik.app";
       }},
      {"the user's own bundle in root's folder", false, true, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps/Halvik.app", hv::testing::kNobody, kNogroup);
         // Owning the bundle is not enough: renaming or removing it needs write permission on the
         // folder holding it, and 0755 gives that to the owner alone.
         chmodPath(t / "Apps", 0755);
         return t / "Apps/Halvik.app";
       }},
      {"a plain file in root's folder", false, true, Block::theirs,
       [](const TempDir& t) {
         hv::testing::writeFile(t / "Apps/Halvik.app", "x");
         // Mode 0666 lets the user change the file's contents, but replacing it is a change to the
         // folder, and that belongs to root.
         chmodPath(t / "Apps/Halvik.app", 0666);
         return t / "Apps/Halvik.app";
       }},
      // The item can't even be looked at, so there is nothing to judge; the move that
      // follows fails and is reported as a lack of permission then.
      {"a folder the user may write but not search", false, true, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps/Halvik.app", hv::testing::kNobody, kNogroup);
         chmodPath(t / "Apps", 0772);  // others: write, no search
         return t / "Apps/Halvik.app";
       }},
      {"root's bundle in a sticky folder root owns", false, true, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         openUp(t / "Apps/Halvik.app");  // only the sticky rule stands in the way
         // In a sticky folder an entry may be renamed or removed only by the entry's owner, the
         // folder's owner or root. Here the user is none of these, although the mode lets everyone
         // write.
         chmodPath(t / "Apps", 01777);
         return t / "Apps/Halvik.app";
       }},
      {"the user's bundle in a sticky folder root owns", false, true, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps/Halvik.app", hv::testing::kNobody, kNogroup);
         chmodPath(t / "Apps", 01777);
         return t / "Apps/Halvik.app";
       }},
      {"root's bundle in a sticky folder the user owns", false, true, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         openUp(t / "Apps/Halvik.app");
         chmodPath(t / "Apps", 01777);
         // This hands over the bundle as well, so its top folder is given back to root right
         // afterwards. What is left to get the user past the sticky rule is owning the folder.
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         ::lchown((t / "Apps/Halvik.app").c_str(), 0, 0);
         return t / "Apps/Halvik.app";
       }},
      {"root's bundle in root's folder, all open to everyone, not sticky", false, true,
       std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         openUp(t / "Apps");
         return t / "Apps/Halvik.app";
       }},
      {"a bundle the user can't fully open", false, true, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         // The user owns the bundle and could change its mode, but it is judged as it stands:
         // without write permission nothing can be removed from it.
         chmodPath(t / "Apps/Halvik.app", 0555);
         return t / "Apps/Halvik.app";
       }},
      {"a subfolder the user can't fully open", false, true, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         // The owner may list and enter this folder but not write to it, so the file inside could
         // not be deleted.
         chmodPath(t / "Apps/Halvik.app/Contents/Resources/en.lproj", 0500);
         return t / "Apps/Halvik.app";
       }},
      {"a root-owned subfolder deep inside", false, true, Block::theirs,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         // The whole tree goes to the user first so that one folder can be taken back afterwards.
         // In the other order the handover would undo it.
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         ::lchown((t / "Apps/Halvik.app/Contents/Frameworks/Kit.framework/Versions/A").c_str(), 0,
                  0);
         return t / "Apps/Halvik.app";
       }},
      {"read-only files inside a writable bundle", false, true, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         // Written after the handover, so it stays with the account running the test. Deleting a
         // file needs write permission on its folder and none on the file itself, so even an
         // unreadable one is no obstacle.
         hv::testing::writeFile(t / "Apps/Halvik.app/Contents/Resources/root-file", "x");
         chmodPath(t / "Apps/Halvik.app/Contents/Resources/root-file", 0400);
         return t / "Apps/Halvik.app";
       }},
      {"a link inside to a folder the user can't open", false, true, std::nullopt,
       [](const TempDir& t) {
         makeApp(t / "Apps/Halvik.app");
         chownTree(t / "Apps", hv::testing::kNobody, kNogroup);
         // This folder is made outside the tree already handed over, so it stays closed to the
         // user. Only the link to it lies in the bundle, and it must not be followed.
         hv::testing::makeDirs(t / "closed");
         chmodPath(t / "closed", 0700);
         fs::create_symlink(t / "closed", t / "Apps/Halvik.app/Contents/closed");
         return t / "Apps/Halvik.app";
       }},
  };
  return cases;
}

void checkBlocked(const BlockCase& c) {
  SCOPED_TRACE(c.name);
  TempDir t;
  std::string path = c.setup(t);
  // The helpers' ASSERT macros can't stop this function, so a broken fixture is caught here,
  // before it could be judged. The question covers the whole test so far: after one fatal failure,
  // later cases are set up but not checked.
  if (::testing::Test::HasFatalFailure()) return;
  auto check = [&] {
    auto got = hv::blocked(path);
    // A check run as the other user hands back only a status, so the value that was found is
    // printed here, where it is still known.
    if (got != c.want) std::cerr << c.name << ": blocked gave " << show(got) << "\n";
    return got == c.want;
  };
  if (c.asNobody) {
    expectAsNobody(std::string(c.name) + ": want " + show(c.want), check);
  } else {
    EXPECT_TRUE(check()) << "want " << show(c.want);
  }
}

// The three tests split the table by its two flags, so each case runs in exactly one of them and a
// skipped test leaves out only the cases that need more rights.
TEST(Blocked, WithoutLocksAsThisAccount) {
  for (const auto& c : blockCases())
    if (!c.locks && !c.asNobody) checkBlocked(c);
}

TEST(Blocked, WithoutLocksAsTheUnprivilegedUser) {
  if (!hv::testing::isRoot()) GTEST_SKIP() << "switching to another user needs root";
  for (const auto& c : blockCases())
    if (!c.locks && c.asNobody) checkBlocked(c);
}

TEST(Blocked, WithLockFlags) {
  if (!lockFlagsMissing().empty()) GTEST_SKIP() << lockFlagsMissing();
  // `asNobody` is not filtered here: lock flags are usable only as root, and root can also switch
  // user.
  for (const auto& c : blockCases())
    if (c.locks) checkBlocked(c);
}

TEST(Blocked, FindsOneLockedFileInALargeBundle) {
  if (!lockFlagsMissing().empty()) GTEST_SKIP() << lockFlagsMissing();
  TempDir t;
  makeApp(t / "Halvik.app");
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 50; ++f)
      hv::testing::writeFile(
          t / ("Halvik.app/Contents/Resources/d" + std::to_string(d) + "/f" + std::to_string(f)),
          "x");
  // Checking the 1000 extra files (20 folders of 50) before anything is locked shows that the
  // later answer comes from the single flag on d13/f49.
  EXPECT_EQ(hv::blocked(t / "Halvik.app"), std::nullopt);
  chattr("+i", t / "Halvik.app/Contents/Resources/d13/f49");
  EXPECT_EQ(hv::blocked(t / "Halvik.app"), Block::theirs);
}

// ---------------------------------------------------------------------------------------
// denied

TEST(Denied, Table) {
  // An error code is a number together with its category. EACCES and EPERM count in the generic
  // and system categories, which both carry errno values here. Other reasons a move can fail, such
  // as a read-only file system (EROFS) or a busy item (EBUSY), must not be reported as missing
  // permission.
  struct Case {
    std::error_code error;
    bool want;
  } cases[] = {
      {std::error_code(EACCES, std::generic_category()), true},
      {std::error_code(EPERM, std::generic_category()), true},
      {std::error_code(EACCES, std::system_category()), true},
      {std::error_code(EPERM, std::system_category()), true},
      {std::make_error_code(std::errc::permission_denied), true},
      {std::make_error_code(std::errc::operation_not_permitted), true},
      {std::error_code(ENOENT, std::generic_category()), false},
      {std::error_code(EROFS, std::generic_category()), false},
      {std::error_code(EBUSY, std::system_category()), false},
      {std::error_code(), false},
      // The same number in an unrelated domain is not a permission error.
      {std::error_code(EACCES, std::iostream_category()), false},
      {std::error_code(EPERM, std::future_category()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::denied(c.error), c.want)
        << c.error.category().name() << " " << c.error.value() << " " << c.error.message();
  }
}

TEST(Denied, RealFailedOperations) {
  TempDir t;
  makeApp(t / "Apps/Halvik.app");
  chmodPath(t / "Apps", 0755);
  std::error_code missing;
  // Renaming something that isn't there fails with "no such file", a failure that must not pass
  // for a refusal.
  fs::rename(t / "none", t / "none2", missing);
  EXPECT_FALSE(hv::denied(missing)) << missing.message();
  // Moving a copy aside in a folder the user can't write fails for lack of permission.
  expectAsNobody("rename in root's folder should be denied", [&] {
    std::error_code ec;
    fs::rename(t / "Apps/Halvik.app", t / "Apps/.halvik-old-1.app", ec);
    // `ec` is tested first, so a rename that unexpectedly succeeds also makes the check fail.
    return ec && hv::denied(ec);
  });
}

// ---------------------------------------------------------------------------------------
// inTest

TEST(InTest, OutsideTestModeEverythingMayBeTouched) {
  TempDir home;
  normalMode(home.path());
  for (std::string p : {"", "/", "/etc/passwd", "relative/name", "/Applications/Halvik.app"})
    EXPECT_TRUE(hv::inTest(p)) << show(p);
}

TEST(InTest, Table) {
  TempDir t;
  // "x-apps2" is created beside this folder, so the two paths share a prefix without one holding
  // the other.
  const std::string s = t / "x-apps";
  hv::testing::makeDirs(s + "/Halvik.app/Contents");
  hv::testing::makeDirs(t / "x-apps2/Halvik.app");
  hv::testing::makeDirs(t / "outside");
  fs::create_symlink(s, t / "link-to-scratch");
  fs::create_symlink(t / "outside", s + "/out");
  fs::create_symlink(t / "outside/missing", s + "/dangling-out");
  fs::create_symlink(s + "/missing", s + "/dangling-in");
  // A relative target is resolved from the folder holding the link, so this one leads to the
  // scratch folder's own Halvik.app whatever the current directory is.
  fs::create_symlink("Halvik.app", s + "/relative-in");
  // What lies below the scratch folder may be touched, but not the folder itself, under any
  // spelling. Links count by where they lead, even when the target is missing: "dangling-in"
  // passes and "dangling-out" does not. Missing parts still take part in "..":
  // "not-yet/../../x-apps2" goes back to the scratch folder, then to its parent, and ends in the
  // neighbouring "x-apps2".
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {s, false},
      {s + "/", false},
      {s + "/.", false},
      {s + "/Halvik.app", true},
      {s + "/Halvik.app/Contents", true},
      {s + "/not-yet", true},
      {s + "/not-yet/deeper/Halvik.app", true},
      {s + "/Halvik.app/../Halvik.app", true},
      {t / "link-to-scratch/Halvik.app", true},
      {t / "link-to-scratch/not-yet", true},
      {t / "link-to-scratch", false},
      {s + "/relative-in", true},
      {s + "/dangling-in", true},
      {s + "/dangling-in/under", true},
      {s + "/out", false},
      {s + "/out/file", false},
      {s + "/dangling-out", false},
      {s + "/dangling-out/under", false},
      {s + "/..", false},
      {s + "/../x-apps2/Halvik.app", false},
      {s + "/not-yet/../../x-apps2", false},
      {t / "x-apps2", false},
      {t / "x-apps2/Halvik.app", false},
      {t.path(), false},
      {"/", false},
      {"", false},
      {"relative-name-for-l", false},
  };
  testMode(s);
  for (const auto& c : cases) EXPECT_EQ(hv::inTest(c.path), c.want) << show(c.path);
  // The scratch folder named through a link, or not existing yet, gives the same answers.
  testMode(t / "link-to-scratch");
  // The paths in the table still use the real folder while the variable now names the link, so the
  // answers agree only if both sides are resolved before they are compared.
  for (const auto& c : cases) EXPECT_EQ(hv::inTest(c.path), c.want) << "via link: " << show(c.path);
}

TEST(InTest, ScratchFolderNotCreatedYet) {
  TempDir t;
  testMode(t / "later/apps");
  // Neither "later" nor "apps" exists, so the comparison has to work on names alone. It must still
  // tell "apps" from "apps2" and refuse the scratch folder itself.
  EXPECT_TRUE(hv::inTest(t / "later/apps/Halvik.app"));
  EXPECT_FALSE(hv::inTest(t / "later/apps"));
  EXPECT_FALSE(hv::inTest(t / "later/apps2/Halvik.app"));
}

TEST(InTest, EmptyScratchFolderAllowsNothing) {
  testMode("");
  ASSERT_TRUE(hv::Test::on());
  char cwd[4096];
  // The current folder matters because an empty path could be resolved to it. "x" and the same
  // name written out in full would then seem to lie inside the scratch folder.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const std::string& p :
       std::vector<std::string>{"", "/", "/tmp/x", std::string(cwd) + "/x", "x"})
    EXPECT_FALSE(hv::inTest(p)) << show(p);
}

}  // namespace
