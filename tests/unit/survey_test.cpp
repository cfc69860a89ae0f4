// The window survey: reading the window list, the geometry of sheets and alerts, and
// spotting the question an app puts up when asked to quit. Tables over scripted windows,
// a world that hands out raw (and wrongly typed) window dictionaries, and the real X
// server with the sample app.
#include "main/apps/survey.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/scripted_world.h"
#include "platform/world.h"
#include "support/child.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using platform::ScriptedWorld;
using testing::Child;
using testing::waitUntil;

// A world whose window list is whatever the test puts there, typed as the test likes.
class RawWindows final : public platform::World {
 public:
  std::optional<json> list;

  std::optional<json> windowList() override { return list; }
  std::vector<pid_t> listPids() override { return {}; }
  int listPids(pid_t*, int) override { return 0; }
  int procName(pid_t, char*, int) override { return 0; }
  int procPath(pid_t, char*, int) override { return 0; }
  std::optional<platform::ProcRecord> procRecord(pid_t) override { return std::nullopt; }
  int signal(pid_t, int) override { return 3; }
  platform::WallTime timeOfDay() override { return {}; }
  std::vector<platform::RunningApp> appsWithBundleId(const std::string&) override { return {}; }
  std::optional<platform::RunningApp> appWithPid(pid_t) override { return std::nullopt; }
  bool terminate(pid_t) override { return false; }
  bool forceTerminate(pid_t) override { return false; }
  bool activate(pid_t) override { return false; }
  bool unhide(pid_t) override { return false; }
  std::optional<json> jobCopy(const std::string&) override { return std::nullopt; }
  bool jobRemove(const std::string&) override { return false; }
};

// A complete, well-typed dictionary of a window of process 501.
json dictionary() {
  return {{"kCGWindowNumber", 77},
          {"kCGWindowOwnerPID", 501},
          {"kCGWindowLayer", 3},
          {"kCGWindowBounds", {{"X", 10.5}, {"Y", 20}, {"Width", 300}, {"Height", 200.25}}},
          {"kCGWindowAlpha", 0.5},
          {"kCGWindowIsOnscreen", true}};
}

bool operator==(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

void expectWindow(const AppWindowInfo& got, const AppWindowInfo& want) {
  EXPECT_EQ(got.number, want.number);
  EXPECT_EQ(got.pid, want.pid);
  EXPECT_EQ(got.layer, want.layer);
  EXPECT_TRUE(got.rect == want.rect)
      << got.rect.x << "," << got.rect.y << " " << got.rect.width << "x" << got.rect.height;
  EXPECT_EQ(got.alpha, want.alpha);
  EXPECT_EQ(got.onscreen, want.onscreen);
}

class ReadingTheList : public ::testing::Test {
 protected:
  void SetUp() override { platform::setWorld(&raw); }
  void TearDown() override { platform::setWorld(nullptr); }
  RawWindows raw;
};

// One key of the dictionary changed (or removed, for a null value): what is read.
TEST_F(ReadingTheList, EachKeyByItsType) {
  const AppWindowInfo full{77, 501, 3, {10.5, 20, 300, 200.25}, 0.5, true};
  auto with = [&](auto change) {
    AppWindowInfo w = full;
    change(w);
    return std::optional<AppWindowInfo>(w);
  };
  const std::optional<AppWindowInfo> out;  // the window is left out
  struct Case {
    const char* name;
    const char* key;
    json value;  // null: the key is missing
    std::optional<AppWindowInfo> want;
  } cases[] = {
      {"all keys well typed", "kCGWindowLayer", 3, full},
      // The number: any whole number, else the window is left out.
      {"number missing", "kCGWindowNumber", nullptr, out},
      {"number as text", "kCGWindowNumber", "77", out},
      {"number as a Boolean", "kCGWindowNumber", true, out},
      {"number with a fraction", "kCGWindowNumber", 77.5, out},
      {"number as a whole real", "kCGWindowNumber", 78.0, with([](auto& w) { w.number = 78; })},
      {"number past 64 bits", "kCGWindowNumber", UINT64_MAX, out},
      {"number at the 64-bit limit", "kCGWindowNumber", INT64_MAX,
       with([](auto& w) { w.number = INT64_MAX; })},
      {"negative number", "kCGWindowNumber", -5, with([](auto& w) { w.number = -5; })},
      // The owner: a 32-bit process id, else left out.
      {"owner missing", "kCGWindowOwnerPID", nullptr, out},
      {"owner as text", "kCGWindowOwnerPID", "501", out},
      {"owner past 32 bits aliasing 501", "kCGWindowOwnerPID", (int64_t{1} << 32) + 501, out},
      {"owner as a whole real", "kCGWindowOwnerPID", 501.0, full},
      {"owner as an array", "kCGWindowOwnerPID", json::array({501}), out},
      // The layer: 0 when missing or not a whole number.
      {"layer missing", "kCGWindowLayer", nullptr, with([](auto& w) { w.layer = 0; })},
      {"layer as text", "kCGWindowLayer", "3", with([](auto& w) { w.layer = 0; })},
      {"layer with a fraction", "kCGWindowLayer", 3.5, with([](auto& w) { w.layer = 0; })},
      {"negative layer", "kCGWindowLayer", -20, with([](auto& w) { w.layer = -20; })},
      // The bounds: all four numbers, else the zero rectangle.
      {"bounds missing", "kCGWindowBounds", nullptr, with([](auto& w) { w.rect = {}; })},
      {"bounds as an array", "kCGWindowBounds", json::array({1, 2, 3, 4}),
       with([](auto& w) { w.rect = {}; })},
      {"bounds without a height",
       "kCGWindowBounds",
       {{"X", 1}, {"Y", 2}, {"Width", 3}},
       with([](auto& w) { w.rect = {}; })},
      {"bounds with a width as text",
       "kCGWindowBounds",
       {{"X", 1}, {"Y", 2}, {"Width", "3"}, {"Height", 4}},
       with([](auto& w) { w.rect = {}; })},
      {"bounds with extra keys",
       "kCGWindowBounds",
       {{"X", -1}, {"Y", -2}, {"Width", 3}, {"Height", 4}, {"Z", "x"}},
       with([](auto& w) {
         w.rect = {-1, -2, 3, 4};
       })},
      // The opacity: any number, else 1.
      {"alpha missing", "kCGWindowAlpha", nullptr, with([](auto& w) { w.alpha = 1.0; })},
      {"alpha as text", "kCGWindowAlpha", "0", with([](auto& w) { w.alpha = 1.0; })},
      {"alpha as a Boolean", "kCGWindowAlpha", false, with([](auto& w) { w.alpha = 1.0; })},
      {"alpha as a whole number", "kCGWindowAlpha", 0, with([](auto& w) { w.alpha = 0.0; })},
      // On screen: a Boolean, else false.
      {"on-screen flag missing", "kCGWindowIsOnscreen", nullptr,
       with([](auto& w) { w.onscreen = false; })},
      {"on-screen flag as a number", "kCGWindowIsOnscreen", 1,
       with([](auto& w) { w.onscreen = false; })},
      {"on-screen flag as text", "kCGWindowIsOnscreen", "true",
       with([](auto& w) { w.onscreen = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json d = dictionary();
    if (c.value.is_null()) {
      d.erase(c.key);
    } else {
      d[c.key] = c.value;
    }
    raw.list = json::array({d});
    std::vector<AppWindowInfo> got = appWindows({501});
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(windowNumbers({501}).empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    expectWindow(got[0], *c.want);
    EXPECT_EQ(windowNumbers({501}), std::set<int64_t>{c.want->number});
  }
}

TEST_F(ReadingTheList, WholeListsThatAreNotWindowLists) {
  json good = dictionary();
  struct Case {
    const char* name;
    std::optional<json> list;
  } cases[] = {
      {"no list", std::nullopt},
      {"a dictionary", good},
      {"a text", "windows"},
      {"a list with a number in it", json::array({good, 5})},
      {"a list with a null in it", json::array({nullptr, good})},
      {"a list of lists", json::array({json::array({good})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.list = c.list;
    EXPECT_TRUE(appWindows({501}).empty());
    EXPECT_TRUE(windowNumbers({501}).empty());
    EXPECT_EQ(question({501}, {}, true), std::nullopt);
  }
  raw.list = json::array();
  EXPECT_TRUE(appWindows({501}).empty());
}

TEST_F(ReadingTheList, OnlyTheGivenProcessesInListOrder) {
  auto window = [](int64_t number, int64_t pid) {
    json d = dictionary();
    d["kCGWindowNumber"] = number;
    d["kCGWindowOwnerPID"] = pid;
    return d;
  };
  json noOwner = dictionary();
  noOwner.erase("kCGWindowOwnerPID");
  raw.list = json::array({window(5, 501), window(9, 600), noOwner, window(3, 502), window(7, 501),
                          window(8, -501), window(4, 0)});
  std::vector<int64_t> order;
  for (const AppWindowInfo& w : appWindows({501, 502})) order.push_back(w.number);
  EXPECT_EQ(order, (std::vector<int64_t>{5, 3, 7}));
  EXPECT_EQ(windowNumbers({501, 502}), (std::set<int64_t>{3, 5, 7}));
  EXPECT_EQ(windowNumbers({600}), (std::set<int64_t>{9}));
  EXPECT_TRUE(appWindows({}).empty());
  EXPECT_TRUE(appWindows({4242}).empty());
}

// ---- geometry --------------------------------------------------------------------------

AppWindowInfo win(int64_t number, Rect rect, int64_t layer = 0, bool onscreen = true,
                  int32_t pid = 501) {
  AppWindowInfo w;
  w.number = number;
  w.pid = pid;
  w.layer = layer;
  w.rect = rect;
  w.onscreen = onscreen;
  return w;
}

// The big window: 800 × 600 at (100, 100); its horizontal middle is 500, vertical 400.
const Rect kMain{100, 100, 800, 600};

TEST(Holds, SheetsAndAlertsOverTheirWindow) {
  const AppWindowInfo a = win(1, kMain);
  struct Case {
    const char* name;
    AppWindowInfo a, b;
    bool held;
  } cases[] = {
      {"an alert centred on it", a, win(2, {350, 325, 300, 150}), true},
      {"a sheet hanging from its top", a, win(2, {300, 130, 400, 200}), true},
      {"a sheet at its very top", a, win(2, {300, 100, 400, 200}), true},
      {"a held window may float above", a, win(2, {350, 325, 300, 150}, 8), true},
      {"held while both are off screen", win(1, kMain, 0, false),
       win(2, {350, 325, 300, 150}, 0, false), true},
      // 1. the same process; 2. another window; 3. the carrier at the ordinary level.
      {"another process", a, win(2, {350, 325, 300, 150}, 0, true, 502), false},
      {"the same window number", a, win(1, {350, 325, 300, 150}), false},
      {"a carrier above layer 0", win(1, kMain, 3), win(2, {350, 325, 300, 150}), false},
      {"a carrier at the modal-panel level", win(1, kMain, 8), win(2, {350, 325, 300, 150}), false},
      {"a carrier below layer 0", win(1, kMain, -1), win(2, {350, 325, 300, 150}), false},
      // 4. more than 16 points wider, strictly.
      {"exactly 16 points wider", a, win(2, {108, 130, 784, 200}), false},
      {"16.5 points wider", a, win(2, {108.25, 130, 783.5, 200}), true},
      // 5. strictly taller.
      {"as tall as the carrier", a, win(2, {300, 100, 400, 600}), false},
      {"one point shorter", a, win(2, {300, 100, 400, 599}), true},
      // 6. centred horizontally to within 4 points.
      {"4 points right of centre", a, win(2, {304, 130, 400, 200}), true},
      {"4 points left of centre", a, win(2, {296, 130, 400, 200}), true},
      {"4.5 points off centre", a, win(2, {304.5, 130, 400, 200}), false},
      // 7, 8. inside the vertical span, 4 points to spare at either end.
      {"top 4 points above", a, win(2, {300, 96, 400, 200}), true},
      {"top 4.5 points above", a, win(2, {300, 95.5, 400, 200}), false},
      {"bottom 4 points below", a, win(2, {300, 124, 400, 580}), true},
      {"bottom 4.5 points below", a, win(2, {300, 124.5, 400, 580}), false},
      // 9. centred vertically (to within 4 points), or the top at most 96 points down.
      {"top 96 points down", a, win(2, {300, 196, 400, 200}), true},
      {"top 96.5 points down", a, win(2, {300, 196.5, 400, 200}), false},
      {"top 150 points down, not centred", a, win(2, {300, 250, 400, 200}), false},
      {"vertical middle 4 points off", a, win(2, {350, 329, 300, 150}), true},
      {"vertical middle 4.5 points off", a, win(2, {350, 329.5, 300, 150}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds(c.a, c.b), c.held);
  }
}

TEST(Answered, ADismissedSheetUnderItsWindow) {
  const AppWindowInfo sheetOff = win(2, {300, 130, 400, 200}, 0, false);
  const AppWindowInfo mainOn = win(1, kMain), mainOff = win(1, kMain, 0, false);
  // A second big window of the same process, over which the sheet also sits.
  const AppWindowInfo twinOn = win(3, kMain), twinOff = win(3, kMain, 0, false);
  struct Case {
    const char* name;
    AppWindowInfo w;
    std::vector<AppWindowInfo> all;
    bool answered;
  } cases[] = {
      {"off screen over an on-screen window", sheetOff, {mainOn, sheetOff}, true},
      {"on screen itself", win(2, {300, 130, 400, 200}), {mainOn}, false},
      {"off screen above layer 0", win(2, {300, 130, 400, 200}, 8, false), {mainOn}, false},
      {"its window is off screen too", sheetOff, {mainOff, sheetOff}, false},
      {"no window carries it", sheetOff, {sheetOff, win(4, {0, 0, 100, 100})}, false},
      {"the carrier is another process's", sheetOff, {win(1, kMain, 0, true, 502)}, false},
      {"every carrier on screen", sheetOff, {mainOn, twinOn}, true},
      {"one carrier off screen", sheetOff, {mainOn, twinOff}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answered(c.w, c.all), c.answered);
  }
}

// ---- the question ----------------------------------------------------------------------

class Questions : public ::testing::Test {
 protected:
  void SetUp() override { platform::setWorld(&w); }
  void TearDown() override { platform::setWorld(nullptr); }

  // Adds a window of process 501 behind the ones added before, so the list is in the
  // order of adding.
  int64_t add(Rect r, int64_t layer = 0, bool onscreen = true, double alpha = 1.0,
              pid_t pid = 501) {
    return w.addWindow({.pid = pid,
                        .layer = layer,
                        .x = r.x,
                        .y = r.y,
                        .width = r.width,
                        .height = r.height,
                        .alpha = alpha,
                        .onscreen = onscreen},
                       true);
  }

  // The answer is window `n` of process 501 when `asked`, and no question otherwise.
  static void expectQuestion(const std::optional<Question>& q, bool asked, int64_t n) {
    if (!asked) {
      EXPECT_EQ(q, std::nullopt);
      return;
    }
    ASSERT_TRUE(q);
    EXPECT_EQ(q->window, n);
    EXPECT_EQ(q->pid, 501);
  }

  ScriptedWorld w;
};

TEST_F(Questions, WhichNewWindowsAreQuestions) {
  struct Case {
    const char* name;
    Rect rect;
    int64_t layer;
    double alpha;
    bool onscreen;
    bool question;
  } cases[] = {
      {"a dialog", {0, 0, 420, 160}, 0, 1.0, true, true},
      {"an 800 × 600 document window", {0, 0, 800, 600}, 0, 1.0, true, true},
      {"a window at the modal-panel level", {0, 0, 420, 160}, 8, 1.0, true, true},
      {"faintly visible", {0, 0, 420, 160}, 0, 0.01, true, true},
      {"off screen, carried by nothing", {0, 0, 420, 160}, 0, 1.0, false, true},
      {"fully transparent", {0, 0, 420, 160}, 0, 0.0, true, false},
      {"negative opacity", {0, 0, 420, 160}, 0, -1.0, true, false},
      {"120 points wide", {0, 0, 120, 160}, 0, 1.0, true, true},
      {"119 points wide", {0, 0, 119, 160}, 0, 1.0, true, false},
      {"60 points high", {0, 0, 420, 60}, 0, 1.0, true, true},
      {"59 points high", {0, 0, 420, 59}, 0, 1.0, true, false},
      {"layer 9", {0, 0, 420, 160}, 9, 1.0, true, false},
      {"layer 101 (a pop-up)", {0, 0, 420, 160}, 101, 1.0, true, false},
      {"layer -1", {0, 0, 420, 160}, -1, 1.0, true, false},
      {"bounds unreadable: the zero rectangle", {0, 0, 0, 0}, 0, 1.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.windows.clear();
    int64_t known = add({100, 100, 300, 200});  // a candidate, but known
    int64_t n = add(c.rect, c.layer, c.onscreen, c.alpha);
    expectQuestion(question({501}, {known}, false), c.question, n);
    // A known window of any shape is no new question.
    EXPECT_EQ(question({501}, {known, n}, false), std::nullopt);
  }
}

TEST_F(Questions, TheFirstNewCandidateInListOrder) {
  int64_t known = add(kMain);
  add({0, 0, 100, 50});  // new, but too small
  int64_t first = add({10, 10, 420, 160}, 0, true, 1.0, 502);
  add({20, 20, 430, 170});
  add({30, 30, 440, 180}, 0, true, 1.0, 777);  // another process's, not asked about
  auto q = question({501, 502}, {known}, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->window, first);
  EXPECT_EQ(q->pid, 502);
  // Without 502 the next one is the answer.
  q = question({501}, {known}, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->pid, 501);
  EXPECT_EQ(w.window(q->window)->width, 430);
  EXPECT_EQ(question({}, {}, true), std::nullopt);
}

// A sheet that has been dismissed (off screen over its on-screen window) is no question;
// while the whole app is hidden it stays one.
TEST_F(Questions, AnAnsweredSheetIsNoCandidate) {
  int64_t main = add(kMain);
  int64_t sheet = add({300, 130, 400, 200}, 0, false);
  EXPECT_EQ(question({501}, {main}, false), std::nullopt);
  EXPECT_EQ(question({501}, {main, sheet}, true), std::nullopt);
  w.window(main)->onscreen = false;  // hidden
  auto q = question({501}, {main}, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->window, sheet);
  q = question({501}, {main, sheet}, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->window, sheet);
}

TEST_F(Questions, KnownWindowsShapedLikeADialog) {
  struct Case {
    const char* name;
    Rect rect;
    int64_t layer;
    bool onscreen;
    bool question;
  } cases[] = {
      {"500 × 300 at layer 8", {0, 0, 500, 300}, 8, true, true},
      {"520 × 400 at layer 8", {0, 0, 520, 400}, 8, true, true},
      {"530 × 300 at layer 8", {0, 0, 530, 300}, 8, true, false},
      {"500 × 410 at layer 8", {0, 0, 500, 410}, 8, true, false},
      {"500 × 300 at layer 7", {900, 900, 500, 300}, 7, true, false},
      {"off screen at layer 8", {0, 0, 500, 300}, 8, false, true},
      {"off screen at layer 0, carried by nothing", {900, 900, 400, 200}, 0, false, false},
      {"a sheet 30 points below the top", {300, 130, 400, 200}, 0, true, true},
      {"150 points below the top, not centred", {300, 250, 400, 200}, 0, true, false},
      {"an alert centred on the window", {350, 325, 300, 150}, 0, true, true},
      {"a sheet that is too wide for a dialog", {140, 130, 720, 200}, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.windows.clear();
    int64_t main = add(kMain);
    int64_t n = add(c.rect, c.layer, c.onscreen);
    expectQuestion(question({501}, {main, n}, true), c.question, n);
    // Without the old mode no known window is a question.
    EXPECT_EQ(question({501}, {main, n}, false), std::nullopt);
  }
}

// A new window is the answer before any old dialog, wherever each sits in the list.
TEST_F(Questions, ANewQuestionComesBeforeAnOldOne) {
  int64_t old = add({0, 0, 500, 300}, 8);
  int64_t main = add(kMain);
  int64_t fresh = add({0, 0, 900, 700}, 0);
  auto q = question({501}, {old, main}, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->window, fresh);
  q = question({501}, {old, main, fresh}, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->window, old);
  // The first old dialog in list order.
  int64_t later = add({0, 0, 400, 200}, 8);
  q = question({501}, {old, main, fresh, later}, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->window, old);
}

TEST_F(Questions, AWindowListThatCannotBeRead) {
  int64_t dialog = add({0, 0, 420, 160}, 8);
  ASSERT_TRUE(question({501}, {}, false));
  w.windowListFails = true;
  EXPECT_TRUE(appWindows({501}).empty());
  EXPECT_TRUE(windowNumbers({501}).empty());
  EXPECT_EQ(question({501}, {}, false), std::nullopt);
  EXPECT_EQ(question({501}, {dialog}, true), std::nullopt);
}

// ---- the real X server -----------------------------------------------------------------

// The sample app, asked to quit, puts up a modal question centred on its window; the
// survey finds that window after the request and not before.
TEST(X11Question, TheSampleAppAsks) {
  const char* display = ::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display (the test run provides one under Xvfb)";
  platform::setWorld(nullptr);
  Child app({testing::sampleApp() + "/Contents/MacOS/Halvik"}, {{"HV_FIXTURE_QUIT", "ask"}});
  ASSERT_GT(app.pid(), 0);
  std::set<int32_t> pids{app.pid()};
  // Mapped, not merely created: the app maps its window once it is set up.
  ASSERT_TRUE(waitUntil([&] {
    auto mine = appWindows(pids);
    return mine.size() == 1 && mine[0].onscreen;
  })) << "no window appeared";
  std::set<int64_t> before = windowNumbers(pids);
  ASSERT_EQ(before.size(), 1u);
  // Its one window is neither new nor shaped like a dialog.
  EXPECT_EQ(question(pids, before, false), std::nullopt);
  EXPECT_EQ(question(pids, before, true), std::nullopt);

  ASSERT_TRUE(platform::world().terminate(app.pid()));
  std::optional<Question> q;
  ASSERT_TRUE(waitUntil([&] { return (q = question(pids, before, false)).has_value(); }))
      << "the question was not seen";
  EXPECT_EQ(q->pid, app.pid());
  EXPECT_FALSE(before.count(q->window));
  auto mine = appWindows(pids);
  ASSERT_EQ(mine.size(), 2u);
  const AppWindowInfo& dialog = mine[0].number == q->window ? mine[0] : mine[1];
  const AppWindowInfo& main = mine[0].number == q->window ? mine[1] : mine[0];
  EXPECT_EQ(dialog.number, q->window);
  EXPECT_EQ(dialog.rect.width, 420);
  EXPECT_EQ(dialog.rect.height, 160);
  // Centred on the main window, so the survey sees it carried, as an alert is.
  EXPECT_TRUE(holds(main, dialog));
  // Once known, the dialog is still recognised as a question by its shape.
  auto old = question(pids, windowNumbers(pids), true);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->window, q->window);
  EXPECT_EQ(question(pids, windowNumbers(pids), false), std::nullopt);
}

}  // namespace
}  // namespace hv
