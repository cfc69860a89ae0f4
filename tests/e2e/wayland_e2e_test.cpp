// The program on a Wayland session: weston on its headless backend with XWayland, started
// and ended by the test support. The window goes through XWayland and says so once; an
// install through the page ends as it does on X11. Without an X display the program says
// why it cannot open its window, and an X11 session hears nothing about XWayland.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/scene.h"
#include "support/testing.h"
#include "support/wayland_session.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kStart = 60;  // seconds a start may take on a busy machine
constexpr double kRun = 120;   // seconds a whole install may take

const std::string kThroughXWayland =
    "HalvikSetup runs through XWayland: this session is Wayland, and setup needs X11 window "
    "services.\n";

std::shared_ptr<WaylandSession> session;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WaylandE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = std::make_shared<WaylandSession>(); }
  static void TearDownTestSuite() { session.reset(); }

  void SetUp() override {
    ASSERT_TRUE(session->ready()) << session->why();
    apps = scratch / "Applications";
    makeDirs(apps);
  }

  RunOptions options(const std::string& walk) {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.walk = walk;
    o.env = session->environment();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    return o;
  }

  TempDir scratch, home, shots;
  std::string apps;
};

TEST_F(WaylandE2E, TheWindowComesUpThroughXWaylandAndInstallsThroughThePage) {
  // Install with the page's own choices, as a person would, and stay open at the end.
  RunOptions o = options(pressWalk(false, false, true));
  // Shown as a person sees it, so weston's window manager maps and manages it.
  o.env["HV_SETUP_TEST_SEEN"] = "1";
  o.shots = shots.path();
  SetupRun run(o);
  ASSERT_TRUE(run.waitForWalk("ready", kStart)) << run.err() << "\nweston:\n" << session->log();

  std::optional<XWin> win;
  EXPECT_TRUE(waitUntil([&] {
    return (win = windowTitled(run.pid(), "Halvik Setup")).has_value();
  })) << "the window never came up on XWayland's display "
      << session->display();
  if (win) {
    EXPECT_GE(win->width, 1000);
    EXPECT_GE(win->height, 660);
  }

  ASSERT_TRUE(run.waitForWalk("screen ", kRun)) << run.err();
  std::string said;
  for (const std::string& line : run.walk()) said += "\n  " + line;
  EXPECT_EQ(run.walkAfter("screen "), "done ") << said;
  const std::string dest = apps + "/Halvik.app";
  EXPECT_NE(std::find(run.walk().begin(), run.walk().end(), "installed " + dest), run.walk().end())
      << said;
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/Info.plist"));
  // The page was drawn: there is a picture of its last screen.
  EXPECT_TRUE(waitUntil([&] { return pngSize(shots / "done.png").has_value(); }))
      << "no picture of the finished page";

  // Closed as weston's close button closes an X window: the page ends the program.
  if (win) ASSERT_TRUE(askToClose(win->id));
  EXPECT_EQ(run.wait(kStart), 0) << run.err();
  EXPECT_EQ(count(run.err(), kThroughXWayland), 1u) << "standard error:\n" << run.err();
  // The run's log says it too, for whoever reads it later.
  EXPECT_NE(readFile(apps + "/.library/Logs/HalvikSetup.log")
                .find("display: XWayland, on a Wayland session"),
            std::string::npos);
}

// No X server beside the Wayland one (XWayland turned off): a sentence, no crash.
TEST_F(WaylandE2E, WithoutAnXDisplayItSaysWhyAndEnds) {
  RunOptions o = options("");
  o.env["DISPLAY"] = std::nullopt;
  SetupRun run(o);
  EXPECT_EQ(run.wait(kStart), 1) << run.err();
  EXPECT_EQ(run.err(),
            "HalvikSetup cannot open its window: this Wayland session has no X11 display "
            "(DISPLAY is not set), and setup needs X11 window services. Turn on XWayland and "
            "run it again.\n");
  EXPECT_NE(readFile(apps + "/.library/Logs/HalvikSetup.log")
                .find("refused: HalvikSetup cannot open its window: this Wayland session"),
            std::string::npos);
}

// The same program on an X11 session (here XWayland's server, reached as a plain X
// server) says nothing about XWayland.
TEST_F(WaylandE2E, AnX11SessionHearsNothingAboutXWayland) {
  RunOptions o = options(R"JS(window.webkit.messageHandlers.hv.postMessage(
      {id: 0, op: 'quit', args: []});)JS");
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["XDG_SESSION_TYPE"] = "x11";
  SetupRun run(o);
  EXPECT_EQ(run.wait(kStart), 0) << run.err();
  EXPECT_EQ(run.err().find("XWayland"), std::string::npos) << run.err();
}

}  // namespace
