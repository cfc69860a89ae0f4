// The command line in a folder every account may write, without the sticky bit, while a
// second account swaps the app's name with the user's own folder over and over
// (renameat2 with RENAME_EXCHANGE), as fast as it can. Whatever the timing, the user's
// folder is never deleted, and an uninstall that says it is done has done it: no copy of
// the app is left under any name.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 150;  // seconds a whole install or uninstall may take
constexpr int kTries = 6;     // runs per flow: a swap lands at a different moment in each

// The second account: nobody, swapping the two names until it is ended.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    for (;;) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  ~Swapper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class SharedFolderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to swap names as a second account";
    apps = scratch / "Applications";
    makeDirs(apps);
    ASSERT_EQ(::chmod(apps.c_str(), 0777), 0);
  }

  // A fresh installed copy and the user's folder beside it.
  void lay(int run) {
    for (const auto& e : fs::directory_iterator(apps)) fs::remove_all(e.path());
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Halvik.app'").c_str()), 0);
    writeFile(apps + "/Halvik.app/Contents/Resources/old-only.txt", "run " + std::to_string(run));
    writeFile(apps + "/Important/thesis.txt", "years of work");
  }


  std::string names() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(apps)) out += " " + e.path().filename().string();
    return out;
  }

  // `removes`: the run removes the app, so done means no copy of it is left; an install
  // may instead have put a fresh copy under the app's second name.
  void race(const std::vector<std::string>& args, bool removes) {
    for (int run = 0; run < kTries; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      lay(run);
      RunOptions o;
      o.program = builtCommand();
      o.apps = apps;
      o.home = home.path();
      o.env["HV_SETUP_TEST_DIR"] = apps;
      o.args = args;
      std::optional<int> status;
      {
        Swapper swapper(apps + "/Halvik.app", apps + "/Important");
        SetupRun setupRun(o);
        ASSERT_TRUE(setupRun.started());
        status = setupRun.wait(kRun);
        swapper.stop();
        setupRun.read(0);
        ASSERT_TRUE(status) << "the run did not end";
        // The user's folder is never deleted, whatever the run says.
        ASSERT_EQ(entriesHolding(apps, "thesis.txt", "years of work").size(), 1u)
            << "the user's folder is gone:" << names() << "\n"
            << setupRun.err();
        // A run that says it is done leaves no copy of the app it removed or replaced.
        if (removes && *status == 0)
          EXPECT_TRUE(
              entriesHolding(apps, "Contents/Resources/old-only.txt", "run " + std::to_string(run)).empty())
              << "done reported, yet the old copy is still here:" << names();
      }
    }
  }

  TempDir scratch, home;
  std::string apps;
};

TEST_F(SharedFolderE2E, UninstallWhileAnotherAccountSwapsNames) {
  race({"uninstall", "--dir", apps + "/Halvik.app"}, true);
}

TEST_F(SharedFolderE2E, UpdateWhileAnotherAccountSwapsNames) {
  race({"install", "--dir", apps}, false);
}

}  // namespace
