// The uninstall as an unprivileged account, in a child process (root passes every
// permission check): what this account may not remove is refused before anything moves,
// and what it cannot delete part way is put back where the user can find it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/async/runtime.h"
#include "support/testing.h"
#include "support/uninstall_scene.h"

namespace hv {
namespace {

using testing::pathThere;
using testing::readFile;
using testing::writeFile;
using namespace testing::uninstalling;

TEST_F(UninstallTest, ABundleThisAccountMayNotRemoveIsRefusedBeforeAnyProgress) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to run the check as another account";
  // The folder holding the bundle is root's; the unprivileged account may not change it.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + home.path() + "'").c_str()), 0);
  hv::Setup* s = setup.get();
  HookPage* p = page;
  auto status = testing::asNobody([s, p] {
    json result = runMain(s->uninstall(json::object(), 5));
    bool quiet = p->messages().empty();
    return result == testing::errorReply(notAllowed) && quiet && !s->busy;
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "the refusal, without progress events, and busy cleared";
  expectUntouched();
}

TEST_F(NobodyUninstallTest, FilesThatCannotBeDeletedAreMovedBackAndNothingElseIsTouched) {
  // A shared folder inside the bundle (sticky, open to all) holding a file of root's:
  // the lock-flag and permission walk lets it pass, but this account cannot delete it.
  const std::string shared = target + "/Contents/Resources/shared";
  writeFile(shared + "/roots.dat", "root's");
  writeFile(shared + "/mine.dat", "mine");
  rootOwned = {{shared, 01777}, {shared + "/roots.dat", 0}};
  std::optional<json> seen = runAsNobody({{"removeData", true}});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["reply"], testing::errorReply(partial));
  EXPECT_EQ((*seen)["busy"], false);
  std::vector<json> all = (*seen)["events"].get<std::vector<json>>();
  EXPECT_FALSE(phase(all, "files").empty());
  EXPECT_TRUE(phase(all, "links").empty());
  EXPECT_TRUE(phase(all, "clean").empty());

  // What is left is back at the target; what could go, went.
  EXPECT_EQ(readFile(shared + "/roots.dat"), "root's");
  EXPECT_FALSE(pathThere(shared + "/mine.dat"));
  EXPECT_FALSE(pathThere(target + "/Contents/Info.plist"));
  EXPECT_FALSE(pathThere(aside()));
  // The Dock tile, the settings file and the data stay.
  EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
  for (const std::string& p : places) EXPECT_TRUE(pathThere(p)) << p;
}

TEST_F(NobodyUninstallTest, RemainsStayUnderTheSetAsideNameWhenTheTargetIsTakenMeanwhile) {
  const std::string shared = target + "/Contents/Resources/shared";
  writeFile(shared + "/roots.dat", "root's");
  rootOwned = {{shared, 01777}, {shared + "/roots.dat", 0}};
  // Something takes the target's place while the copy is deleted.
  const std::string t = target;
  page->onProgress = [t](const json& e) {
    if (e["phase"] == "files" && !pathThere(t)) writeFile(t + "/new.txt", "new");
  };
  std::optional<json> seen = runAsNobody(json::object());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["reply"], testing::errorReply(partial));
  EXPECT_EQ(readFile(target + "/new.txt"), "new");
  EXPECT_FALSE(pathThere(target + "/Contents"));
  // The child's set-aside name carries the child's process id; the remains are under it.
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(apps)) {
    const std::string name = e.path().filename();
    if (name.rfind(".halvik-remove-", 0) == 0) {
      ++leftovers;
      EXPECT_EQ(readFile(e.path().string() + "/Contents/Resources/shared/roots.dat"), "root's");
    }
  }
  EXPECT_EQ(leftovers, 1);
}

TEST_F(NobodyUninstallTest, AFailedMoveLeavesTheBundleInPlace) {
  struct Case {
    const char* name;
    // Runs in the child, as the unprivileged account, while the closing phase waits.
    std::function<void(const std::string& apps, const std::string& aside)> meanwhile;
    std::string message;
  };
  const Case cases[] = {
      // The folder stops taking changes from this account: a permission refusal.
      {"the folder turned read-only",
       [](const std::string& apps, const std::string&) { ::chmod(apps.c_str(), 0555); },
       notAllowed},
      // Something at the set-aside name that cannot be cleared first.
      {"a set-aside name that cannot be cleared",
       [](const std::string&, const std::string& aside) {
         writeFile(aside + "/inner/file", "x");
         ::chmod((aside + "/inner").c_str(), 0555);
       },
       moveFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(apps.c_str(), 0755);
    const std::string a = apps;
    actOnce(halfWayClosing, [&c, a] {
      c.meanwhile(a, a + "/.halvik-remove-" + std::to_string(::getpid()) + ".app");
    });
    std::optional<json> seen = runAsNobody({{"removeData", true}});
    ::chmod(apps.c_str(), 0755);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["reply"], testing::errorReply(c.message));
    EXPECT_EQ((*seen)["busy"], false);
    EXPECT_TRUE(phase((*seen)["events"].get<std::vector<json>>(), "files").empty());
    EXPECT_TRUE(pathThere(target + "/Contents/Info.plist"));
    EXPECT_EQ(readFile(target + "/Contents/MacOS/Halvik"), std::string(20000, 'x'));
    EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
    EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
  }
}

// A bundle of another account's that every account may change, in a folder of this
// account's: nothing stands in the way of a deletion, yet only a folder of this account's
// is ever set aside and deleted, so it is refused before it moves and nothing is lost.
TEST_F(NobodyUninstallTest, ABundleOfAnotherAccountOpenToAllIsRefusedBeforeItMoves) {
  rootOwned = {{target, 0777}};
  std::optional<json> seen = runAsNobody({{"removeData", true}});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["reply"], testing::errorReply(notAllowed));
  EXPECT_EQ((*seen)["busy"], false);
  const std::vector<json> all = (*seen)["events"].get<std::vector<json>>();
  for (const char* later : {"files", "links", "clean"})
    EXPECT_TRUE(phase(all, later).empty()) << later;
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(pathThere(target + "/Contents/Info.plist"));
  EXPECT_EQ(readFile(target + "/Contents/MacOS/Halvik"), std::string(20000, 'x'));
  for (const auto& e : std::filesystem::directory_iterator(apps))
    EXPECT_NE(e.path().filename().string().rfind(".halvik-remove-", 0), 0u) << e.path();
  EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
  for (const std::string& p : places) EXPECT_TRUE(pathThere(p)) << p;
}

}  // namespace
}  // namespace hv
