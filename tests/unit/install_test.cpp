// The install operation end to end, in process (the scene is support/install_scene.h): a
// Setup in test mode over a scratch Applications folder, the built sample app as the
// payload, a recording page for the progress events, and the runtime's virtual clock so the
// paced phases cost no real time. The copy, the renames and the files are real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main/dock/dock.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/async/runtime.h"
#include "support/install_scene.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::RecordingPage;
using testing::TempDir;
namespace fs = std::filesystem;

const json succeeded = {{"ok", true}, {"code", 0}};
const json cancelledResult = {{"ok", false}, {"cancelled", true}};

class InstallTest : public testing::InstallScene {
 protected:
  void SetUp() override {
    InstallScene::SetUp();
    start({"HalvikSetup"});
  }

  json install(const json& options, int64_t id = 7) { return runMain(setup->install(options, id)); }

  // The progress events sent so far, in order: their values, with the request id added.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const json& m : page->messages()) {
      if (m.value("t", "") != "p") continue;
      json e = m["v"];
      e["id"] = m["id"];
      out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> folderNames(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(InstallOptions, EachKeyTakesItsDefaultWhenMissingOrOfAnotherType) {
  struct Case {
    json given;
    std::optional<std::string> dir;
    bool desktop, login;
  } cases[] = {
      {json::object(), std::nullopt, true, false},
      {json::array({1, 2}), std::nullopt, true, false},
      {"text", std::nullopt, true, false},
      {{{"dir", "/x/Applications"}, {"desktop", false}, {"login", true}},
       "/x/Applications",
       false,
       true},
      {{{"dir", ""}}, "", true, false},
      {{{"dir", 5}, {"desktop", "false"}, {"login", 1}}, std::nullopt, true, false},
      {{{"desktop", nullptr}, {"login", "true"}, {"other", true}}, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    InstallOptions o = InstallOptions::read(c.given);
    EXPECT_EQ(o.dir, c.dir) << c.given;
    EXPECT_EQ(o.desktop, c.desktop) << c.given;
    EXPECT_EQ(o.login, c.login) << c.given;
  }
}

TEST_F(InstallTest, AFreshInstallPlacesTheAppAndReportsEveryPhase) {
  json result = install({{"desktop", true}, {"login", true}});
  ASSERT_EQ(result, succeeded);
  const std::string dest = apps + "/Halvik.app";
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  // Nothing else is left in the folder: no staged or old copy (the scratch library holds
  // the run log).
  EXPECT_EQ(folderNames(apps), (std::vector<std::string>{".library", ".support", "Halvik.app"}));
  EXPECT_EQ(setup->installed, dest);
  EXPECT_FALSE(setup->busy);
  EXPECT_FALSE(setup->holding);

  // The first-run settings, byte for byte.
  EXPECT_EQ(testing::readFile(supportDir() + "/setup.json"), "{\"openAtLogin\":true}\n");

  std::vector<json> events = progress();
  ASSERT_FALSE(events.empty());
  for (const json& e : events) EXPECT_EQ(e["id"], 7);
  EXPECT_EQ(events.front()["phase"], "check");
  EXPECT_EQ(events.back()["phase"], "finish");
  EXPECT_EQ(events.back()["percent"], 100);
  EXPECT_EQ(events.back()["etaSec"], 0);
  // The percent only grows, and the phases come in their order.
  const std::vector<std::string> order = {"check", "unpack", "place", "finish"};
  double last = -1;
  size_t at = 0;
  int checks = 0;
  for (const json& e : events) {
    double p = e["percent"];
    EXPECT_GE(p, last) << e;
    last = p;
    auto it = std::find(order.begin() + at, order.end(), e["phase"].get<std::string>());
    ASSERT_NE(it, order.end()) << "out of order: " << e;
    at = it - order.begin();
    if (e["phase"] == "check") {
      ++checks;
      EXPECT_EQ(e["etaSec"], 14);
      EXPECT_EQ(e["done"], 0);
    }
  }
  // Every 60 ms for at least 1.3 s.
  EXPECT_GE(checks, 21);
  auto verified = std::find_if(events.begin(), events.end(), [](const json& e) {
    return e["phase"] == "place" && e["percent"] == 93 && e["etaSec"] == 2;
  });
  EXPECT_NE(verified, events.end()) << "no event for the verified copy";
  auto finishing = std::find_if(events.begin(), events.end(),
                                [](const json& e) { return e["phase"] == "finish"; });
  ASSERT_NE(finishing, events.end());
  EXPECT_EQ((*finishing)["percent"], 94);
  EXPECT_EQ((*finishing)["etaSec"], 1);
  EXPECT_EQ((*finishing)["done"], (*finishing)["total"]);
}

TEST_F(InstallTest, TheDockTileFollowsTheDesktopChoice) {
  const std::string dest = apps + "/Halvik.app";
  auto tiles = [&] {
    int n = 0;
    platform::Plist list = dockEntries();
    for (uint32_t i = 0; i < list.size(); ++i)
      if (entryPath(list.item(i)) == dest) ++n;
    return n;
  };
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  EXPECT_EQ(tiles(), 1);
  // Installed again over itself: still one tile.
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  EXPECT_EQ(tiles(), 1);
  ASSERT_EQ(install({{"desktop", false}}), succeeded);
  EXPECT_EQ(tiles(), 0);
}

TEST_F(InstallTest, LoginFalseLeavesAnExistingSettingsFileAlone) {
  testing::writeFile(supportDir() + "/setup.json", "{\"openAtLogin\":false,\"mine\":1}");
  ASSERT_EQ(install({{"login", false}}), succeeded);
  EXPECT_EQ(testing::readFile(supportDir() + "/setup.json"), "{\"openAtLogin\":false,\"mine\":1}");
  ASSERT_EQ(install({{"login", true}}), succeeded);
  EXPECT_EQ(testing::readFile(supportDir() + "/setup.json"), "{\"openAtLogin\":true}\n");
}

// A link at the settings file's name is replaced by a file of its own; what it pointed
// to keeps its text.
TEST_F(InstallTest, TheSettingsFileReplacesALinkAndNeverWritesThroughIt) {
  const std::string victim = scratch.path() + "/victim.txt";
  testing::writeFile(victim, "precious\n");
  testing::makeDirs(supportDir());
  ASSERT_EQ(::symlink(victim.c_str(), (supportDir() + "/setup.json").c_str()), 0);
  ASSERT_EQ(install({{"login", true}}), succeeded);
  EXPECT_EQ(testing::readFile(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(::lstat((supportDir() + "/setup.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::readFile(supportDir() + "/setup.json"), "{\"openAtLogin\":true}\n");
}

TEST_F(InstallTest, AnUpdateReplacesTheInstalledCopyUnderItsOwnName) {
  // An installed copy under the second name is replaced where it is.
  const std::string dest = apps + "/Halvik Desktop.app";
  testing::makeBundle(dest, "ai.halvik.desktop");
  testing::writeFile(dest + "/Contents/old-only", "from the old copy");
  ASSERT_EQ(install({{"dir", apps}}), succeeded);
  EXPECT_EQ(setup->installed, dest);
  EXPECT_FALSE(fs::exists(dest + "/Contents/old-only"));
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  EXPECT_FALSE(fs::exists(apps + "/Halvik.app"));
}

TEST_F(InstallTest, ANewSubfolderIsCreatedAndTheAppPlacedInIt) {
  const std::string folder = apps + "/Tools/Work";
  ASSERT_EQ(install({{"dir", folder}}), succeeded);
  EXPECT_TRUE(fs::is_regular_file(folder + "/Halvik.app/Contents/Info.plist"));
  EXPECT_EQ(folderNames(folder), (std::vector<std::string>{"Halvik.app"}));
}

TEST_F(InstallTest, RefusalsAtTheEntryTouchNothing) {
  testing::makeBundle(apps + "/Other.app", "com.example.other");
  testing::makeBundle(apps + "/Taken/Halvik.app", "com.example.one");
  testing::makeBundle(apps + "/Taken/Halvik Desktop.app", "com.example.two");
  // Links inside the scratch folder that lead out of it: to a folder there, and to a
  // place not made yet.
  const std::string outside = scratch.path() + "/Outside";
  testing::makeDirs(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (apps + "/lnk").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/later").c_str(), (apps + "/dangling").c_str()), 0);
  struct Case {
    json options;
    std::string message;
  } cases[] = {
      {{{"dir", ""}}, refusal::notAppFolder},
      {{{"dir", "   "}}, refusal::notAppFolder},
      {{{"dir", scratch.path()}}, refusal::notAppFolder},
      {{{"dir", "/usr/share"}}, refusal::notAppFolder},
      {{{"dir", apps + "/Other.app/Contents"}}, refusal::notAppFolder},
      {{{"dir", apps + "/Taken"}}, refusal::namesTaken},
      {{{"dir", apps + "/lnk"}}, refusal::notAppFolder},
      {{{"dir", apps + "/lnk/sub"}}, refusal::notAppFolder},
      {{{"dir", apps + "/dangling"}}, refusal::notAppFolder},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install(c.options), testing::errorReply(c.message)) << c.options;
    EXPECT_FALSE(setup->busy);
    EXPECT_TRUE(progress().empty()) << c.options;
  }
  EXPECT_FALSE(fs::exists(apps + "/Halvik.app"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// The install folder must be a folder, or a place where one can be made: a file there
// or on its way is refused before the app is closed or anything is copied.
TEST_F(InstallTest, AFolderThatIsAFileIsRefusedBeforeAnythingIsCopied) {
  testing::writeFile(apps + "/File", "a plain file");
  ASSERT_EQ(::symlink((apps + "/File").c_str(), (apps + "/LinkToFile").c_str()), 0);
  ASSERT_EQ(::symlink((apps + "/Nowhere").c_str(), (apps + "/Dangling").c_str()), 0);
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"a plain file", apps + "/File"},
      {"a folder below a plain file", apps + "/File/Sub"},
      {"a link to a plain file", apps + "/LinkToFile"},
      {"a link that leads nowhere", apps + "/Dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->scripts.clear();
    EXPECT_EQ(install({{"dir", c.folder}}), testing::errorReply(refusal::cannotPlace));
    EXPECT_FALSE(setup->busy);
    for (const json& e : progress()) EXPECT_EQ(e["phase"], "check");
    EXPECT_EQ(testing::readFile(apps + "/File"), "a plain file");
    EXPECT_EQ(folderNames(apps), (std::vector<std::string>{"Dangling", "File", "LinkToFile"}));
  }
}

TEST_F(InstallTest, ASecondInstallWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  std::optional<json> first;
  spawn([](hv::Setup* s, std::optional<json>* out) -> Task<void> {
    *out = co_await s->install(json::object(), 1);
  }(setup.get(), &first));
  ASSERT_TRUE(setup->busy);
  EXPECT_EQ(install(json::object(), 2), testing::errorReply("Setup is already running."));
  EXPECT_TRUE(setup->busy);
  while (!first) detail::iterateMain(true);
  EXPECT_EQ(*first, succeeded);
  for (const json& e : progress()) EXPECT_EQ(e["id"], 1) << "the refused request sent progress";
}

TEST_F(InstallTest, ACancelInTheCheckingPhaseEndsTheInstallWithNothingChanged) {
  std::optional<json> result;
  spawn([](hv::Setup* s, std::optional<json>* out) -> Task<void> {
    *out = co_await s->install(json::object(), 3);
  }(setup.get(), &result));
  // A few checking steps, then the cancel.
  while (progress().size() < 3) detail::iterateMain(true);
  EXPECT_TRUE(setup->cancel());
  while (!result) detail::iterateMain(true);
  EXPECT_EQ(*result, cancelledResult);
  EXPECT_FALSE(setup->busy);
  EXPECT_FALSE(fs::exists(apps + "/Halvik.app"));
  EXPECT_EQ(folderNames(apps), std::vector<std::string>{});
  for (const json& e : progress()) EXPECT_EQ(e["phase"], "check");
  // The next install starts afresh.
  EXPECT_EQ(install(json::object()), succeeded);
}

TEST_F(InstallTest, TheCancelRuleTakesACancelOnlyWhileItCanStillStopTheInstall) {
  // No install running.
  EXPECT_FALSE(setup->cancel());
  EXPECT_FALSE(setup->cancelAsked);
  // Past the cancel point.
  setup->busy = true;
  setup->copied = true;
  EXPECT_FALSE(setup->cancel());
  EXPECT_FALSE(setup->cancelAsked);
  setup->copied = false;
  EXPECT_TRUE(setup->cancel());
  EXPECT_TRUE(setup->cancelAsked);
  setup->busy = false;

  // Uninstall mode never cancels.
  start({"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Halvik.app"});
  setup->busy = true;
  EXPECT_FALSE(setup->cancel());
  EXPECT_FALSE(setup->cancelAsked);
  setup->busy = false;
}

TEST_F(InstallTest, NoRoomIsRefusedAfterTheCheckingPhase) {
  setup->payloadBytes = int64_t{1} << 60;
  EXPECT_EQ(install(json::object()), testing::errorReply(refusal::noRoom));
  EXPECT_FALSE(setup->busy);
  EXPECT_GE(progress().size(), 21u);
  EXPECT_FALSE(fs::exists(apps + "/Halvik.app"));
}

// The Finder's Locked setting on the installed copy itself says "locked"; a lock flag
// anywhere inside it means the copy cannot be replaced from here.
TEST_F(InstallTest, ALockFlagOnTheInstalledCopyRefusesTheInstall) {
  const std::string dest = apps + "/Halvik.app";
  testing::makeBundle(dest, "ai.halvik.desktop");
  testing::writeFile(dest + "/Contents/Resources/data", "x");
  struct Case {
    std::string flagged, message;
  } cases[] = {
      {dest, refusal::lockedInstall},
      {dest + "/Contents/Resources/data", refusal::theirsInstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flagged);
    if (!testing::setFlags("+i", c.flagged))
      GTEST_SKIP() << "this file system has no immutable flag (chattr +i failed)";
    json result = install(json::object());
    testing::setFlags("-i", c.flagged);
    EXPECT_EQ(result, testing::errorReply(c.message));
    EXPECT_TRUE(fs::exists(dest + "/Contents/Resources/data"));
    EXPECT_FALSE(fs::exists(dest + "/Contents/MacOS/Halvik")) << "the copy was replaced";
    EXPECT_FALSE(setup->busy);
  }
}

TEST_F(InstallTest, WhenThePageWentAwayTheProgramEndsAfterTheInstall) {
  setup->pageGone = true;
  EXPECT_EQ(install(json::object()), succeeded);
  EXPECT_EQ(terminated, 1);
}

}  // namespace
}  // namespace hv
