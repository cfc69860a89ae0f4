// `--version` on both programs: the bundle's version and the commit the build was made
// from, or a plain word that there was none; and the build step that stamps the commit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

Ran shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

bool haveGit() { return shell("command -v git >/dev/null 2>&1").status == 0; }

std::string bundleVersion() {
  std::string plist = readFile(sourceDir() + "/main/Info.plist");
  std::smatch m;
  std::regex re(R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>)");
  return std::regex_search(plist, m, re) ? m[1].str() : "";
}

// What the build should have stamped, read the same way from outside.
std::string expectedCommit() {
  if (!haveGit()) return "unknown: built outside a git checkout";
  const std::string git = "git -C " + quoted(sourceDir()) + " ";
  Ran top = shell(git + "rev-parse --show-toplevel 2>/dev/null");
  char* real = ::realpath(sourceDir().c_str(), nullptr);
  std::string here = real ? real : sourceDir();
  ::free(real);
  if (top.status != 0 || top.out != here + "\n") return "unknown: built outside a git checkout";
  std::string head = shell(git + "rev-parse --verify HEAD").out;
  head.pop_back();
  if (!shell(git + "status --porcelain --untracked-files=no").out.empty())
    head += " with changes not yet committed";
  return head;
}

TEST(Version, BothProgramsSayTheirVersionAndCommit) {
  const std::string version = bundleVersion();
  ASSERT_FALSE(version.empty());
  const std::string commit = expectedCommit();
  struct Program {
    std::string path, name;
  };
  for (const Program& p :
       {Program{builtCommand(), "halvik-setup"}, Program{builtProgram(), "HalvikSetup"}}) {
    // No display, no session: the answer needs neither, and takes no lock.
    Ran r = shell("env -u DISPLAY -u WAYLAND_DISPLAY " + quoted(p.path) + " --version 2>&1");
    EXPECT_EQ(r.status, 0) << p.name;
    EXPECT_EQ(r.out, p.name + " " + version + "\ncommit " + commit + "\n") << p.name;
  }
}

TEST(Version, TakesNothingAfterIt) {
  Ran r = shell(quoted(builtCommand()) + " --version install 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--version takes nothing after it"), std::string::npos) << r.out;
}

// The stamp, run as the build runs it, in a folder of the test's choosing.
std::string stamp(const std::string& folder, const std::string& out,
                  const std::string& commit = "") {
  std::string command = "cmake -DSOURCE_DIR=" + quoted(folder) + " -DOUTPUT=" + quoted(out) +
                        (commit.empty() ? "" : " -DCOMMIT=" + quoted(commit)) + " -P " +
                        quoted(sourceDir() + "/cmake/commit.cmake") + " 2>&1";
  Ran r = shell(command);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string header = readFile(out);
  std::smatch m;
  if (!std::regex_search(header, m, std::regex("#define HV_COMMIT \"([^\"]*)\"")))
    return "(no define)";
  return m[1];
}

TEST(Version, TheStampSaysWhereThereIsNoCheckout) {
  TempDir dir;
  makeDirs(dir / "tree");
  EXPECT_EQ(stamp(dir / "tree", dir / "h1.h"), "unknown: built outside a git checkout");
  // A commit handed in (a tree exported from git) is taken as given.
  EXPECT_EQ(stamp(dir / "tree", dir / "h2.h", "0123abc"), "0123abc");
}

TEST(Version, TheStampReadsTheCheckoutItIsTheTopOf) {
  if (!haveGit()) GTEST_SKIP() << "git is not installed: there is no checkout to read";
  TempDir dir;
  const std::string repo = dir / "repo";
  makeDirs(repo + "/inner");
  writeFile(repo + "/file", "one\n");
  const std::string git = "git -C " + quoted(repo) + " -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(shell(git + "init -q && " + git + "add file && " + git + "commit -qm one").status, 0);
  std::string head = shell(git + "rev-parse HEAD").out;
  head.pop_back();
  const std::string out = dir / "h.h";
  EXPECT_EQ(stamp(repo, out), head);
  // Unchanged, the header keeps its time, so nothing is compiled again.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  ::usleep(20000);
  EXPECT_EQ(stamp(repo, out), head);
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // A tree inside someone else's checkout is no checkout of its own.
  EXPECT_EQ(stamp(repo + "/inner", dir / "i.h"), "unknown: built outside a git checkout");
  writeFile(repo + "/file", "two\n");
  EXPECT_EQ(stamp(repo, out), head + " with changes not yet committed");
}

}  // namespace
