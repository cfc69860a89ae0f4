// Where the installed copies are and what each is: discovery (no link taken for a copy, no
// copy listed twice, the launcher entry's bundle only when it is the app), the one meaning
// of a copy that is the payload over again, its registration, and the status lines.
#include "main/apps/copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/status.h"
#include "main/constants.h"
#include "main/dock/dock.h"
#include "main/dock/launcher.h"
#include "main/location/location.h"
#include "platform/async/runtime.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/files/seal.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::makeDirs;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

class CopiesTest : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    ScratchSetupTest::SetUp();
    apps = scratch.path();
    payload = payloadDir.path() + "/Halvik.app";
    makeApp(payload);
  }

  static void makeApp(const std::string& path) {
    testing::makeBundle(path, appId);
    writeFile(path + "/Contents/MacOS/Halvik", "#!/bin/sh\nexec sleep 60\n");
    ::chmod((path + "/Contents/MacOS/Halvik").c_str(), 0755);
    writeFile(path + "/Contents/Resources/data.bin", std::string(100000, 'd'));
    writeFile(path + "/Contents/Resources/empty", "");
    ::symlink("data.bin", (path + "/Contents/Resources/start").c_str());
  }

  void copyTo(const std::string& to) {
    fs::remove_all(to);
    fs::copy(payload, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void registerAt(const std::string& path) { runMain(setup->registerApp(path, false)); }

  testing::TempDir payloadDir;
  std::string apps, payload;
};

TEST_F(CopiesTest, ACopyIsThePayloadOverAgainOnlyWhenEveryItemMatches) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"an exact copy", [](const std::string&) {}, true},
      {"one byte changed",
       [](const std::string& c) {
         std::string data = readFile(c + "/Contents/Resources/data.bin");
         data[5] = 'x';
         writeFile(c + "/Contents/Resources/data.bin", data);
       },
       false},
      {"an empty file given content",
       [](const std::string& c) { writeFile(c + "/Contents/Resources/empty", "x"); }, false},
      {"an extra file", [](const std::string& c) { writeFile(c + "/Contents/more", "x"); }, false},
      {"the program without its execute bit",
       [](const std::string& c) { ::chmod((c + "/Contents/MacOS/Halvik").c_str(), 0644); },
       false},
      {"the program writable by everyone",
       [](const std::string& c) { ::chmod((c + "/Contents/MacOS/Halvik").c_str(), 0666); },
       false},
      {"a link retargeted",
       [](const std::string& c) {
         fs::remove(c + "/Contents/Resources/start");
         fs::create_symlink("empty", c + "/Contents/Resources/start");
       },
       false},
      {"half its files missing",
       [](const std::string& c) { fs::remove_all(c + "/Contents/Resources"); }, false},
  };
  const std::string dest = apps + "/Halvik.app";
  for (bool sealed : {true, false}) {
    fs::remove_all(payload + "/Contents/_CodeSignature");
    if (sealed) ASSERT_TRUE(platform::writeSeal(payload));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", without a seal"));
      copyTo(dest);
      c.change(dest);
      EXPECT_EQ(sameAsPayload(payload, dest), c.same);
    }
  }
  // The copy's own seal is the payload's.
  ASSERT_TRUE(platform::writeSeal(payload));
  copyTo(dest);
  ASSERT_TRUE(sameAsPayload(payload, dest));
  writeFile(dest + "/" + platform::sealPath, "halvik-seal 1\nd 0755 0 - .\n");
  EXPECT_FALSE(sameAsPayload(payload, dest));
  // A seal that can't be read vouches for nothing, even for an exact copy.
  copyTo(dest);
  writeFile(payload + "/" + platform::sealPath, "damaged");
  writeFile(dest + "/" + platform::sealPath, "damaged");
  EXPECT_FALSE(sameAsPayload(payload, dest));
}

TEST_F(CopiesTest, ALinkAtTheNameOrToTheFolderIsNoCurrentCopy) {
  ASSERT_TRUE(platform::writeSeal(payload));
  const std::string elsewhere = scratch.path() + "/Elsewhere/Halvik.app";
  makeDirs(scratch.path() + "/Elsewhere");
  copyTo(elsewhere);
  ASSERT_TRUE(sameAsPayload(payload, elsewhere));
  // The app's name is a link to that very copy.
  const std::string dest = apps + "/Halvik.app";
  fs::create_symlink(elsewhere, dest);
  EXPECT_FALSE(isCopy(dest));
  EXPECT_FALSE(sameAsPayload(payload, dest));
  // Reached through a folder that is a link.
  fs::create_symlink(scratch.path() + "/Elsewhere", scratch.path() + "/Via");
  EXPECT_FALSE(sameAsPayload(payload, scratch.path() + "/Via/Halvik.app"));
  // Discovery lists the link as a link, and never as a copy.
  EXPECT_EQ(linksAtNames(), std::vector<std::string>{dest});
  for (const std::string& copy : installedCopies()) EXPECT_NE(copy, dest);
  EXPECT_EQ(appAt(apps), std::nullopt);
  EXPECT_TRUE(copiesAt(dest).empty());
  EXPECT_EQ(copyToRemove(), std::nullopt);
  const command::Status s = command::readStatus();
  EXPECT_TRUE(s.copies.empty());
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].target, elsewhere);
  bool shown = false;
  for (const std::string& line : command::statusLines(s))
    shown |= line == "Link: " + dest + " \u2192 " + elsewhere + " (a link, not a copy of Halvik)";
  EXPECT_TRUE(shown);
}

TEST_F(CopiesTest, AnotherAccountsCopyIsNeverCurrent) {
  if (!testing::isRoot()) GTEST_SKIP() << "not root: no copy can be given to another account";
  ASSERT_TRUE(platform::writeSeal(payload));
  const std::string dest = apps + "/Halvik.app";
  copyTo(dest);
  ASSERT_TRUE(sameAsPayload(payload, dest));
  ASSERT_TRUE(testing::giveTree(dest, testing::kNobody, testing::kNobody));
  EXPECT_FALSE(sameAsPayload(payload, dest));
  // One item of theirs is enough.
  ASSERT_TRUE(testing::giveTree(dest, 0, 0));
  ASSERT_EQ(::lchown((dest + "/Contents/Resources/start").c_str(), testing::kNobody, 0), 0);
  EXPECT_FALSE(sameAsPayload(payload, dest));
  // Without a seal, the owner counts as much.
  fs::remove_all(payload + "/Contents/_CodeSignature");
  copyTo(dest);
  ASSERT_TRUE(sameAsPayload(payload, dest));
  ASSERT_TRUE(testing::giveTree(dest, testing::kNobody, testing::kNobody));
  EXPECT_FALSE(sameAsPayload(payload, dest));
}

TEST_F(CopiesTest, TheRegistrationCountsInCurrent) {
  ASSERT_TRUE(platform::writeSeal(payload));
  const std::string dest = apps + "/Halvik.app";
  copyTo(dest);
  ASSERT_TRUE(sameAsPayload(payload, dest));
  EXPECT_FALSE(current(payload, dest, false)) << "no launcher entry yet";
  registerAt(dest);
  const std::string entry = platform::entryPathFor(dataHome(), appId);
  ASSERT_TRUE(exists(entry));
  EXPECT_TRUE(current(payload, dest, false));
  // The Dock asked for: its tile is part of the registration.
  EXPECT_FALSE(current(payload, dest, true));
  dockAdd(dest);
  EXPECT_TRUE(current(payload, dest, true));
  dockRemove(dest);
  // An entry that starts another copy is not this copy's registration.
  const std::string other = apps + "/Halvik Desktop.app";
  copyTo(other);
  registerAt(other);
  EXPECT_FALSE(current(payload, dest, false));
  registerAt(dest);
  EXPECT_TRUE(current(payload, dest, false));
  // The entry gone.
  fs::remove(entry);
  EXPECT_FALSE(current(payload, dest, false));
  registerAt(dest);
  EXPECT_TRUE(current(payload, dest, false));
}

TEST_F(CopiesTest, TheRegistrationsIconCountsWhenTheAppHasOne) {
  // The sample app carries an icon: its drawn sizes are part of the registration.
  const std::string dest = apps + "/Halvik.app";
  fs::remove_all(payload);
  fs::copy(testing::sampleApp(), payload, fs::copy_options::recursive);
  copyTo(dest);
  registerAt(dest);
  ASSERT_TRUE(fs::exists(dataHome() + "/icons/hicolor/16x16/apps/" + appId + ".png"));
  EXPECT_TRUE(current(payload, dest, false));
  fs::remove_all(dataHome() + "/icons");
  EXPECT_FALSE(current(payload, dest, false));
  registerAt(dest);
  EXPECT_TRUE(current(payload, dest, false));
}

TEST_F(CopiesTest, DiscoveryListsEachCopyOnceAndOnlyTheApp) {
  const std::string dest = apps + "/Halvik.app";
  copyTo(dest);
  // The launcher entry records the copy already found in the application folder.
  registerAt(dest);
  EXPECT_EQ(launcherCopy(), dest);
  EXPECT_EQ(installedCopies(), std::vector<std::string>{dest});
  // A copy below an application folder is found through the entry, once.
  const std::string tools = apps + "/Tools/Halvik.app";
  makeDirs(apps + "/Tools");
  copyTo(tools);
  registerAt(tools);
  EXPECT_EQ(installedCopies(), (std::vector<std::string>{dest, tools}));
  // An entry that starts another app's bundle names no copy of this one.
  const std::string stranger = apps + "/Tools/Other.app";
  copyTo(stranger);
  std::string plist = readFile(stranger + "/Contents/Info.plist");
  plist.replace(plist.find(appId), appId.size(), "com.example.other");
  writeFile(stranger + "/Contents/Info.plist", plist);
  const std::string entry = platform::entryPathFor(dataHome(), appId);
  std::string text = readFile(entry);
  for (size_t at; (at = text.find(tools)) != std::string::npos;)
    text.replace(at, tools.size(), stranger);
  writeFile(entry, text);
  EXPECT_EQ(launcherCopy(), std::nullopt);
  EXPECT_EQ(installedCopies(), std::vector<std::string>{dest});
}

TEST_F(CopiesTest, StatusSaysWholeOnlyForACopyThatMatchesItsSeal) {
  const std::string dest = apps + "/Halvik.app";
  // Without a seal: not sealed, never whole.
  copyTo(dest);
  command::InstalledCopy c = command::describeCopy(dest, true);
  EXPECT_FALSE(c.sealed);
  EXPECT_FALSE(c.whole);
  EXPECT_FALSE(command::isDamaged(c));
  ASSERT_TRUE(platform::writeSeal(payload));
  copyTo(dest);
  c = command::describeCopy(dest, true);
  EXPECT_TRUE(c.sealed);
  EXPECT_TRUE(c.whole);
  // Every difference is listed with --verify, the first settles it without.
  ::chmod((dest + "/Contents/MacOS/Halvik").c_str(), 0600);
  fs::remove(dest + "/Contents/Resources/empty");
  c = command::describeCopy(dest, true);
  EXPECT_FALSE(c.whole);
  EXPECT_TRUE(command::isDamaged(c));
  EXPECT_EQ(c.differences.size(), 2u);
  c = command::describeCopy(dest, false);
  EXPECT_FALSE(c.whole);
  EXPECT_TRUE(command::isDamaged(c));
  // A version that holds control characters is printed escaped.
  copyTo(dest);
  std::string plist = readFile(dest + "/Contents/Info.plist");
  plist.replace(plist.find("</dict>"), 7,
                "<key>CFBundleShortVersionString</key><string>1.0\x1b[2J</string></dict>");
  writeFile(dest + "/Contents/Info.plist", plist);
  const command::Status s = command::readStatus();
  ASSERT_EQ(s.copies.size(), 1u);
  ASSERT_EQ(s.copies[0].version, "1.0\x1b[2J");
  for (const std::string& line : command::statusLines(s))
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

}  // namespace
}  // namespace hv
