// The command line run outside a desktop session (another account through sudo, a remote
// login without a user bus): the settings store is dconf's, and without a session bus it
// drops every change. The app is installed all the same; the result says the Dock wasn't
// changed and why, and `status` says what is really among the desktop's favourites. Run
// outside test mode, as such a run is, with every folder it touches in a scratch home.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;

struct Answer {
  std::optional<int> status;
  nlohmann::json last;  // the last JSON object written
  std::string said;
};

class NoSessionE2E : public ::testing::Test {
 protected:
  Answer run(std::vector<std::string> args) {
    RunOptions o;
    o.program = builtCommand();
    o.home = home;
    o.env = {{"GSETTINGS_BACKEND", "dconf"},
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", top.path()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + top.path() + "/no-bus"},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    args.push_back("--json");
    o.args = std::move(args);
    SetupRun cli(std::move(o));
    Answer a;
    a.status = cli.wait(kRun);
    for (const std::string& line : cli.lines()) {
      a.said += line + "\n";
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) a.last = j;
    }
    a.said += cli.err();
    return a;
  }

  TempDir top;
  std::string home = top.path() + "/home";
  std::string apps = home + "/Applications";
};

TEST_F(NoSessionE2E, TheAppIsInstalledAndTheResultSaysTheDockWasNotChanged) {
  makeDirs(apps);
  Answer installed = run({"install", "--dir", apps});
  ASSERT_EQ(installed.status, 0) << installed.said;
  EXPECT_EQ(installed.last.value("action", ""), "installed") << installed.said;
  EXPECT_EQ(installed.last["notes"],
            nlohmann::json::array({"The Dock wasn\u2019t changed: no desktop session was found."}))
      << installed.said;
  EXPECT_TRUE(fs::is_regular_file(apps + "/Halvik.app/Contents/MacOS/Halvik"));

  Answer status = run({"status", "--dir", apps});
  ASSERT_EQ(status.status, 0) << status.said;
  EXPECT_EQ(status.last["favorite"], false) << status.said;

  Answer uninstalled = run({"uninstall", "--dir", apps + "/Halvik.app"});
  ASSERT_EQ(uninstalled.status, 0) << uninstalled.said;
  EXPECT_EQ(uninstalled.last.value("action", ""), "removed") << uninstalled.said;
  EXPECT_FALSE(fs::exists(apps + "/Halvik.app"));
}

}  // namespace
