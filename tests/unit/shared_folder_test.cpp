// The install and the uninstall in a folder every account may write, without the sticky
// bit: another account may rename anything there, and swaps two names at the worst
// moment. The program must act only on the folder it checked, never delete anything
// else, and never report done over a swap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/install/stage.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/async/runtime.h"
#include "platform/files/working_copy.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::entriesHolding;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

const json succeeded = {{"ok", true}, {"code", 0}};

class SharedFolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!testing::isRoot()) GTEST_SKIP() << "needs root to swap names as a second account";
    apps = scratch / "Applications";
    target = apps + "/Halvik.app";
    important = apps + "/Important";
    testing::makeDirs(apps);
    // Every account may add and rename entries here: no sticky bit.
    ASSERT_EQ(::chmod(apps.c_str(), 0777), 0);
    testing::makeBundle(target, appId);
    writeFile(target + "/Contents/Resources/old-only.txt", "the installed copy");
    writeFile(important + "/thesis.txt", "years of work");
    useVirtualTime(true);
  }
  void TearDown() override {
    useVirtualTime(false);
    uninstallTesting::beforeSetAside = nullptr;
    uninstallTesting::afterSetAside = nullptr;
    stageTesting::beforeExchange = nullptr;
    stageTesting::betweenRenames = nullptr;
  }

  // A fresh Setup in test mode with these arguments, carrying the built sample app.
  void start(const std::vector<std::string>& argv) {
    testing::startAs(
        argv, {{"HV_SETUP_TEST_APPS", apps}, {"HV_SETUP_TEST_DIR", apps}, {"HOME", home.path()}},
        testing::buildDir() + "/HalvikSetup.app");
    setup = std::make_unique<hv::Setup>();
    setup->web = std::make_unique<testing::RecordingPage>();
    setup->onTerminate = [] {};
  }

  // The second account (nobody) exchanges the two names, as renameat2 lets it in this
  // folder.
  void swapAsNobody(const std::string& a, const std::string& b) {
    ++swaps;
    std::optional<int> done = testing::asNobody([&] {
      return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    });
    ASSERT_EQ(done, 0) << "nobody could not swap " << a << " and " << b;
  }


  TempDir scratch, home;
  std::string apps, target, important;
  std::unique_ptr<hv::Setup> setup;
  int swaps = 0;
};

struct SwapCase {
  const char* name;
  bool uninstall;
  // Puts the swap in place, at one of the moments the flow offers.
  std::function<void(SharedFolderTest&)> arm;
  bool appKept;  // the installed copy is still whole afterwards, under some name
};

class SwapTest : public SharedFolderTest, public ::testing::WithParamInterface<SwapCase> {
 public:
  std::string aside() const {
    return apps + "/.halvik-remove-" + std::to_string(::getpid()) + ".app";
  }
  std::string staged() const { return apps + "/" + stagedName(::getpid()); }
};

// Whatever the moment of the swap: the user's own folder is never deleted, the run does
// not say it succeeded, and nothing is left marked as a working copy to be swept away.
TEST_P(SwapTest, OnlyTheCheckedFolderIsActedOnAndNoSuccessIsReported) {
  const SwapCase& c = GetParam();
  c.arm(*this);
  json result;
  if (c.uninstall) {
    start({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    result = runMain(setup->uninstall(json::object(), 5));
  } else {
    start({"HalvikSetup"});
    result = runMain(setup->install({{"dir", apps}}, 7));
  }
  EXPECT_EQ(swaps, 1) << "the flow never came to the moment of the swap";
  EXPECT_NE(result, succeeded);
  EXPECT_EQ(result.value("ok", true), false) << result;
  EXPECT_EQ(entriesHolding(apps, "thesis.txt", "years of work").size(), 1u) << "the user's folder was deleted";
  if (c.appKept)
    EXPECT_EQ(entriesHolding(apps, "Contents/Resources/old-only.txt", "the installed copy").size(), 1u);
  for (const auto& e : fs::directory_iterator(apps))
    EXPECT_FALSE(testing::hasAttr(e.path(), platform::workMarkAttribute)) << e.path();
}

const SwapCase kSwaps[] = {
    {"UninstallSwappedBeforeTheSetAside", true,
     [](SharedFolderTest& t) {
       uninstallTesting::beforeSetAside = [&t] { t.swapAsNobody(t.target, t.important); };
     },
     true},
    {"UninstallSwappedAfterTheSetAside", true,
     [](SharedFolderTest& t) {
       uninstallTesting::afterSetAside = [&t] {
         t.swapAsNobody(static_cast<SwapTest&>(t).aside(), t.important);
       };
     },
     false},
    {"UpdateSwappedBeforeTheExchange", false,
     [](SharedFolderTest& t) {
       stageTesting::beforeExchange = [&t] { t.swapAsNobody(t.target, t.important); };
     },
     true},
    {"UpdateSwappedBetweenTheRenames", false,
     [](SharedFolderTest& t) {
       stageTesting::betweenRenames = [&t] {
         t.swapAsNobody(static_cast<SwapTest&>(t).staged(), t.important);
       };
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Moments, SwapTest, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// A checked rename in an open folder: what was looked at moves; anything else that took
// the name meanwhile goes back, also when a third item took its name in turn.
TEST(MoveChecked, MovesOnlyTheItemLookedAtAndUndoesAnythingElse) {
  TempDir t;
  writeFile(t / "a/file", "a");
  writeFile(t / "b/file", "b");
  auto idOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return platform::ItemId{st.st_dev, st.st_ino};
  };
  const platform::ItemId a = idOf(t / "a");
  int dir = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  EXPECT_EQ(platform::moveChecked(dir, "a", "moved", a), platform::Moved::moved);
  EXPECT_EQ(readFile(t / "moved/file"), "a");
  // Something else under the name: moved, found out, given its name back.
  int error = -1;
  EXPECT_EQ(platform::moveChecked(dir, "b", "aside", a, &error), platform::Moved::swapped);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(readFile(t / "b/file"), "b");
  EXPECT_FALSE(fs::exists(t / "aside"));
  // Never over anything.
  EXPECT_EQ(platform::moveChecked(dir, "b", "moved", idOf(t / "b"), &error),
            platform::Moved::failed);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(readFile(t / "b/file"), "b");
  EXPECT_EQ(readFile(t / "moved/file"), "a");
  ::close(dir);
}

// A folder held open is deleted through its descriptor only when it carries the mark and
// only under the name it was moved to; a link put at its name is never followed.
TEST(HeldFolder, DeletesOnlyItselfAndNeverThroughALink) {
  TempDir t;
  writeFile(t / "app/inside", "x");
  writeFile(t / "other/keep", "keep");
  auto held = platform::HeldFolder::open(t / "app");
  ASSERT_TRUE(held);
  EXPECT_EQ(readFile(held->reach() + "/inside"), "x");
  std::optional<std::string> doubt;
  EXPECT_FALSE(held->remove("ai.halvik.setup 1", &doubt)) << "deleted without its mark";
  EXPECT_TRUE(doubt);
  EXPECT_TRUE(fs::exists(t / "app/inside"));
  ASSERT_TRUE(held->mark("ai.halvik.setup 1"));
  ASSERT_EQ(held->moveTo("aside"), platform::Moved::moved);
  // Moved away under another name by someone else, with a link in its place.
  ASSERT_EQ(::rename((t / "aside").c_str(), (t / "elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((t / "other").c_str(), (t / "aside").c_str()), 0);
  EXPECT_FALSE(held->remove("ai.halvik.setup 1")) << "a folder that is not gone counts as gone";
  EXPECT_EQ(readFile(t / "other/keep"), "keep");
  EXPECT_TRUE(fs::is_symlink(t / "aside"));
  EXPECT_FALSE(platform::HeldFolder::open(t / "aside")) << "a link was opened as the folder";
}

}  // namespace
}  // namespace hv
