// A full disk under a real install: the Applications folder is a small tmpfs that this
// test program mounts in a mount namespace of its own, and the copy runs out of room
// (its files, or the space another writer takes once the room check has passed). The
// installed copy must stay whole under its name, the staged copy must go, the page must
// say so, and a later install with room must succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/scene.h"
#include "support/testing.h"

using namespace hv::testing;

namespace {

constexpr double kRun = 120;  // seconds one install may take on a busy machine
constexpr const char* kStopped = "Something stopped the installation before it finished.";

class FullDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mounts made from here on are this program's own: nothing outside sees them, and
    // they go when it ends, however it ends.
    privateMounts = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!privateMounts) why = std::strerror(errno);
  }

  // Mounts a tmpfs with `options` over the Applications folder and installs the sample
  // app into it as the copy already there.
  bool mountApps(const std::string& options) {
    apps = scratch / "Applications";
    makeDirs(apps);
    if (::mount("tmpfs", apps.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    mounted = true;
    dest = apps + "/Halvik.app";
    return std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()) == 0;
  }
  void TearDown() override {
    if (mounted) ::umount2(apps.c_str(), MNT_DETACH);
  }

  RunOptions options() const {
    RunOptions o;
    o.program = Scene::setupBundle() + "/Contents/MacOS/HalvikSetup";
    o.apps = apps;
    o.home = home.path();
    o.walk = pressWalk(false, false);
    o.env["HV_SETUP_TEST_DIR"] = apps;
    return o;
  }

  // What the page said at the end of one install run to its end.
  static std::string ending(SetupRun& run) {
    std::optional<int> status = run.wait(kRun);
    EXPECT_EQ(status, 0) << "the install did not end within " << kRun << " s\n" << run.err();
    return run.walkAfter("screen ").value_or("(no screen)");
  }

  // The copy already there is whole and alone; nothing of the attempt is left.
  void expectOldCopyAlone() {
    EXPECT_EQ(treeOf(dest), treeOf(sampleApp()));
    EXPECT_EQ(workingNames(apps), std::vector<std::string>{});
  }

  // With room again, the install goes through.
  void expectALaterInstallSucceeds() {
    SetupRun again(options());
    EXPECT_EQ(ending(again), "done ");
    EXPECT_EQ(treeOf(dest), Scene::newTree());
    EXPECT_EQ(workingNames(apps), std::vector<std::string>{});
  }

  static inline bool privateMounts = false;
  static inline std::string why;
  TempDir scratch, home;
  std::string apps, dest;
  bool mounted = false;
};

// The file system has bytes to spare but too few files for the new copy: the copy runs
// out of room in the middle.
TEST_F(FullDisk, TheCopyRunsOutOfRoomMidway) {
  if (!isRoot() || !privateMounts) GTEST_SKIP() << "mounting is not allowed here: " << why;
  const std::string payload = Scene::setupBundle() + "/Contents/SharedSupport/Halvik.app";
  // The copy already there, the program's own files, and half of the new copy.
  const int files = itemsUnder(sampleApp()) + 40 + itemsUnder(payload) / 2;
  if (!mountApps("size=256m,nr_inodes=" + std::to_string(files)))
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << why;

  SetupRun run(options());
  EXPECT_EQ(ending(run), std::string("failed ") + kStopped);
  expectOldCopyAlone();

  ASSERT_EQ(::mount("tmpfs", apps.c_str(), "tmpfs", MS_REMOUNT, "size=256m,nr_inodes=100000"), 0)
      << std::strerror(errno);
  expectALaterInstallSucceeds();
}

// The room check passes; then another writer takes the space before the copy is made.
TEST_F(FullDisk, AnotherWriterTakesTheRoomAfterTheCheck) {
  if (!isRoot() || !privateMounts) GTEST_SKIP() << "mounting is not allowed here: " << why;
  if (!mountApps("size=128m")) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << why;

  SetupRun run(options());
  // The room is judged once, before the checking phase; its first step shows it passed.
  ASSERT_TRUE(run.waitForWalk("phase check", kRun)) << run.err();
  const std::string filler = apps + "/.filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct statvfs v;
  ASSERT_EQ(::fstatvfs(fd, &v), 0);
  const off_t left = static_cast<off_t>(v.f_bavail) * static_cast<off_t>(v.f_frsize);
  ASSERT_EQ(::posix_fallocate(fd, 0, left - 4096), 0);
  ::close(fd);

  EXPECT_EQ(ending(run), std::string("failed ") + kStopped);
  expectOldCopyAlone();

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  expectALaterInstallSucceeds();
}

}  // namespace
