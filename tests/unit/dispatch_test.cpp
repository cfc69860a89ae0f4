// The dispatcher, the small operations and the page callbacks, run in process with a
// recording page and window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "main/bridge/desktop.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/scripted_world.h"
#include "support/process_helpers.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::RecordingPage;
using testing::RecordingWindow;
using testing::StdoutCapture;
using testing::TempDir;

// One recorded request to open the folder chooser. The parameters are stored as given, so a test
// can call `refuse` to ask about a folder and `done` to close the chooser, at a time and in an
// order it picks.
struct ChooserCall {
  SetupWindow* parent;
  std::optional<std::string> startAt;
  std::string message, button;
  FolderRefusal refuse;
  std::function<void(std::optional<std::string>)> done;
};

// Fixture that runs a real Setup against recorders. Messages go in through send() and the effects
// are read from page, window, opened, chooser and terminated. Desktop hooks belong to the process,
// not to the Setup, so they are swapped in SetUp and put back in TearDown.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are copied before they are replaced; TearDown assigns this copy back, so lambdas
    // that capture this fixture do not outlive it.
    saved = desktop();
    desktop().openUri = [this](const std::string& uri) { opened.push_back(uri); };
    desktop().chooseFolder = [this](SetupWindow* parent, std::optional<std::string> startAt,
                                    std::string message, std::string button, FolderRefusal refuse,
                                    std::function<void(std::optional<std::string>)> done) {
      chooser.push_back({parent, startAt, message, button, refuse, done});
    };
    // Each test begins with a run outside test mode. One that needs other settings calls start()
    // again, which replaces the Setup, the page and the window.
    start(false);
  }
  void TearDown() override {
    desktop() = saved;
    // Tests point the platform at a world on their own stack, so the pointer is cleared here even
    // when a failed assertion left a test early.
    platform::setWorld(nullptr);
  }

  // A fresh Setup as a run with these settings would make it.
  void start(bool testMode, std::vector<std::string> argv = {"HalvikSetup"},
             std::map<std::string, std::optional<std::string>> vars = {},
             std::optional<std::string> bundleAt = std::nullopt) {
    // emplace does not overwrite, so a value the caller passed in `vars` wins over these defaults.
    // With {"HV_SETUP_SHOTS", path} given, the nullopt for that name below has no effect. In test
    // mode the scratch folder is the value of HV_SETUP_TEST_APPS.
    vars.emplace("HV_SETUP_TEST_APPS", testMode ? std::optional(scratch.path()) : std::nullopt);
    vars.emplace("HV_SETUP_WALK", std::nullopt);
    vars.emplace("HV_SETUP_SHOTS", std::nullopt);
    vars.emplace("HV_SETUP_TEST_DIR", std::nullopt);
    // The arguments and variables must be in place before the Setup is made, so that it starts
    // under them.
    testing::startAs(argv, vars, bundleAt);
    setup = std::make_unique<hv::Setup>();
    auto p = std::make_unique<RecordingPage>();
    // The raw pointer is taken before the move, because Setup owns the page from then on. It holds
    // until the next start(); the same goes for the window, which also ends with
    // setup->win.reset().
    page = p.get();
    setup->web = std::move(p);
    auto w = std::make_unique<RecordingWindow>();
    window = w.get();
    setup->win = std::move(w);
    // Only this counter starts over with each run. `opened` and `chooser` keep their entries
    // across start(), so tests that loop over cases clear them by hand.
    terminated = 0;
    setup->onTerminate = [this] { ++terminated; };
  }

  // Goes straight into the dispatcher on the calling thread, so whatever an operation does at once
  // can be checked as soon as send() returns.
  void send(const json& body) { setup->receive(body, true); }
  // Builds the request as the page would. The tests use id 0 for a message that expects no answer
  // and another id where a reply, or its absence, is to be tied to the request.
  void send(int64_t id, const std::string& op, json args = json::array()) {
    send(json{{"id", id}, {"op", op}, {"args", args}});
  }

  // Runs the main loop until `count` messages have reached the page.
  std::vector<json> awaitMessages(size_t count) {
    // The number of rounds is bounded, so fewer messages than asked for may come back. Callers
    // therefore assert the size before they index the result.
    for (int i = 0; i < 10000 && page->messages().size() < count; ++i) detail::iterateMain(true);
    return page->messages();
  }

  // Members are destroyed in reverse order: the recorded chooser callbacks go first, then the
  // Setup, and the scratch folder it may refer to after that.
  Desktop saved;
  TempDir scratch;
  std::unique_ptr<hv::Setup> setup;
  // Not owned: the current Setup owns both objects, and start() points these at the new pair.
  RecordingPage* page = nullptr;
  RecordingWindow* window = nullptr;
  int terminated = 0;
  std::vector<std::string> opened;
  std::vector<ChooserCall> chooser;
};

// Names must match exactly: other case, surrounding spaces, a shortened name or added words make
// an operation unknown. The id is not 0, so an answer would show up in page->scripts.
TEST_F(DispatchTest, UnknownOpsAreIgnoredWithoutAnswer) {
  for (const char* op : {"nope", "Info", "INFO", " info", "info ", "", "Install", "cancel",
                         "uninstall ", "launch()", "win close"}) {
    SCOPED_TRACE(op);
    send(9, op, json::array({"close"}));
  }
  // One round of the main loop, so that work an operation had merely queued would show before the
  // checks.
  detail::iterateMain(false);
  EXPECT_TRUE(page->scripts.empty());
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(window->miniaturizes, 0);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(chooser.empty());
}

// The long operations answer their own request once their work has ended. Here each ends
// at its first check: nothing to work on, so nothing on the machine is touched.
TEST_F(DispatchTest, TheLongOperationsReplyToTheirOwnRequest) {
  // Test mode makes the scratch folder stand for the Applications folder, and nothing has been
  // installed in it.
  start(true);
  // The braces nest as array, object, pair: the arguments are one object with the key "dir".
  send(21, "install", json::array({{{"dir", ""}}}));
  send(22, "cancelInstall");
  send(23, "launch");
  send(24, "uninstall", json::array({json::object()}));
  auto m = awaitMessages(4);
  ASSERT_EQ(m.size(), 4u);
  // The four answers may arrive in any order, so they are sorted by request id before they are
  // compared.
  std::map<int64_t, json> answers;
  for (const json& r : m) {
    EXPECT_EQ(r["t"], "r");
    answers[r["id"].get<int64_t>()] = r["v"];
  }
  EXPECT_EQ(answers[21], (json{{"ok", false}, {"message", refusal::notAppFolder}}));
  EXPECT_EQ(answers[22], false);  // no install runs
  EXPECT_EQ(answers[23], false);  // nothing installed and no folder given
  EXPECT_EQ(answers[24], (json{{"ok", false},
                               {"message",
                                "Halvik couldn\u2019t be found on this Mac, so nothing "
                                "was removed."}}));
  // An operation that ends in a refusal must leave the Setup idle again, or a later close would be
  // held back as if work were running.
  EXPECT_FALSE(setup->busy);
}

TEST_F(DispatchTest, EachOpReachesItsOperation) {
  // Two operations need some state first: "attention" acts only while the window is not key, and
  // "drag" only after a recorded mouse press.
  window->key = false;
  page->lastDown = MouseDown{1, 10, 20, 99};
  send(1, "appRunning");
  send(2, "freeSpace", json::array({scratch.path()}));
  send(3, "pickFolder", json::array({scratch.path()}));
  send(0, "openExternal", json::array({"https://halvik.ai"}));
  send(0, "win", json::array({"minimize"}));
  send(0, "drag");
  send(0, "attention");
  // No main loop round is needed: appRunning and freeSpace reply during send(). pickFolder has an
  // id too but answers only when its chooser closes, which leaves two messages.
  auto m = page->messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["id"], 1);
  EXPECT_TRUE(m[0]["v"].is_boolean());
  EXPECT_EQ(m[1]["id"], 2);
  EXPECT_TRUE(m[1]["v"].is_number_integer());
  EXPECT_GT(m[1]["v"].get<int64_t>(), 0);
  EXPECT_EQ(chooser.size(), 1u);
  EXPECT_EQ(opened, std::vector<std::string>{"https://halvik.ai"});
  EXPECT_EQ(window->miniaturizes, 1);
  ASSERT_EQ(window->drags.size(), 1u);
  // The recorded press itself is handed to the window; its last value, 99, comes back as the time.
  EXPECT_EQ(window->drags[0].time, 99u);
  EXPECT_EQ(window->attentions, 1);
}

// A size that cannot be found is answered with null and not left unanswered, so the page can tell
// it from a number and does not wait.
TEST_F(DispatchTest, FreeSpaceAnswersNullWhenItCannotBeFound) {
  send(4, "freeSpace", json::array({"relative/that/names/nothing"}));
  auto m = page->messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], json({{"t", "r"}, {"id", 4}, {"v", nullptr}}));
}

// Idle, a close ends the program whether or not a cancel was asked. Busy, it never ends it at
// once: without a cancel nothing happens, and with one the page is marked gone while the work goes
// on.
TEST_F(DispatchTest, WinCloseFollowsBusyAndCancel) {
  const struct {
    bool busy, cancelAsked;
    int terminated;
    bool pageGone;
  } cases[] = {
      {false, false, 1, false},
      {false, true, 1, false},
      {true, false, 0, false},
      {true, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.busy) + std::to_string(c.cancelAsked));
    // A fresh Setup per case, since pageGone and the termination count would otherwise carry over
    // from the case before.
    start(false);
    setup->busy = c.busy;
    setup->cancelAsked = c.cancelAsked;
    send(0, "win", json::array({"close"}));
    EXPECT_EQ(terminated, c.terminated);
    EXPECT_EQ(setup->pageGone, c.pageGone);
    EXPECT_TRUE(page->scripts.empty());
  }
}

// Only the exact words are taken. Another case, an unknown word, a number in place of text and a
// missing argument all do nothing.
TEST_F(DispatchTest, WinIgnoresOtherSubOperations) {
  for (const json& arg : {json("Close"), json("zoom"), json(""), json(1)}) {
    send(0, "win", json::array({arg}));
  }
  send(0, "win");
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(window->miniaturizes, 0);
  // `window` points at a destroyed object after this, so it is not read again below.
  setup->win.reset();
  send(0, "win", json::array({"minimize"}));  // no window: nothing to do, no crash
}

// When the page's process ends there is nobody left to ask. Unlike a close, a busy Setup marks the
// page gone even without a cancel, and lets the work finish; an idle one ends the program.
TEST_F(DispatchTest, ContentProcessEndEndsTheProgramOrMarksThePageGone) {
  setup->busy = true;
  setup->contentProcessDidTerminate();
  EXPECT_TRUE(setup->pageGone);
  EXPECT_EQ(terminated, 0);
  start(false);
  setup->contentProcessDidTerminate();
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(setup->pageGone);
}

TEST_F(DispatchTest, LogAndQuitOnlyInTestMode) {
  for (bool testMode : {false, true}) {
    SCOPED_TRACE(testMode);
    start(testMode);
    std::string out;
    {
      // The capture lives in its own block, so it is gone before the expectation runs; gtest
      // prints its failures to stdout as well.
      StdoutCapture capture;
      send(0, "log", json::array({"ready \u203a install"}));
      // An argument that is not text is logged as empty text, which gives the bare "walk: " line
      // expected below.
      send(5, "log", json::array({json{{"not", "text"}}}));
      out = capture.take();
    }
    EXPECT_EQ(out, testMode ? "walk: ready \u203a install\nwalk: \n" : "");
    // Sent with an id of its own, yet neither "log" nor "quit" replies, in either mode.
    send(6, "quit");
    EXPECT_EQ(terminated, testMode ? 1 : 0);
    EXPECT_TRUE(page->scripts.empty());
  }
}

// A name is taken when it has 1 to 40 characters, as in these cases: small letters, digits and
// hyphens. This also keeps "../up" from naming a file outside the shots folder, and the "main\n"
// case catches a pattern whose end anchor would let a final line break through.
TEST_F(DispatchTest, SnapWritesOnlyInTestModeWithShotsAndAGoodName) {
  TempDir shots;
  // Exactly the longest name allowed; the case with one more "a", 41 characters, is refused.
  const std::string longest(40, 'a');
  const struct {
    bool testMode;
    bool shotsSet;
    std::string name;
    bool written;
  } cases[] = {
      {true, true, "main", true},
      {true, true, "a", true},
      {true, true, "install-done-2", true},
      {true, true, longest, true},
      {true, true, longest + "a", false},
      {true, true, "Main", false},
      {true, true, "", false},
      {true, true, "a_b", false},
      {true, true, "a.b", false},
      {true, true, "a b", false},
      {true, true, "../up", false},
      {true, true, "main\n", false},
      {true, true, "caf\u00e9", false},
      {true, false, "main", false},
      {false, true, "main", false},
  };
  // Contains a zero byte on purpose: the file must hold all seven bytes, not stop at the first
  // zero as C text would.
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.testMode ? " test" : "") + (c.shotsSet ? " shots" : ""));
    start(c.testMode, {"HalvikSetup"},
          {{"HV_SETUP_SHOTS", c.shotsSet ? std::optional(shots.path()) : std::nullopt}});
    page->picture = png;
    send(0, "snap", json::array({c.name}));
    // The whole folder is listed, not just the expected file, so a picture written under another
    // name is noticed too.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(shots.path()))
      files.push_back(e.path().filename().string());
    if (c.written) {
      EXPECT_EQ(files, std::vector<std::string>{c.name + ".png"});
      EXPECT_EQ(testing::readFile(shots / (c.name + ".png")), std::string(png.begin(), png.end()));
      // All cases share this folder, so it must be empty again before the next one.
      std::filesystem::remove(shots / (c.name + ".png"));
    } else {
      EXPECT_TRUE(files.empty());
      // The refusal comes before the picture is taken, not merely before it is written.
      EXPECT_EQ(page->snapshots, 0);
    }
  }
}

TEST_F(DispatchTest, SnapReplacesAnOldPictureAndIgnoresFailures) {
  TempDir shots;
  std::string file = shots / "ready.png";
  testing::writeFile(file, "old picture");
  start(true, {"HalvikSetup"}, {{"HV_SETUP_SHOTS", shots.path()}});

  // Without a picture the file must not be opened for writing, or the old contents would be lost.
  page->picture = std::nullopt;  // the snapshot failed
  send(0, "snap", json::array({"ready"}));
  EXPECT_EQ(page->snapshots, 1);
  EXPECT_EQ(testing::readFile(file), "old picture");

  // Shorter than "old picture", so leftover bytes would show if the file were overwritten in place
  // without being cut.
  page->picture = std::vector<uint8_t>{'n', 'e', 'w'};
  send(0, "snap", json::array({"ready"}));
  EXPECT_EQ(testing::readFile(file), "new");

  // A shots folder that does not exist: the write fails quietly.
  start(true, {"HalvikSetup"}, {{"HV_SETUP_SHOTS", shots / "missing"}});
  page->picture = std::vector<uint8_t>{'x'};
  send(0, "snap", json::array({"ready"}));
  // The snapshot was taken and only the write failed. The check after it shows that the missing
  // folder is not created along the way.
  EXPECT_EQ(page->snapshots, 1);
  struct stat st;
  EXPECT_NE(::stat((shots / "missing").c_str(), &st), 0);
}

TEST_F(DispatchTest, OpenExternalOpensOnlyTheProductsLinks) {
  // Far beyond any real link: the check must neither crash nor take long on them.
  const std::string longPath(200000, 'a');
  const struct {
    std::string link;
    bool opened;
  } cases[] = {
      {"https://halvik.ai/" + longPath, true},
      {"https://halvik.ai/" + longPath + " ", false},
      {"https://www.halvik.ai/" + longPath + "<", false},
      {"mailto:" + longPath + "@halvik.ai", true},
      {"mailto:" + longPath + "@example.com", false},
      {"https://" + longPath, false},
      {"https://halvik.ai", true},
      {"https://www.halvik.ai/path", true},
      {"https://halvik.ai/download?from=setup#mac", true},
      {"https://halvik.ai/a%20b", true},
      {"mailto:team@halvik.ai", true},
      {"mailto:first.last@halvik.ai", true},
      {"http://halvik.ai", false},
      {"https://example.com", false},
      {"https://halvik.ai.example.com", false},
      {"https://halvikxai", false},
      {"https://shop.halvik.ai", false},
      {"https://halvik.ai/a b", false},
      {"https://halvik.ai/a\tb", false},
      {"https://halvik.ai/\"x\"", false},
      {"https://halvik.ai/<x>", false},
      {"https://halvik.ai/%zz", false},
      {"https://halvik.ai/a{b}", false},
      {"https://halvik.ai/caf\u00e9", false},
      {"https://halvik.ai/#a#b", false},
      {"HTTPS://halvik.ai", false},
      {" https://halvik.ai", false},
      {"mailto:Team@halvik.ai", false},
      {"mailto:team+x@halvik.ai", false},
      {"mailto:@halvik.ai", false},
      {"mailto:team@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // `opened` belongs to the fixture and would still hold the links of earlier cases.
    opened.clear();
    send(0, "openExternal", json::array({c.link}));
    // An accepted link reaches the desktop unchanged, with "%20" still encoded.
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.link} : std::vector<std::string>{});
  }
  opened.clear();
  send(0, "openExternal", json::array({json{{"url", "https://halvik.ai"}}}));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(DispatchTest, NavigationStaysOnOurOrigin) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"halvik-setup://app/", true},
      {"halvik-setup://app/index.html?mode=install", true},
      {"halvik-setup://app/x", true},
      {"halvik-setup://app", false},
      {"halvik-setup://app.evil/x", false},
      {"halvik-setup://apps/x", false},
      {"halvik-setup://other/x", false},
      {"https://halvik.ai/", false},
      {"about:blank", false},
      {"data:text/html,halvik-setup://app/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(setup->decidePolicy(c.url), c.allowed);
  }
}

// The asking app comes forward only if askPid is set, that process is running and not yet active,
// the setup window is key, and this is not a plain test run. The "shown" case meets all of these
// and the later ones each break one.
TEST_F(DispatchTest, FrontActivatesTheAskingAppOnlyWhenAllowed) {
  enum class App { running, gone, terminated };
  const struct {
    const char* what;
    int32_t askPid;
    App app;
    bool active, hidden, testMode, key;
    std::vector<pid_t> unhidden, activated;
  } cases[] = {
      {"shown", 4242, App::running, false, false, false, true, {}, {4242}},
      {"hidden", 4242, App::running, false, true, false, true, {4242}, {4242}},
      {"no question", 0, App::running, false, false, false, true, {}, {}},
      {"app gone", 4242, App::gone, false, false, false, true, {}, {}},
      {"terminated", 4242, App::terminated, false, false, false, true, {}, {}},
      {"already active", 4242, App::running, true, false, false, true, {}, {}},
      {"test mode", 4242, App::running, false, false, true, true, {}, {}},
      {"setup not active", 4242, App::running, false, false, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScriptedWorld world;
    if (c.app == App::running) {
      // The same pid as askPid, or the Setup would find no app to activate. The "gone" case adds
      // nothing, so the pid names no process.
      auto& p = world.addApp(4242, scratch / "Applications/Halvik.app", appId);
      p.active = c.active;
      p.hidden = c.hidden;
    } else if (c.app == App::terminated) {
      // A ghost is still listed under its pid but marked as ended, so finding the pid is not
      // enough to activate it.
      platform::RunningApp ghost;
      ghost.pid = 4242;
      ghost.bundleId = appId;
      ghost.terminated = true;
      world.ghosts.push_back(ghost);
    }
    platform::setWorld(&world);
    start(c.testMode);
    setup->askPid = c.askPid;
    window->key = c.key;
    send(0, "front");
    // Only an app that was hidden is unhidden; the "hidden" case expects both lists to hold 4242,
    // the "shown" case only the second.
    EXPECT_EQ(world.unhidden, c.unhidden);
    EXPECT_EQ(world.activated, c.activated);
    EXPECT_TRUE(page->scripts.empty());
    // The world dies at the end of this iteration, so the platform must stop pointing at it first.
    platform::setWorld(nullptr);
  }

  // Everything that would allow the activation is present except a window, so an empty list can
  // only come from that.
  platform::ScriptedWorld world;
  world.addApp(4242, scratch / "Applications/Halvik.app", appId);
  platform::setWorld(&world);
  start(false);
  setup->win.reset();
  setup->askPid = 4242;
  send(0, "front");
  EXPECT_TRUE(world.activated.empty());
}

// When the window manager does not hand the focus on, the setup window steps back behind
// the others a moment later, so the question in front of it shows, and hands it the focus;
// once the question is answered it comes forward again. When the manager does hand the
// focus on, or the setup window lost the focus meanwhile, nothing more happens. A test run shown as a
// person sees it brings the question forward as a real run does.
TEST_F(DispatchTest, FrontStepsBackWhenTheWindowManagerRefuses) {
  const struct {
    const char* what;
    bool seen, refused, keyAfter;
    int sendBacks;
  } cases[] = {
      {"refused", false, true, true, 1},
      {"taken", false, false, true, 0},
      {"setup no longer active", false, true, false, 0},
      {"shown test run, refused", true, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScriptedWorld world;
    world.addApp(4242, scratch / "Applications/Halvik.app", appId);
    platform::setWorld(&world);
    if (c.seen) {
      start(true, {"HalvikSetup"}, {{"HV_SETUP_TEST_SEEN", "1"}});
    } else {
      // start() has no default for this variable, so it is passed without a value here and the
      // case does not depend on the environment the tests run in.
      start(false, {"HalvikSetup"}, {{"HV_SETUP_TEST_SEEN", std::nullopt}});
    }
    setup->askPid = 4242;
    window->key = true;
    send(0, "front");
    EXPECT_EQ(world.activated, std::vector<pid_t>{4242});
    // Plays a window manager that refuses: the activation was asked for and recorded, yet the app
    // is not active afterwards. In the "taken" case the flag is left as the activation set it.
    if (c.refused) world.process(4242)->active = false;
    window->key = c.keyAfter;
    // The step back comes after a delay, so the loop is run until it happens. Cases that expect
    // none wait out the full time, since only that shows that nothing follows.
    const double end = now() + 3;
    while (now() < end && window->sendBacks < 1) {
      detail::iterateMain(false);
      ::usleep(10000);
    }
    EXPECT_EQ(window->sendBacks, c.sendBacks);
    // Stepped back, it hands the question the focus (the scripted world has no other way
    // than activating it); the answer brings the window forward again, once.
    EXPECT_EQ(world.activated.size(), c.sendBacks ? 2u : 1u);
    // Stepped back, the window no longer has the focus. The number of presents so far is noted
    // because only the increase after the answer counts.
    window->key = false;
    const int presents = window->presents;
    // Clearing askPid is how the Setup learns that the question has been answered.
    setup->askPid = 0;
    const double answered = now() + 2;
    while (now() < answered && window->presents == presents) {
      detail::iterateMain(false);
      ::usleep(10000);
    }
    // sendBacks doubles as the expected number of presents: 1 after a step back, and 0 where the
    // window never left its place.
    EXPECT_EQ(window->presents - presents, c.sendBacks);
    platform::setWorld(nullptr);
  }
}

// The user is called back only from another window; with the window in front the request is
// dropped. Without a window it does nothing.
TEST_F(DispatchTest, AttentionOnlyWhenTheWindowIsNotKey) {
  window->key = true;
  send(0, "attention");
  EXPECT_EQ(window->attentions, 0);
  window->key = false;
  send(0, "attention");
  EXPECT_EQ(window->attentions, 1);
  setup->win.reset();
  send(0, "attention");
}

// A drag continues a press the page recorded, so without one there is nothing to hand to the
// window.
TEST_F(DispatchTest, DragNeedsARecordedPress) {
  send(0, "drag");
  EXPECT_TRUE(window->drags.empty());
  page->lastDown = MouseDown{1, 300.5, 40.25, 7};
  send(0, "drag");
  ASSERT_EQ(window->drags.size(), 1u);
  // Fractions are kept: the coordinates are passed on without rounding.
  EXPECT_EQ(window->drags[0].rootX, 300.5);
  EXPECT_EQ(window->drags[0].rootY, 40.25);
  setup->win.reset();
  send(0, "drag");
}

// The chooser opens at the nearest existing folder on the way up. From Apps/Halvik/Deeper, where
// only Apps exists, that is Apps; a path that leads to no folder gives no starting point.
TEST_F(DispatchTest, PickFolderStartsAtTheNearestFolderAndRepliesWhenClosed) {
  testing::makeDirs(scratch / "Apps");
  const struct {
    std::string current;
    std::optional<std::string> startAt;
  } cases[] = {
      {scratch / "Apps/Halvik/Deeper", scratch / "Apps"},
      {scratch / "Apps", scratch / "Apps"},
      {"", std::nullopt},
      {"relative/that/names/nothing", std::nullopt},
  };
  // Counted up before each send, so the four cases use ids 21 to 24 and no two requests share one.
  int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    chooser.clear();
    page->scripts.clear();
    send(++id, "pickFolder", json::array({c.current}));
    ASSERT_EQ(chooser.size(), 1u);
    EXPECT_EQ(chooser[0].parent, window);
    EXPECT_EQ(chooser[0].startAt, c.startAt);
    EXPECT_EQ(chooser[0].message,
              "Choose where to install Halvik: your Applications folder, or a folder inside it.");
    EXPECT_EQ(chooser[0].button, "Select folder");
    EXPECT_TRUE(page->scripts.empty());  // answered when the chooser closes
  }

  // Three choosers are open at once and are closed out of order. Each callback must keep the id of
  // its own request.
  chooser.clear();
  page->scripts.clear();
  send(31, "pickFolder", json::array({scratch.path()}));
  send(32, "pickFolder", json::array({scratch.path()}));
  send(0, "pickFolder", json::array({scratch.path()}));
  ASSERT_EQ(chooser.size(), 3u);
  // Closed without a choice, which is answered with null. The third request had id 0, so its
  // choice produces no reply, and the messages come in closing order: 32, then 31.
  chooser[1].done(std::nullopt);
  chooser[0].done(scratch / "Apps");
  chooser[2].done(scratch / "Apps");
  EXPECT_EQ(page->messages(),
            (std::vector<json>{{{"t", "r"}, {"id", 32}, {"v", nullptr}},
                               {{"t", "r"}, {"id", 31}, {"v", scratch / "Apps"}}}));
}

// The chooser refuses what the install would, in the install's sentence, while another
// folder can still be chosen; and, since the page holds only text, a folder whose path is
// not UTF-8 and so could not be named back to it.
TEST_F(DispatchTest, PickFolderRefusesWhatTheInstallWouldAndWhatThePageCannotBeTold) {
  start(true);
  testing::makeDirs(scratch / "Apps");
  // Characters of two, three and four bytes, so the UTF-8 check is tried on each valid length
  // beyond ASCII.
  testing::makeDirs(scratch / "Caf\u00e9 \u203a \U0001F600");
  TempDir elsewhere;
  send(40, "pickFolder", json::array({scratch.path()}));
  ASSERT_EQ(chooser.size(), 1u);
  // The function must be set before it is called below, since calling an empty std::function
  // throws.
  ASSERT_TRUE(chooser[0].refuse);
  const std::string sentence =
      "The name of that folder, or of a folder it\u2019s in, can\u2019t be read, so Halvik "
      "can\u2019t be placed there. Choose another folder.";
  // nullopt means the folder may be chosen. The refused names cover a byte that never occurs in
  // UTF-8, the same in a parent folder, a three-byte character cut after two, an overlong form of
  // "/", and an encoded surrogate. Those folders are never created, so the answer comes from the
  // path text.
  const struct {
    std::string folder;
    std::optional<std::string> refused;
  } cases[] = {
      {scratch / "Apps", std::nullopt},
      {scratch / "Caf\u00e9 \u203a \U0001F600", std::nullopt},
      {elsewhere.path(), std::string(refusal::notAppFolder)},
      {scratch / "bad\xff", sentence},
      {scratch / "bad\xff/inside", sentence},
      {scratch / "half\xe2\x80", sentence},
      {scratch / "overlong\xc0\xaf", sentence},
      {scratch / "surrogate\xed\xa0\x80", sentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(chooser[0].refuse(c.folder), c.refused);
  }
  EXPECT_TRUE(page->scripts.empty());
}

// Text that is not UTF-8 anywhere in a reply still reaches the page, each bad sequence
// shown as U+FFFD: a dropped reply would leave the page waiting for ever.
TEST_F(DispatchTest, ARepliedPathThatIsNotUtf8IsShownWithReplacementCharacters) {
  send(41, "pickFolder", json::array({scratch.path()}));
  ASSERT_EQ(chooser.size(), 1u);
  // The two bad bytes are separate errors, so each gives its own U+FFFD in the reply.
  chooser[0].done(std::string("/Apps/bad\xff\xfeName"));
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the "a" of "ase" would become part of the escape.
  const std::string cutPhase = std::string("ph\xc3") + "ase";  // a lead byte with no follower
  setup->progress(7, cutPhase, 10, 1, 2, 3);
  auto m = page->messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], json({{"t", "r"}, {"id", 41}, {"v", "/Apps/bad\ufffd\ufffdName"}}));
  EXPECT_EQ(m[1]["v"]["phase"], "ph\ufffdase");
}

TEST_F(DispatchTest, FinishedLoadRevealsAndRunsTheWalkScriptReadAfresh) {
  TempDir walks;
  std::string script = walks / "walk.js";
  testing::writeFile(script, "halvikSetup.info(); // \u2019");
  // Outside test mode the hook is not taken: a plain start runs no script from its
  // environment.
  start(false, {"HalvikSetup"}, {{"HV_SETUP_WALK", script}});
  // The window is still revealed outside test mode; only the script is left out.
  setup->didFinishNavigation();
  EXPECT_TRUE(setup->shown);
  EXPECT_TRUE(page->scripts.empty());
  start(true, {"HalvikSetup"}, {{"HV_SETUP_WALK", script}});
  setup->didFinishNavigation();
  EXPECT_TRUE(setup->shown);
  EXPECT_EQ(page->scripts, std::vector<std::string>{"halvikSetup.info(); // \u2019"});
  // The file is changed between two loads of the same Setup, so a script kept in memory from the
  // first load would be noticed.
  testing::writeFile(script, "second();");
  setup->didFinishNavigation();
  EXPECT_EQ(page->scripts.back(), "second();");
  EXPECT_EQ(page->scripts.size(), 2u);

  // A script that is not valid UTF-8 is not run at all, not even with the bad bytes replaced as in
  // replies. The count stays at 2 through this and the next two failures.
  testing::writeFile(script, "bad \xff\xfe text");
  setup->didFinishNavigation();
  EXPECT_EQ(page->scripts.size(), 2u);

  ::unlink(script.c_str());
  setup->didFinishNavigation();
  EXPECT_EQ(page->scripts.size(), 2u);

  testing::makeDirs(script);  // a folder where the script should be
  setup->didFinishNavigation();
  EXPECT_EQ(page->scripts.size(), 2u);

  start(true);  // no walk script
  setup->didFinishNavigation();
  EXPECT_TRUE(setup->shown);
  EXPECT_TRUE(page->scripts.empty());
}

// ---- info --------------------------------------------------------------------------------

class InfoTest : public DispatchTest {
 protected:
  // A setup bundle around a payload whose Info.plist has these values (absent: key left
  // out). Answers the payload's measured size in bytes.
  int64_t makeSetupBundle(const std::optional<std::string>& minOS,
                          const std::optional<std::string>& version) {
    // The payload lies at a fixed place inside the setup bundle, and start() is given the bundle's
    // root to find it from. A second call overwrites the files of the first.
    std::string app = bundleRoot() + "/Contents/SharedSupport/Halvik.app";
    return writeApp(app, minOS, version);
  }
  std::string bundleRoot() { return work / "HalvikSetup.app"; }

  // Writes a small app bundle and returns the sum of its file sizes, which the tests then expect
  // as sizeBytes. Uninstall tests use it directly, for an installed copy without a setup bundle
  // around it.
  static int64_t writeApp(const std::string& app, const std::optional<std::string>& minOS,
                          const std::optional<std::string>& version) {
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>ai.halvik.desktop</string>\n"
        "\t<key>CFBundleExecutable</key>\n\t<string>Halvik</string>\n";
    if (minOS) plist += "\t<key>LSMinimumSystemVersion</key>\n\t<string>" + *minOS + "</string>\n";
    if (version)
      plist += "\t<key>CFBundleShortVersionString</key>\n\t<string>" + *version + "</string>\n";
    plist += "</dict>\n</plist>\n";
    testing::writeFile(app + "/Contents/Info.plist", plist);
    testing::writeFile(app + "/Contents/MacOS/Halvik", std::string(3000, 'x'));
    // A hidden file in the payload: a measurement that skipped dot files would come out 17 bytes
    // short.
    testing::writeFile(app + "/Contents/Resources/.hidden", std::string(17, 'y'));
    return static_cast<int64_t>(plist.size()) + 3000 + 17;
  }

  // Runs info() to its end without the dispatcher and returns the value of its single reply.
  // Earlier messages are cleared first so that exactly one is expected.
  json askInfo(int64_t id) {
    page->scripts.clear();
    runMain(setup->info(id));
    auto m = page->messages();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns one.
    // The check below then keeps an empty list from being indexed.
    EXPECT_EQ(m.size(), 1u);
    if (m.empty()) return nullptr;
    EXPECT_EQ(m[0]["t"], "r");
    EXPECT_EQ(m[0]["id"], id);
    return m[0]["v"];
  }

  TempDir work;
};

TEST_F(InfoTest, InstallModeAnswersTheFiveKeysWithMinOSAsTheMajorPart) {
  // The major part is the first piece between dots that is not empty: "14.2.1" gives 14, ".15.1"
  // gives 15 and "12..3" gives 12. Where there is none, as with "..." or a missing key, the answer
  // is 13.
  const struct {
    std::optional<std::string> minOS;
    std::string major;
  } cases[] = {
      {"14.2.1", "14"}, {"14", "14"},    {std::nullopt, "13"}, {"", "13"},
      {"13.0", "13"},   {".15.1", "15"}, {"...", "13"},        {"12..3", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minOS.value_or("(missing)"));
    int64_t size = makeSetupBundle(c.minOS, "2.4.1");
    start(true, {"HalvikSetup"}, {{"HV_SETUP_TEST_DIR", scratch / "Applications"}}, bundleRoot());
    json v = askInfo(7);
    // The whole object is compared, so an additional key would fail as well as a wrong value.
    EXPECT_EQ(v, json({{"version", "2.4.1"},
                       {"sizeBytes", size},
                       {"defaultDir", scratch / "Applications"},
                       {"platform", "mac"},
                       {"minOS", c.major}}));
    // The measured size is kept in the Setup for later use, not only sent to the page.
    EXPECT_EQ(setup->payloadBytes, size);
  }
}

TEST_F(InfoTest, InstallModeUsesTheKnownSizeAndMeasuresOnlyWhileUnknown) {
  int64_t size = makeSetupBundle("13.5", std::nullopt);
  start(true, {"HalvikSetup"}, {{"HV_SETUP_TEST_DIR", scratch / "Applications"}}, bundleRoot());
  // Deliberately not the real size: getting 777 back shows that nothing was measured.
  setup->payloadBytes = 777;
  json v = askInfo(1);
  EXPECT_EQ(v["sizeBytes"], 777);
  // The payload names no version, so the built-in one is answered.
  EXPECT_EQ(v["version"], "1.0.2");
  EXPECT_EQ(setup->payloadBytes, 777);

  // A negative size stands for unknown, so the next request measures the payload and stores the
  // result.
  setup->payloadBytes = -1;
  EXPECT_EQ(askInfo(2)["sizeBytes"], size);
  EXPECT_EQ(setup->payloadBytes, size);
}

TEST_F(InfoTest, InfoThroughTheDispatcherRunsOnTheMainLoop) {
  int64_t size = makeSetupBundle("14.0", "3.0");
  start(true, {"HalvikSetup"}, {{"HV_SETUP_TEST_DIR", scratch / "Applications"}}, bundleRoot());
  send(12, "info");
  send(13, "info");
  auto m = awaitMessages(2);
  ASSERT_EQ(m.size(), 2u);
  // Two requests are under way together and may end in either order, so the ids are compared as a
  // set.
  std::set<int64_t> ids = {m[0]["id"].get<int64_t>(), m[1]["id"].get<int64_t>()};
  EXPECT_EQ(ids, (std::set<int64_t>{12, 13}));
  for (const json& r : m) EXPECT_EQ(r["v"]["sizeBytes"], size);
}

TEST_F(InfoTest, UninstallModeMeasuresTheInstalledCopyEachTime) {
  std::string app = work / "Applications/Halvik.app";
  int64_t size = writeApp(app, "14.1", "5.6.7");
  // In uninstall mode the folder given with --dir is the one described, and it comes back as
  // defaultDir. The answer has no minOS, although the app's plist names 14.1.
  start(false, {"HalvikSetup", "--mode", "uninstall", "--dir", app});
  EXPECT_EQ(
      askInfo(3),
      json({{"version", "5.6.7"}, {"sizeBytes", size}, {"defaultDir", app}, {"platform", "mac"}}));
  // The installed copy can change while the program runs, so a second request must see the added
  // 1000 bytes.
  testing::writeFile(app + "/Contents/Resources/more", std::string(1000, 'z'));
  EXPECT_EQ(askInfo(4)["sizeBytes"], size + 1000);
  // The size of an installed copy is not stored as the payload's size.
  EXPECT_EQ(setup->payloadBytes, 0);
}

TEST_F(InfoTest, UninstallModeForAFolderThatIsGoneStillAnswers) {
  std::string gone = work / "Applications/Halvik.app";
  start(false, {"HalvikSetup", "--mode", "uninstall", "--dir", gone});
  // With nothing to measure, the size is answered as 1 and not 0, and the version falls back to
  // the built-in one. Without --dir the reply still has all four keys.
  EXPECT_EQ(
      askInfo(5),
      json({{"version", "1.0.2"}, {"sizeBytes", 1}, {"defaultDir", gone}, {"platform", "mac"}}));
  start(false, {"HalvikSetup", "--mode", "uninstall"});
  EXPECT_EQ(
      askInfo(6),
      json({{"version", "1.0.2"}, {"sizeBytes", 1}, {"defaultDir", ""}, {"platform", "mac"}}));
}

// A request whose text is not well-formed (a lone surrogate from a script) still gets its
// answer: a refusal, and nothing is done with the text. One that expects no answer is
// dropped.
TEST_F(DispatchTest, TextThatIsNotUtf8GetsARefusalAsItsAnswer) {
  start(true);
  const json refused = {
      {"ok", false},
      {"message", "The page sent text that isn\u2019t valid Unicode, so nothing was done."}};
  // These three bytes encode the lone surrogate U+DCFF, which UTF-8 does not allow.
  send(31, "freeSpace", json::array({"/tmp/\xed\xb3\xbf"}));
  send(32, "install", json::array({{{"dir", "/tmp/\xed\xb3\xbf"}}}));
  send(33, "pickFolder", json::array({"/tmp/\xff"}));
  // The bad text is a key beside the arguments, in a request that needs none: the whole message is
  // checked, not just what the operation would read.
  send(json{{"id", 34}, {"op", "appRunning"}, {"args", json::array()}, {"\xed\xb3\xbf", 1}});
  send(0, "openExternal", json::array({"https://halvik.ai/\xed\xb3\xbf"}));
  auto m = awaitMessages(4);
  ASSERT_EQ(m.size(), 4u);
  // The refusals come in the order the requests were sent, so message i carries id 31 + i. Even
  // "install" is refused before its work starts, which is why busy is still false below.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i], (json{{"t", "r"}, {"id", 31 + i}, {"v", refused}}));
  EXPECT_TRUE(chooser.empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(setup->busy);
}

}  // namespace
}  // namespace hv
