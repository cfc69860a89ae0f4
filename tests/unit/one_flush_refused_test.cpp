// One flush refused at a time. A whole install and a whole uninstall run in process; the
// first run of each records every flush it makes (through the platform's flush hook), and
// then each of those flushes in turn is answered EIO, alone, as a disk failing that one
// write would answer. Every refusal must be acted on: before the exchange the install
// stops with the installed copy as it was and never says done; at the exchange it says
// the new copy is in place but not confirmed, and builds nothing on it; the uninstall
// never deletes what it could not make sure was set aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "main/dock/dock.h"
#include "main/install/stage.h"
#include "main/log.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/files/files.h"
#include "main/uninstall/cleanup.h"
#include "support/install_scene.h"
#include "support/process_helpers.h"
#include "support/scene.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::pathThere;
using testing::treeOf;

// The Dock tiles there are for `path`.
int tilesFor(const std::string& path) {
  int n = 0;
  platform::Plist list = dockEntries();
  for (uint32_t i = 0; i < list.size(); ++i)
    if (entryPath(list.item(i)) == path) ++n;
  return n;
}
namespace fs = std::filesystem;

const json succeeded = {{"ok", true}, {"code", 0}};

// What an open descriptor names, as the kernel says it.
std::string pathOf(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "?";
}

// The flush hook for one run: every flush is counted and named; the one numbered
// `refused` (from 0), or every flush of the item at `refusedPath`, fails with EIO.
struct Flushes {
  struct Seen {
    std::string path;
    bool volume;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  long refused = -1;
  std::string refusedPath;
  std::atomic<long> calls{0};
  std::atomic<long> atExchange{-1};  // flushes made before the exchange's second rename
  bool onlyAfterExchange = false;  // `refusedPath` only once the exchange is made

  void install() {
    platform::flushTesting::refuse = [this](int fd, bool volume) {
      const long n = calls.fetch_add(1);
      const std::string path = pathOf(fd);
      {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back({path, volume});
      }
      const bool named = !refusedPath.empty() && path == refusedPath && !volume &&
                         (!onlyAfterExchange || atExchange >= 0);
      return n == refused || named ? EIO : 0;
    };
    stageTesting::betweenRenames = [this] { atExchange.store(calls.load()); };
  }
  ~Flushes() {
    platform::flushTesting::refuse = nullptr;
    stageTesting::betweenRenames = nullptr;
  }
};

class OneFlushRefused : public testing::InstallScene {
 protected:
  void SetUp() override {
    InstallScene::SetUp();
    dest = apps + "/Halvik.app";
  }

  // The installed copy an update replaces: a bundle of the app with a file of its own.
  void installOld() {
    fs::remove_all(dest);
    testing::makeBundle(dest, "ai.halvik.desktop");
    testing::writeFile(dest + "/Contents/old-only", "from the old copy");
  }

  // A fresh Setup and install folder, then the whole install with the flushes as `f` says.
  json install(Flushes& f, bool update) {
    for (const auto& e : fs::directory_iterator(apps)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(home.path())) fs::remove_all(e.path());
    if (update) installOld();
    start({"HalvikSetup"});
    // The tile list lives in a preferences domain of its own, not in the scratch folders.
    dockRemove(dest);
    f.install();
    // Through the log, as both front ends run it.
    return runMain(logged("install", setup->install({{"desktop", true}, {"login", true}}, 7)));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps)) {
      const std::string name = e.path().filename();
      if (name != ".library" && name != ".support") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dest;
};

TEST_F(OneFlushRefused, EachFlushOfTheInstallIsActedOn) {
  const std::string payload = testing::buildDir() + "/HalvikSetup.app/Contents/SharedSupport/Halvik.app";
  struct Run {
    bool update;
    const char* copier;  // "": the copy made in process
  } runs[] = {{true, ""}, {false, ""}, {true, "/bin/cp"}};
  for (const Run& r : runs) {
    const bool update = r.update;
    SCOPED_TRACE(std::string(update ? "an update" : "a fresh install") + " with " +
                 (*r.copier ? r.copier : "the copy made in process"));
    stageTesting::copyTool = r.copier;
    installOld();
    const auto oldTree = treeOf(dest);
    std::vector<Flushes::Seen> all;
    long exchange = -1;
    {
      Flushes f;
      ASSERT_EQ(install(f, update), succeeded);
      all = f.seen;
      exchange = f.atExchange.load();
    }
    ASSERT_GE(exchange, 1) << "the copy was not flushed before the exchange";
    ASSERT_LT(static_cast<size_t>(exchange), all.size()) << "the exchange was not flushed";
    // The flush right after the second rename is the install folder's: the exchange.
    EXPECT_EQ(all[exchange].path, apps);
    EXPECT_FALSE(all[exchange].volume);

    for (long n = 0; n < static_cast<long>(all.size()); ++n) {
      SCOPED_TRACE("flush " + std::to_string(n) + " of " + std::to_string(all.size()) + " (" +
                   all[n].path + (all[n].volume ? ", the whole file system)" : ")"));
      Flushes f;
      f.refused = n;
      const json result = install(f, update);
      const long at = f.atExchange.load();
      const bool refusedBefore = at < 0 || n < at;
      if (refusedBefore) {
        // Stopped before the exchange: the installed copy (or nothing) as it was, the
        // staged copy gone, no Dock tile, and done never said.
        EXPECT_NE(result, succeeded);
        EXPECT_FALSE(result.value("unflushed", false));
        EXPECT_EQ(names(), update ? std::vector<std::string>{"Halvik.app"} : std::vector<std::string>{});
        if (update) EXPECT_EQ(treeOf(dest), oldTree);
        EXPECT_FALSE(setup->installed);
        EXPECT_EQ(tilesFor(dest), 0);
      } else if (n == at) {
        // The exchange itself: in place, said so, nothing built on it, the old copy kept
        // aside for the next start to judge.
        EXPECT_EQ(result, placedUnsavedResult());
        EXPECT_EQ(setup->installed, dest);
        EXPECT_EQ(treeOf(dest), treeOf(payload));
        EXPECT_EQ(names().size(), update ? 2u : 1u);
        EXPECT_EQ(tilesFor(dest), 0);
        EXPECT_FALSE(pathThere(settingsFile()));
      } else if (all[n].path.rfind(std::string(home.path()) + "/.local/share/applications", 0) == 0) {
        // The launcher entry the disk wouldn't take: the install is done, and its result
        // says the app won't be among the applications, rather than passing over it.
        EXPECT_EQ(result.value("code", -1), 0);
        EXPECT_TRUE(result.value("ok", false));
        ASSERT_TRUE(result.contains("notes")) << result.dump();
        ASSERT_EQ(result["notes"].size(), 1u) << result.dump();
        EXPECT_EQ(result["notes"][0].get<std::string>().rfind("Halvik won’t appear among the applications: ", 0), 0u)
            << result.dump();
        EXPECT_EQ(treeOf(dest), treeOf(payload));
      } else {
        // After the exchange was on the disk: the install is done whatever else fails.
        EXPECT_EQ(result, succeeded);
        EXPECT_EQ(treeOf(dest), treeOf(payload));
      }
      EXPECT_FALSE(setup->busy);
    }
  }
  stageTesting::copyTool.clear();
}

// The same, by name rather than by number: the install folder's flushes refused from the
// exchange on.
TEST_F(OneFlushRefused, TheInstallFolderRefusedMeansInPlaceButNotConfirmed) {
  Flushes f;
  f.refusedPath = apps;
  f.onlyAfterExchange = true;
  const json result = install(f, true);
  EXPECT_EQ(result, placedUnsavedResult());
  EXPECT_EQ(setup->installed, dest);
  EXPECT_FALSE(pathThere(dest + "/Contents/old-only"));
  EXPECT_EQ(tilesFor(dest), 0);
  // The log says the same sentence, as an install in place rather than a refusal.
  const std::string log = testing::readFile(apps + "/.library/Logs/HalvikSetup.log");
  EXPECT_NE(log.find(std::string("install: in place, not confirmed by the disk: ") + placedUnsaved),
            std::string::npos)
      << log;
}

TEST_F(OneFlushRefused, EachFlushOfTheUninstallIsActedOn) {
  auto uninstall = [&](Flushes& f) {
    for (const auto& e : fs::directory_iterator(apps)) fs::remove_all(e.path());
    installOld();
    start({"HalvikSetup", "--mode", "uninstall", "--dir", dest});
    f.install();
    return runMain(setup->uninstall(json::object(), 5));
  };
  installOld();
  const auto oldTree = treeOf(dest);
  std::vector<Flushes::Seen> all;
  {
    Flushes f;
    ASSERT_EQ(uninstall(f), succeeded);
    all = f.seen;
  }
  // The set-aside is flushed before anything is deleted.
  long setAside = -1;
  for (size_t i = 0; i < all.size() && setAside < 0; ++i)
    if (all[i].path == apps) setAside = static_cast<long>(i);
  ASSERT_GE(setAside, 0) << "the set-aside was never flushed";

  for (long n = 0; n < static_cast<long>(all.size()); ++n) {
    SCOPED_TRACE("flush " + std::to_string(n) + " of " + std::to_string(all.size()) + " (" +
                 all[n].path + ")");
    Flushes f;
    f.refused = n;
    const json result = uninstall(f);
    if (n <= setAside) {
      // Not known to be set aside: nothing deleted, the app back at its name.
      EXPECT_NE(result, succeeded);
      EXPECT_EQ(treeOf(dest), oldTree);
      EXPECT_EQ(names(), std::vector<std::string>{"Halvik.app"});
    } else {
      EXPECT_EQ(result, succeeded);
      EXPECT_FALSE(pathThere(dest));
    }
  }
}

}  // namespace
}  // namespace hv
