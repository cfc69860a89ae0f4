// One setup window per user, with the real program: several started together, a second
// one started later, the program opened again through the launcher's D-Bus call, and
// the start-up recovery of a hold that an abruptly ended window left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/processes/notify.h"
#include "support/e2e.h"
#include "support/process_helpers.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::RunOptions;
using testing::SetupRun;
using testing::TempDir;

constexpr const char* kRefused =
    "another Setup window is open: it is asked to come forward, this one ends";

// A walk script that reports once the page has loaded: by then start-up has long passed
// the step that listens for come-forward requests.
constexpr const char* kReadyWalk =
    "window.webkit.messageHandlers.hv.postMessage({id: 1, op: 'log', args: ['ready']});";

class LockE2eTest : public ::testing::Test {
 protected:
  RunOptions options(bool withWalk = false) {
    RunOptions o;
    o.apps = scratch.path();
    o.home = home.path();
    if (withWalk) o.walk = kReadyWalk;
    return o;
  }
  std::string lockFile() const {
    return scratch.path() + "/.library/Caches/ai.halvik.desktop.setup-window";
  }
  static bool saw(const SetupRun& run, const std::string& line) {
    for (const auto& l : run.walk())
      if (l == line) return true;
    return false;
  }

  TempDir scratch, home;
};

TEST_F(LockE2eTest, OfSeveralStartedTogetherExactlyOneStays) {
  std::vector<std::unique_ptr<SetupRun>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::make_unique<SetupRun>(options()));
  for (auto& r : runs) ASSERT_TRUE(r->started());

  // The others end within about a second of their start, each with its walk line.
  int refused = 0;
  SetupRun* stayed = nullptr;
  for (auto& r : runs) {
    auto status = r->wait(3.0);
    if (status) {
      EXPECT_EQ(*status, 0) << r->err();
      EXPECT_TRUE(saw(*r, kRefused)) << "ended without saying why";
      ++refused;
    } else {
      EXPECT_EQ(stayed, nullptr) << "two windows stayed";
      stayed = r.get();
    }
  }
  EXPECT_EQ(refused, 3);
  ASSERT_NE(stayed, nullptr);
  EXPECT_FALSE(saw(*stayed, kRefused));
  EXPECT_EQ(testing::readFile(lockFile()), std::to_string(stayed->pid()) + "\n");
}

// Twenty started at the same moment, a few times in a row: exactly one window, the others
// ask it to come forward and end, and once it is closed no lock or hold is left.
TEST_F(LockE2eTest, ACrowdOfTwentyLeavesOneWindowAndNothingBehind) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<SetupRun>> runs;
    for (int i = 0; i < 20; ++i) runs.push_back(std::make_unique<SetupRun>(options(true)));
    for (auto& r : runs) ASSERT_TRUE(r->started());
    auto ended = [&] {
      int n = 0;
      for (auto& r : runs) n += r->running() ? 0 : 1;
      return n;
    };
    EXPECT_TRUE(testing::waitUntil([&] { return ended() >= 19; }, 60))
        << "waited 60 s for nineteen of the twenty to end; " << ended() << " did";
    SetupRun* stayed = nullptr;
    for (auto& r : runs) {
      if (r->running()) {
        EXPECT_EQ(stayed, nullptr) << "two windows stayed";
        stayed = r.get();
        continue;
      }
      EXPECT_EQ(r->wait(0), 0) << r->err();
      EXPECT_TRUE(saw(*r, kRefused)) << "ended without saying why";
    }
    ASSERT_NE(stayed, nullptr) << "none stayed";
    ASSERT_TRUE(stayed->waitForWalk("ready", 60)) << stayed->err();

    std::vector<testing::XWin> shown;
    for (auto& r : runs)
      for (const testing::XWin& w : testing::windowsOf(r->pid()))
        if (w.viewable) shown.push_back(w);
    ASSERT_EQ(shown.size(), 1u) << "windows shown by the twenty";
    if (platform::hasSessionBus())
      EXPECT_TRUE(stayed->waitForWalk("asked to come forward (a second window)", 5));

    // Closed as a window manager closes it; then nothing is held any more.
    ASSERT_TRUE(testing::askToClose(shown[0].id));
    EXPECT_EQ(stayed->wait(30), 0) << "waited 30 s for the window to close";
    int fd = ::open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
      ::close(fd);
    }
    EXPECT_FALSE(
        testing::pathThere(scratch.path() + "/.library/Caches/ai.halvik.desktop.setup-hold"));
  }
}

TEST_F(LockE2eTest, ASecondWindowAsksTheFirstToComeForwardAndEnds) {
  SetupRun first(options(true));
  ASSERT_TRUE(first.waitForWalk("ready", 30)) << first.err();
  EXPECT_EQ(testing::readFile(lockFile()), std::to_string(first.pid()) + "\n");

  SetupRun second(options());
  auto status = second.wait(3.0);
  ASSERT_TRUE(status.has_value()) << "the second window did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second.walk(), std::vector<std::string>{kRefused});
  EXPECT_TRUE(first.running());
  if (!platform::hasSessionBus()) GTEST_SKIP() << "no session bus: the request cannot travel";
  EXPECT_TRUE(first.waitForWalk("asked to come forward (a second window)", 5));
  // The holder's id stays in the file.
  EXPECT_EQ(testing::readFile(lockFile()), std::to_string(first.pid()) + "\n");
}

TEST_F(LockE2eTest, OpenedAgainThroughTheLauncherComesForward) {
  if (!platform::hasSessionBus()) GTEST_SKIP() << "no session bus to call the program on";
  SetupRun first(options(true));
  ASSERT_TRUE(first.waitForWalk("ready", 30)) << first.err();
  // What a launcher does for a running program that it is asked to open again.
  int rc = std::system(
      "gdbus call --session --dest ai.halvik.setup.test --object-path /ai/halvik/setup/test "
      "--method org.freedesktop.Application.Activate '{}' >/dev/null 2>&1");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(first.waitForWalk("asked to come forward (opened again)", 5));
  EXPECT_TRUE(first.running());
}

TEST_F(LockE2eTest, AHoldLeftByAWindowThatIsGoneIsGivenBackAtStart) {
  const std::string caches = scratch.path() + "/.library/Caches";
  testing::writeFile(caches + "/halvik-desktop-updater/pending.hv/update.zip", "update");
  testing::writeFile(
      caches + "/ai.halvik.desktop.setup-hold",
      nlohmann::json{{"holder", testing::deadPid()}, {"frozen", 0}, {"for", {1}}}.dump());
  SetupRun run(options(true));
  ASSERT_TRUE(run.waitForWalk("ready", 30)) << run.err();
  int lines = 0;
  for (const auto& l : run.walk())
    if (l.rfind("given back what an earlier window held", 0) == 0) ++lines;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(saw(run, "given back what an earlier window held \u00b7 helper none"));
  EXPECT_FALSE(testing::pathThere(caches + "/ai.halvik.desktop.setup-hold"));
  EXPECT_EQ(testing::readFile(caches + "/halvik-desktop-updater/pending/update.zip"), "update");
}

TEST_F(LockE2eTest, LeftoversOfADeadRunAreSweptAtStart) {
  const int32_t dead = testing::deadPid();
  std::string stale = scratch.path() + "/.halvik-setup-" + std::to_string(dead) + ".app";
  testing::makeBundle(stale, "ai.halvik.desktop");
  std::string old = scratch.path() + "/.halvik-old-" + std::to_string(dead) + ".app";
  testing::makeBundle(old, "ai.halvik.desktop");
  // Both carry the mark a setup window puts on the working copies it makes.
  ASSERT_TRUE(testing::markWorking(stale, dead));
  ASSERT_TRUE(testing::markWorking(old, dead));
  SetupRun run(options(true));
  ASSERT_TRUE(run.waitForWalk("ready", 30)) << run.err();
  EXPECT_TRUE(testing::waitUntil([&] { return !testing::pathThere(stale); }, 10));
  // The old copy was the only copy of the app: it is back under the app's name.
  EXPECT_FALSE(testing::pathThere(old));
  EXPECT_TRUE(testing::pathThere(scratch.path() + "/Halvik.app/Contents/Info.plist"));
}

}  // namespace
}  // namespace hv
