// The app on a Linux desktop: its launcher entry, its icon in the hicolor theme and its
// place among GNOME Shell's favourites, through the install and uninstall flows over
// real folders, the real org.gnome.shell schema and GSettings' keyfile store in a
// scratch folder (never the user's own settings). Entries are checked by the desktop's
// own validator and read back by GIO as a launcher would.
#include "main/dock/launcher.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main/constants.h"
#include "main/install/stage.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/favorites.h"
#include "support/install_scene.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

const json succeeded = {{"ok", true}, {"code", 0}};

// GSettings reads its store's place once per process, so the private store is set up
// before anything in this process touches GLib.
TempDir& settingsHome() {
  static TempDir* dir = new TempDir;
  return *dir;
}
const bool privateSettings = [] {
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", settingsHome().path().c_str(), 1);
  return true;
}();

const std::vector<std::string> others = {"org.gnome.Nautilus.desktop", "firefox-esr.desktop",
                                         "org.gnome.Terminal.desktop"};

void setFavorites(const std::vector<std::string>& list) {
  GSettings* s = g_settings_new("org.gnome.shell");
  std::vector<const gchar*> items;
  for (const auto& i : list) items.push_back(i.c_str());
  items.push_back(nullptr);
  ASSERT_TRUE(g_settings_set_strv(s, "favorite-apps", items.data()));
  g_settings_sync();
  g_object_unref(s);
}

std::vector<std::string> withApp() {
  std::vector<std::string> list = others;
  list.push_back("ai.halvik.desktop.desktop");
  return list;
}

// desktop-file-validate's verdict: empty when the entry is valid, else what it said.
std::string validatorSays(const std::string& entry) {
  std::string out = entry + ".validate";
  int status = std::system(("desktop-file-validate '" + entry + "' >'" + out + "' 2>&1").c_str());
  std::string said = testing::readFile(out);
  fs::remove(out);
  return status == 0 && said.empty() ? ""
         : said.empty()              ? "exit status " + std::to_string(status)
                                     : said;
}

class LauncherTest : public testing::InstallScene {
 protected:
  void SetUp() override {
    ASSERT_TRUE(privateSettings);
    ASSERT_TRUE(platform::favorites()) << "the org.gnome.shell schema is not installed";
    setFavorites(others);
    InstallScene::SetUp();
  }

  json install(const json& options) {
    start({"HalvikSetup"});
    return runMain(setup->install(options, 7));
  }
  json uninstall(const std::string& target) {
    start({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    return runMain(setup->uninstall(json::object(), 5));
  }

  std::string data() const { return home.path() + "/.local/share"; }
  std::string entry() const { return data() + "/applications/ai.halvik.desktop.desktop"; }
  std::vector<std::string> icons() const {
    std::vector<std::string> out;
    std::error_code e;
    for (const auto& f : fs::recursive_directory_iterator(data() + "/icons", e))
      if (f.path().filename() == "ai.halvik.desktop.png") out.push_back(f.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code e;
    for (const auto& f : fs::directory_iterator(data() + "/applications", e))
      if (f.path().extension() == ".desktop") out.push_back(f.path().filename());
    return out;
  }
};

TEST(ExecArgument, QuotesAndEscapesAsTheDesktopEntryRulesAsk) {
  struct Case {
    std::string arg, exec;
  } cases[] = {
      {"/Applications/Halvik.app/Contents/MacOS/Halvik",
       "\"/Applications/Halvik.app/Contents/MacOS/Halvik\""},
      {"/A b/Halvik", "\"/A b/Halvik\""},
      {"/a\"q\"/x", "\"/a\\\"q\\\"/x\""},
      {"/a$HOME`id`/x", "\"/a\\$HOME\\`id\\`/x\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/100%/x", "\"/100%%/x\""},
      {"/a'b;c&d|e<f>g(h)*?#~", "\"/a'b;c&d|e<f>g(h)*?#~\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::execArgument(c.arg), c.exec) << c.arg;
}

TEST(DesktopEntryText, RefusesWhatNoEntryCanCarryAndReadsBackItsTryExec) {
  platform::LauncherApp app{"ai.halvik.desktop", "Halvik",
                            "/A\\b c/Halvik.app/Contents/MacOS/Halvik", "", "Halvik"};
  std::optional<std::string> text = platform::desktopEntryText(app, true);
  ASSERT_TRUE(text);
  // A backslash in a quoted argument takes four in the file.
  EXPECT_NE(text->find("Exec=\"/A\\\\\\\\b c/Halvik.app"), std::string::npos) << *text;
  EXPECT_EQ(platform::entryTryExec(*text), app.program);
  EXPECT_NE(text->find("Icon=ai.halvik.desktop\n"), std::string::npos);
  EXPECT_EQ(platform::desktopEntryText(app, false)->find("Icon="), std::string::npos);
  for (std::string bad :
       {std::string("/a\nb/Halvik"), std::string("/a\x01/H"), std::string("/\xff/H")}) {
    app.program = bad;
    EXPECT_FALSE(platform::desktopEntryText(app, true)) << bad;
  }
  EXPECT_EQ(platform::entryTryExec("[Other]\nTryExec=/x\n"), std::nullopt);
  EXPECT_EQ(platform::entryTryExec("[Desktop Entry]\nTryExecX=/x\nTryExec = /y\\sz\n"), "/y z");
}

TEST(DesktopTools, AMissingToolIsSkippedAndAHangingOneIsStopped) {
  TempDir bin;
  testing::writeFile(bin / "slow-tool", "#!/bin/sh\nexec /bin/sleep 30\n");
  testing::writeFile(bin / "failing-tool", "#!/bin/sh\nexit 3\n");
  testing::writeFile(bin / "good-tool", "#!/bin/sh\nexit 0\n");
  for (const char* t : {"slow-tool", "failing-tool", "good-tool"}) ::chmod((bin / t).c_str(), 0755);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  struct Case {
    std::string tool, said;
  } cases[] = {
      {"update-desktop-database", "skipped update-desktop-database: not installed"},
      {"slow-tool", "stopped slow-tool: it took longer than 1 s"},
      {"failing-tool", "failing-tool ended with status 3"},
      {"good-tool", "ran good-tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::runDesktopTool(c.tool, {}, 1), c.said);
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(LauncherTest, AnInstallListsTheAppWithItsIconAndKeepsItInTheDock) {
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  const std::string program = apps + "/Halvik.app/Contents/MacOS/Halvik";
  ASSERT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(validatorSays(entry()), "");
  const std::string text = testing::readFile(entry());
  EXPECT_NE(text.find("\nName=Halvik\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=Halvik\n"), std::string::npos) << text;
  EXPECT_EQ(platform::entryTryExec(text), program);

  // Every size up to the sample icon's own 512 px, each a PNG of that size.
  std::vector<std::string> written = icons();
  EXPECT_EQ(written.size(), platform::iconSizes.size());
  for (int size : platform::iconSizes) {
    const std::string n = std::to_string(size);
    const std::string icon =
        data() + "/icons/hicolor/" + n + "x" + n + "/apps/ai.halvik.desktop.png";
    int w = 0, h = 0;
    EXPECT_TRUE(gdk_pixbuf_get_file_info(icon.c_str(), &w, &h)) << icon;
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
  }
  // The cache tool ran over the theme folder.
  EXPECT_TRUE(fs::exists(data() + "/icons/hicolor/icon-theme.cache"));

  EXPECT_EQ(platform::favorites(), withApp());
}

// Starts the entry as a launcher does (GIO), and answers the executable the started
// process runs; it is ended afterwards.
std::string launchedProgram(const std::string& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "(GIO refused the entry)";
  GPid pid = 0;
  auto onPid = +[](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; };
  gboolean ok = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, onPid, &pid, nullptr);
  g_object_unref(info);
  if (!ok || pid <= 0) return "(GIO could not start it)";
  std::string exe;
  // The exec happens just after the start.
  for (int i = 0; i < 200 && (exe.empty() || exe.find("/Halvik.app/") == std::string::npos); ++i) {
    std::error_code e;
    exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", e).string();
    if (exe.find("/Halvik.app/") == std::string::npos) ::usleep(50000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return exe;
}

TEST_F(LauncherTest, OddFolderNamesStartTheRightProgram) {
  struct Case {
    std::string folder;
    bool listed;  // GIO looks for the program before undoing "%%": no entry is written then
  } cases[] = {
      {apps + "/My $HOME \"quoted\" `x` \\ & ; 'Apps' (2)", true},
      {apps + "/100% Apps", false},
  };
  for (const Case& c : cases) {
    fs::remove(entry());
    std::error_code ec;
    fs::remove_all(data() + "/icons", ec);
    const json result = install({{"dir", c.folder}, {"desktop", false}});
    const std::string program = c.folder + "/Halvik.app/Contents/MacOS/Halvik";
    ASSERT_EQ(fs::exists(entry()), c.listed) << c.folder;
    if (!c.listed) {
      // Installed, and the result says the app won't be listed, and why; no icon is left
      // in the theme without an entry to show it.
      EXPECT_EQ(result.value("ok", false), true) << result;
      EXPECT_EQ(result["notes"],
                json::array({"Halvik won\u2019t appear among the applications: the desktop "
                             "can\u2019t start a program whose path holds \u201c%\u201d (" +
                             program + ")."}))
          << result;
      EXPECT_EQ(icons(), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(result, succeeded) << c.folder;
    EXPECT_EQ(validatorSays(entry()), "") << c.folder;
    EXPECT_EQ(platform::entryTryExec(testing::readFile(entry())), program);
    EXPECT_EQ(launchedProgram(entry()), program);
  }
  EXPECT_EQ(platform::favorites(), others);
}

TEST_F(LauncherTest, AnUpdateRewritesTheSameEntryAndTheBoxDecidesTheFavourite) {
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  const std::vector<std::string> first = icons();
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  EXPECT_EQ(entries(), std::vector<std::string>{"ai.halvik.desktop.desktop"});
  EXPECT_EQ(icons(), first);
  EXPECT_EQ(platform::favorites(), withApp());
  ASSERT_EQ(install({{"desktop", false}}), succeeded);
  EXPECT_EQ(entries(), std::vector<std::string>{"ai.halvik.desktop.desktop"});
  EXPECT_EQ(platform::favorites(), others);
}

TEST_F(LauncherTest, AnUninstallAfterAnUpdateLeavesNoEntryIconOrFavourite) {
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  // An icon size an older setup wrote, which this one does not.
  testing::writeFile(data() + "/icons/hicolor/1024x1024/apps/ai.halvik.desktop.png", "old");
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  // The update's icon replaced the old one whole: the size it no longer has is gone.
  EXPECT_EQ(icons().size(), platform::iconSizes.size());
  EXPECT_FALSE(fs::exists(data() + "/icons/hicolor/1024x1024/apps/ai.halvik.desktop.png"));
  // The record of the installed files, kept by each install, goes with the copy.
  EXPECT_TRUE(fs::is_regular_file(installRecord(apps + "/Halvik.app")));
  ASSERT_EQ(uninstall(apps + "/Halvik.app"), succeeded);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(icons(), std::vector<std::string>{});
  EXPECT_EQ(platform::favorites(), others);
  EXPECT_FALSE(fs::exists(installRecord(apps + "/Halvik.app")));
}

TEST_F(LauncherTest, AnUninstallKeepsTheEntryOfAnotherCopy) {
  const std::string other = apps + "/Other";
  ASSERT_EQ(install({{"dir", other}, {"desktop", true}}), succeeded);
  ASSERT_EQ(install({{"desktop", true}}), succeeded);
  // The entry now starts the second copy; removing the first leaves it.
  ASSERT_EQ(uninstall(other + "/Halvik.app"), succeeded);
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_EQ(platform::entryTryExec(testing::readFile(entry())),
            apps + "/Halvik.app/Contents/MacOS/Halvik");
  EXPECT_EQ(icons().size(), platform::iconSizes.size());
  EXPECT_EQ(platform::favorites(), withApp());
}

TEST_F(LauncherTest, RemovingTheCopyTheEntryStartsHandsItToTheOtherCopy) {
  struct Case {
    bool firstInDock;
    std::vector<std::string> favourites;
  } cases[] = {{true, withApp()}, {false, others}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstInDock ? "the first copy in the Dock" : "the first copy not in the Dock");
    setFavorites(others);
    const std::string tools = apps + "/Tools";
    ASSERT_EQ(install({{"desktop", c.firstInDock}}), succeeded);
    ASSERT_EQ(install({{"dir", tools}, {"desktop", true}}), succeeded);
    ASSERT_EQ(platform::entryTryExec(testing::readFile(entry())),
              tools + "/Halvik.app/Contents/MacOS/Halvik");
    ASSERT_EQ(uninstall(tools + "/Halvik.app"), succeeded);
    // The copy still installed is the one the desktop lists now, with its icon, and its
    // favourite follows its own Dock tile.
    ASSERT_TRUE(fs::exists(entry()));
    EXPECT_EQ(platform::entryTryExec(testing::readFile(entry())),
              apps + "/Halvik.app/Contents/MacOS/Halvik");
    EXPECT_EQ(icons().size(), platform::iconSizes.size());
    EXPECT_EQ(platform::favorites(), c.favourites);
    ASSERT_EQ(uninstall(apps + "/Halvik.app"), succeeded);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(icons(), std::vector<std::string>{});
    EXPECT_EQ(platform::favorites(), others);
  }
}

TEST_F(LauncherTest, AnAppWithoutAnIconGetsAnEntryWithoutOne) {
  start({"HalvikSetup"});
  TempDir bundleHome;
  const std::string bundle = bundleHome / "Halvik.app";
  testing::makeBundle(bundle, appId);
  // The program the entry starts is there, as in an installed copy.
  testing::writeFile(bundle + "/Contents/MacOS/Halvik", "#!/bin/sh\nexit 0\n");
  ::chmod((bundle + "/Contents/MacOS/Halvik").c_str(), 0755);
  platform::LauncherApp app = launcherApp(bundle);
  EXPECT_EQ(app.iconFile, "");
  EXPECT_EQ(app.name, "Halvik");
  EXPECT_EQ(app.program, bundle + "/Contents/MacOS/Halvik");
  platform::Said said = platform::addLauncherEntry(data(), app);
  EXPECT_EQ(said.front(), "icon skipped: the app names none");
  EXPECT_EQ(testing::readFile(entry()).find("Icon="), std::string::npos);
  EXPECT_EQ(validatorSays(entry()), "");
}

}  // namespace
}  // namespace hv
