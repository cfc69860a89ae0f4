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

}  // namespace
}  // namespace hv
