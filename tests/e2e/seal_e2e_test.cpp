// The seal end to end: the real halvik-setup in test mode, its bundle's payload sealed by
// the build. `status --verify` names each kind of damage on an installed copy and ends
// with its own status; `install --if-needed` repairs each of them, and never calls a copy
// of another account current; a link at the app's name is shown as a link and treated
// one way by the uninstall and its check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;  // seconds a whole install may take on a busy machine

class SealE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
    dest = apps + "/Halvik.app";
  }

  struct Ended {
    std::optional<int> status;
    std::vector<std::string> out;
    std::string err;
    std::string said() const {
      std::string all;
      for (const auto& l : out) all += "\n  " + l;
      return "stdout:" + all + "\nstderr:\n" + err;
    }
    nlohmann::json last() const {
      if (out.empty()) return nlohmann::json();
      nlohmann::json j = nlohmann::json::parse(out.back(), nullptr, false);
      return j.is_discarded() ? nlohmann::json() : j;
    }
  };

  // A run of the command line; `asNobody`: as the unprivileged account.
  Ended run(std::vector<std::string> args, bool asNobody = false) {
    RunOptions o;
    o.program = builtCommand();
    o.apps = apps;
    o.home = home.path();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    if (asNobody) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 builtCommand()});
      o.program = "/usr/bin/setpriv";
    }
    o.args = std::move(args);
    SetupRun cli(o);
    EXPECT_TRUE(cli.started());
    std::optional<int> status = cli.wait(kRun);
    return {status, cli.lines(), cli.err()};
  }

  TempDir scratch, home;
  std::string apps, dest;
};

struct Damage {
  const char* name;
  std::function<void(const std::string&)> apply;
  const char* kind;  // as status --verify names it
  std::vector<std::string> what;
  const char* path;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"one byte changed",
       [](const std::string& app) {
         std::string icon = readFile(app + "/Contents/Resources/AppIcon.icns");
         icon[icon.size() / 2] ^= 1;
         writeFile(app + "/Contents/Resources/AppIcon.icns", icon);
       },
       "changed", {"digest"}, "Contents/Resources/AppIcon.icns"},
      {"a file cut short",
       [](const std::string& app) { fs::resize_file(app + "/Contents/Resources/AppIcon.icns", 5); },
       "changed", {"size"}, "Contents/Resources/AppIcon.icns"},
      {"a file missing",
       [](const std::string& app) { fs::remove(app + "/Contents/Resources/AppIcon.icns"); },
       "missing", {}, "Contents/Resources/AppIcon.icns"},
      {"an extra file",
       [](const std::string& app) { writeFile(app + "/Contents/MacOS/helper", "#!/bin/sh\n"); },
       "extra", {}, "Contents/MacOS/helper"},
      {"the execute bit gone",
       [](const std::string& app) { ::chmod((app + "/Contents/MacOS/Halvik").c_str(), 0644); },
       "changed", {"mode"}, "Contents/MacOS/Halvik"},
      {"a link where a file was",
       [](const std::string& app) {
         fs::remove(app + "/Contents/Resources/AppIcon.icns");
         fs::create_symlink("/etc/hostname", app + "/Contents/Resources/AppIcon.icns");
       },
       "changed", {"type"}, "Contents/Resources/AppIcon.icns"},
      {"an item of another account",
       [](const std::string& app) {
         ASSERT_EQ(::lchown((app + "/Contents/Info.plist").c_str(), kNobody, kNobody), 0);
       },
       "changed", {"owner"}, "Contents/Info.plist"},
  };
  return all;
}

TEST_F(SealE2E, VerifyNamesEachDamageAndIfNeededRepairsIt) {
  Ended put = run({"install", "--no-dock"});
  ASSERT_EQ(put.status, 0) << put.said();
  Ended clean = run({"status", "--verify", "--json"});
  ASSERT_EQ(clean.status, 0) << clean.said();
  ASSERT_EQ(clean.last()["installed"].size(), 1u) << clean.said();
  EXPECT_EQ(clean.last()["installed"][0]["whole"], true) << clean.said();
  EXPECT_EQ(clean.last()["installed"][0]["sealed"], true) << clean.said();
  EXPECT_EQ(clean.last()["installed"][0]["differences"], nlohmann::json::array());

  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    if (std::string(d.what.empty() ? "" : d.what[0]) == "owner" && !isRoot()) continue;
    d.apply(dest);
    Ended verified = run({"status", "--verify", "--json"});
    EXPECT_EQ(verified.status, 6) << verified.said();
    const nlohmann::json copy = verified.last()["installed"][0];
    EXPECT_EQ(copy["whole"], false);
    EXPECT_EQ(copy["differences"],
              nlohmann::json::array({{{"path", d.path}, {"kind", d.kind}, {"what", d.what}}}))
        << verified.said();
    // In words, the same.
    Ended words = run({"status", "--verify"});
    EXPECT_EQ(words.status, 6) << words.said();
    bool named = false;
    for (const std::string& line : words.out) named |= line.find(d.path) != std::string::npos;
    EXPECT_TRUE(named) << words.said();
    // Without --verify the copy is shown damaged, and the run is done.
    Ended plain = run({"status"});
    EXPECT_EQ(plain.status, 0) << plain.said();
    ASSERT_FALSE(plain.out.empty());
    EXPECT_NE(plain.out[0].find(", damaged,"), std::string::npos) << plain.said();

    Ended repaired = run({"install", "--if-needed", "--no-dock", "--json"});
    EXPECT_EQ(repaired.status, 0) << repaired.said();
    EXPECT_EQ(repaired.last().value("action", ""), "replaced") << repaired.said();
    Ended after = run({"status", "--verify", "--json"});
    EXPECT_EQ(after.status, 0) << after.said();
    EXPECT_EQ(after.last()["installed"][0]["whole"], true) << after.said();
    Ended again = run({"install", "--if-needed", "--no-dock", "--json"});
    EXPECT_EQ(again.last().value("action", ""), "already-current") << again.said();
  }
}

TEST_F(SealE2E, IfNeededRepairsAMissingRegistration) {
  ASSERT_EQ(run({"install", "--no-dock"}).status, 0);
  const std::string entries = home.path() + "/.local/share/applications";
  const std::string icons = home.path() + "/.local/share/icons";
  ASSERT_TRUE(fs::exists(entries + "/ai.halvik.desktop.desktop"));
  for (const std::string& gone : {entries + "/ai.halvik.desktop.desktop", icons}) {
    SCOPED_TRACE(gone);
    fs::remove_all(gone);
    Ended check = run({"install", "--if-needed", "--no-dock", "--check", "--json"});
    EXPECT_EQ(check.last().value("action", ""), "would-replace") << check.said();
    Ended repaired = run({"install", "--if-needed", "--no-dock", "--json"});
    EXPECT_EQ(repaired.last().value("action", ""), "replaced") << repaired.said();
    EXPECT_TRUE(fs::exists(gone));
    Ended again = run({"install", "--if-needed", "--no-dock", "--json"});
    EXPECT_EQ(again.last().value("action", ""), "already-current") << again.said();
  }
  // A run that asks for the Dock finds no tile, and puts it there.
  Ended docked = run({"install", "--if-needed", "--json"});
  EXPECT_EQ(docked.last().value("action", ""), "replaced") << docked.said();
  Ended again = run({"install", "--if-needed", "--json"});
  EXPECT_EQ(again.last().value("action", ""), "already-current") << again.said();
}

// A copy of another account's in a folder every account may write: root replaces it, an
// ordinary account is refused, and neither calls it current.
TEST_F(SealE2E, IfNeededNeverCallsAnotherAccountsCopyCurrent) {
  if (!isRoot()) GTEST_SKIP() << "needs root to give a copy to another account";
  ASSERT_EQ(::chmod(apps.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
  ASSERT_EQ(run({"install", "--no-dock"}).status, 0);
  ASSERT_TRUE(giveTree(dest, kNobody, kNobody));
  // The logs and caches of the test's library are the next run's to write.
  ASSERT_TRUE(giveTree(apps + "/.library", kNobody, kNobody));
  ASSERT_TRUE(giveTree(home.path() + "/.local", kNobody, kNobody));

  // The copy is theirs: root's run replaces it with its own.
  Ended root = run({"install", "--if-needed", "--no-dock", "--json"});
  EXPECT_EQ(root.status, 0) << root.said();
  EXPECT_EQ(root.last().value("action", ""), "replaced") << root.said();
  struct stat st;
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((dest + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Now the copy is root's: the ordinary account is refused, by the check and the run.
  ASSERT_TRUE(giveTree(apps + "/.library", kNobody, kNobody));
  ASSERT_TRUE(giveTree(home.path() + "/.local", kNobody, kNobody));
  Ended check = run({"install", "--if-needed", "--no-dock", "--check", "--json"}, true);
  EXPECT_EQ(check.status, 1) << check.said();
  EXPECT_EQ(check.last().value("action", ""), "refused") << check.said();
  Ended user = run({"install", "--if-needed", "--no-dock", "--json"}, true);
  EXPECT_EQ(user.status, 1) << user.said();
  EXPECT_EQ(user.last().value("action", ""), "refused") << user.said();
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A link at the app's name leads to a copy elsewhere: status shows the link as one, and
// the uninstall and its check both find nothing to remove there.
TEST_F(SealE2E, ALinkAtTheAppsNameIsShownAsALinkAndNotRemoved) {
  const std::string tools = apps + "/Tools";
  ASSERT_EQ(run({"install", "--dir", tools, "--no-dock"}).status, 0);
  fs::create_symlink(tools + "/Halvik.app", dest);
  Ended status = run({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.said();
  const nlohmann::json s = status.last();
  ASSERT_EQ(s["links"].size(), 1u) << status.said();
  EXPECT_EQ(s["links"][0]["path"], dest);
  EXPECT_EQ(s["links"][0]["target"], tools + "/Halvik.app");
  for (const nlohmann::json& copy : s["installed"]) EXPECT_NE(copy["path"], dest);

  for (const std::vector<std::string>& given :
       {std::vector<std::string>{"--dir", dest}, std::vector<std::string>{"--dir", apps}}) {
    SCOPED_TRACE(given[1]);
    for (bool ifPresent : {true, false}) {
      std::vector<std::string> args = {"uninstall", "--json"};
      args.insert(args.end(), given.begin(), given.end());
      if (ifPresent) args.push_back("--if-present");
      std::vector<std::string> checked = args;
      checked.push_back("--check");
      Ended check = run(checked);
      Ended real = run(args);
      EXPECT_EQ(check.status, real.status) << check.said() << real.said();
      EXPECT_EQ(real.status, ifPresent ? 0 : 1) << real.said();
      EXPECT_EQ(check.last().value("action", ""), "absent") << check.said();
      EXPECT_EQ(real.last().value("action", ""), "absent") << real.said();
      EXPECT_TRUE(fs::is_symlink(dest));
      EXPECT_TRUE(fs::exists(tools + "/Halvik.app/Contents/Info.plist"));
    }
  }
}

}  // namespace
