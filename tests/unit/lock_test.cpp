// The single-window lock: the lock file, reading another holder's id, and the
// come-forward request between setup windows.
#include "main/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "main/setup.h"
#include "platform/processes/notify.h"
#include "platform/scripted_world.h"
#include "support/process_helpers.h"
#include "support/recording_page.h"
#include "support/refused_calls.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::StdoutCapture;
using testing::TempDir;

// ---- reading the holder's id --------------------------------------------------------------

struct HolderCase {
  std::string bytes;
  int32_t holder;
};

TEST(LockHolder, ReadsTheIdOrZero) {
  const HolderCase cases[] = {
      {"  1234 \n", 1234},
      {"1234", 1234},
      {"1234\n", 1234},
      {"\t\r\n 77 \r\n", 77},
      {"0042\n", 42},
      {"12a", 0},
      {"a12", 0},
      {"1 2", 0},
      {"12.0", 0},
      {"", 0},
      {" \n\t ", 0},
      {"+5", 5},
      {"-3", -3},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"99999999999", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", 0},
      {"-2147483648", INT32_MIN},
      {"-2147483649", 0},
      // Invalid UTF-8 decodes to replacement characters, which are no digits.
      {std::string("\xff") + "12", 0},
      {"12\xfe", 0},
      {std::string("\xc3") + "12", 0},
      // A cut-off multi-byte sequence at the end of the 23 bytes read.
      {"12\xe2\x80", 0},
      // Unicode white space is trimmed like ASCII white space.
      {std::string("\xc2\xa0") + "88" + "\xe2\x80\xa8", 88},
      // Digits of other scripts are not decimal digits here.
      {"\xd9\xa1\xd9\xa2", 0},
      {std::string("12\0", 3), 0},
  };
  for (const HolderCase& c : cases) {
    EXPECT_EQ(lockHolderOf(c.bytes), c.holder) << "bytes: \"" << c.bytes << "\"";
  }
}

// ---- taking the lock ----------------------------------------------------------------------

class LockTest : public testing::ScratchSetupTest {
 protected:
  void TearDown() override {
    lockTesting::betweenOpenAndLock = nullptr;
    if (setup && setup->windowLock >= 0) ::close(setup->windowLock);
    ScratchSetupTest::TearDown();
  }

  // An open descriptor holding the lock on whatever is at lockPath now.
  int holdLock(const std::string& text) {
    testing::writeFile(setup->lockPath(), text);
    int fd = ::open(setup->lockPath().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  static std::string fileText(int fd) {
    char buf[64];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

TEST_F(LockTest, FirstStartCreatesThePrivateFileWithThisId) {
  EXPECT_FALSE(testing::pathThere(setup->caches));
  ASSERT_TRUE(setup->takeWindow(0));
  ASSERT_GE(setup->windowLock, 0);
  EXPECT_EQ(setup->lockPath(), scratch.path() + "/.library/Caches/ai.halvik.desktop.setup-window");
  struct stat st;
  ASSERT_EQ(::stat(setup->lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::readFile(setup->lockPath()), std::to_string(::getpid()) + "\n");
  // Children (the copy tool) must not inherit the lock.
  EXPECT_TRUE(::fcntl(setup->windowLock, F_GETFD) & FD_CLOEXEC);
  // The descriptor is the file at lockPath, and it holds the lock.
  struct stat held;
  ASSERT_EQ(::fstat(setup->windowLock, &held), 0);
  EXPECT_EQ(held.st_ino, st.st_ino);
  int other = ::open(setup->lockPath().c_str(), O_RDWR);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);
  EXPECT_EQ(setup->lockHolder, 0);
}

TEST_F(LockTest, AnOldLongerIdIsReplacedWhole) {
  testing::writeFile(setup->lockPath(), "987654321\nstale text after it\n");
  ASSERT_TRUE(setup->takeWindow(0));
  ASSERT_GE(setup->windowLock, 0);
  EXPECT_EQ(testing::readFile(setup->lockPath()), std::to_string(::getpid()) + "\n");
}

TEST_F(LockTest, HeldByAnotherProcessAnswersFalseAndReadsItsId) {
  // A real second process holds the lock, as another setup window would.
  testing::writeFile(setup->lockPath(), "  4321 \n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(setup->lockPath().c_str(), O_RDWR);
    char ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_FALSE(setup->takeWindow(0));
  EXPECT_EQ(setup->windowLock, -1);
  EXPECT_EQ(setup->lockHolder, 4321);
  // The holder's file is left as it was.
  EXPECT_EQ(testing::readFile(setup->lockPath()), "  4321 \n");
  testing::endChild(child);
  ::close(ready[0]);
  ::close(ready[1]);
  // The kernel released the lock with the holder: the next try takes it.
  EXPECT_TRUE(setup->takeWindow(0));
  EXPECT_GE(setup->windowLock, 0);
}

TEST_F(LockTest, AHolderThatWroteNothingYetLeavesTheIdUnknown) {
  int fd = holdLock("");
  setup->lockHolder = 0;
  EXPECT_FALSE(setup->takeWindow(0));
  EXPECT_EQ(setup->lockHolder, 0);
  ::close(fd);
}

TEST_F(LockTest, OnlyTheFirst23BytesAreRead) {
  // 22 spaces and then the id: the id lies beyond what is read.
  int fd = holdLock(std::string(22, ' ') + "55\n");
  EXPECT_FALSE(setup->takeWindow(0));
  EXPECT_EQ(setup->lockHolder, 5);
  ::close(fd);
}

TEST_F(LockTest, AFileReplacedBetweenOpenAndLockIsNotTrusted) {
  // Another window swaps the file once, right after our open: the lock on the old file
  // keeps nobody out, so the next try works on the new one.
  int calls = 0;
  lockTesting::betweenOpenAndLock = [&](int tries) {
    ++calls;
    if (tries == 0) {
      std::string fresh = setup->lockPath() + ".new";
      testing::writeFile(fresh, "");
      ASSERT_EQ(std::rename(fresh.c_str(), setup->lockPath().c_str()), 0);
    }
  };
  ASSERT_TRUE(setup->takeWindow(0));
  EXPECT_EQ(calls, 2);
  ASSERT_GE(setup->windowLock, 0);
  struct stat held, there;
  ASSERT_EQ(::fstat(setup->windowLock, &held), 0);
  ASSERT_EQ(::stat(setup->lockPath().c_str(), &there), 0);
  EXPECT_EQ(held.st_ino, there.st_ino);
  EXPECT_EQ(testing::readFile(setup->lockPath()), std::to_string(::getpid()) + "\n");
  // And that file really is locked.
  int other = ::open(setup->lockPath().c_str(), O_RDWR);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(LockTest, AFileDeletedBetweenOpenAndLockIsNotTrusted) {
  lockTesting::betweenOpenAndLock = [&](int tries) {
    if (tries == 0) ::unlink(setup->lockPath().c_str());
  };
  ASSERT_TRUE(setup->takeWindow(0));
  ASSERT_GE(setup->windowLock, 0);
  struct stat held, there;
  ASSERT_EQ(::fstat(setup->windowLock, &held), 0);
  ASSERT_EQ(::stat(setup->lockPath().c_str(), &there), 0);
  EXPECT_EQ(held.st_ino, there.st_ino);
}

// The lock fails closed: a setup that can't be sure it is alone refuses to run, with a
// sentence, rather than run beside another one.
std::string lockTroubleFor(const std::string& path, const std::string& why) {
  return "Halvik Setup can\u2019t make sure it is the only one running: its lock file " + path +
         " " + why + ".";
}

TEST_F(LockTest, AfterFourReplacedTriesItRefusesToRun) {
  auto openFds = [] { return testing::entriesIn("/proc/self/fd"); };
  int before = openFds();
  std::vector<int> tries;
  lockTesting::betweenOpenAndLock = [&](int t) {
    tries.push_back(t);
    ::unlink(setup->lockPath().c_str());
  };
  EXPECT_FALSE(setup->takeWindow(0));
  EXPECT_EQ(tries, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(setup->windowLock, -1);
  EXPECT_EQ(setup->lockTrouble,
            lockTroubleFor(setup->lockPath(), "keeps being replaced; try again in a moment"));
  // Every descriptor of the failed tries is closed again.
  EXPECT_EQ(openFds(), before);
}

TEST_F(LockTest, NoCachesFolderMeansRefusingToRun) {
  // Something that is not a folder stands where the caches folder should be made.
  testing::writeFile(scratch.path() + "/.library", "not a folder");
  EXPECT_FALSE(setup->takeWindow(0));
  EXPECT_EQ(setup->windowLock, -1);
  EXPECT_EQ(setup->lockHolder, 0);
  EXPECT_EQ(setup->lockTrouble,
            lockTroubleFor(setup->lockPath(), "can\u2019t be opened (Not a directory)"));
}

// Something other than a plain file at the lock's name: a link is neither followed nor
// emptied (the file it names keeps its text, and a dangling one makes nothing where it
// points), and a pipe is not waited on. The program refuses to run, saying why.
TEST_F(LockTest, NeitherALinkNorAPipeIsTakenAsTheLock) {
  const std::string victim = scratch.path() + "/victim.txt";
  testing::makeDirs(setup->caches);
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    ::unlink(victim.c_str());
    if (!dangling) testing::writeFile(victim, "precious\n");
    ::unlink(setup->lockPath().c_str());
    ASSERT_EQ(::symlink(victim.c_str(), setup->lockPath().c_str()), 0);
    setup->lockTrouble.reset();
    EXPECT_FALSE(setup->takeWindow(0));
    EXPECT_EQ(setup->windowLock, -1);
    EXPECT_EQ(setup->lockTrouble,
              lockTroubleFor(setup->lockPath(), "is a link; remove it and try again"));
    if (dangling) {
      EXPECT_FALSE(testing::pathThere(victim));
    } else {
      EXPECT_EQ(testing::readFile(victim), "precious\n");
    }
  }

  ASSERT_EQ(::unlink(setup->lockPath().c_str()), 0);
  ASSERT_EQ(::mkfifo(setup->lockPath().c_str(), 0600), 0);
  setup->lockTrouble.reset();
  // Run apart, so that a wait in open() shows as a time-out rather than a stuck test.
  auto taken = std::async(std::launch::async, [this] { return setup->takeWindow(0); });
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "takeWindow still waits on the pipe after 10 s";
  EXPECT_FALSE(taken.get());
  EXPECT_EQ(setup->windowLock, -1);
  EXPECT_EQ(setup->lockTrouble,
            lockTroubleFor(setup->lockPath(), "is a pipe; remove it and try again"));

  // A folder, and a file this account may not open, stand in the way too; each is named.
  ASSERT_EQ(::unlink(setup->lockPath().c_str()), 0);
  ASSERT_EQ(::mkdir(setup->lockPath().c_str(), 0700), 0);
  setup->lockTrouble.reset();
  EXPECT_FALSE(setup->takeWindow(0));
  EXPECT_EQ(setup->lockTrouble,
            lockTroubleFor(setup->lockPath(), "is a folder; remove it and try again"));
}

// The kernel answers the lock with something other than "held by another" (ENOLCK on a
// network file system, say): the setup can't know it is alone, so it refuses to run,
// naming the file and what to do, rather than run unlocked.
TEST_F(LockTest, ALockTheKernelWontGiveIsARefusalNotAPass) {
  testing::makeDirs(setup->caches);
  struct Case {
    const char* what;
    int error;
  } cases[] = {{"ENOLCK", ENOLCK}, {"EINVAL", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hv::Setup* s = setup.get();
    const std::string expected = lockTroubleFor(
        s->lockPath(), std::string("can\u2019t be locked (") + std::strerror(c.error) +
                           "); remove it and try again");
    auto status = testing::withCallsRefused({SYS_flock}, c.error, [&] {
      const bool taken = s->takeWindow(0);
      const bool ok = !taken && s->windowLock == -1 && s->lockHolder == 0 &&
                      s->lockTrouble == expected;
      if (!ok)
        std::fprintf(stderr, "taken %d, lock %d, said: %s\n", taken, s->windowLock,
                     s->lockTrouble.value_or("(nothing)").c_str());
      return ok;
    });
    if (!status) GTEST_SKIP() << "the kernel can't be made to refuse a call here (seccomp)";
    EXPECT_EQ(*status, 0) << "not refused as expected (see above)";
  }
}

// ---- come forward -------------------------------------------------------------------------

class ForwardTest : public LockTest {
 protected:
  testing::RecordingWindow* giveWindow() {
    auto w = std::make_unique<testing::RecordingWindow>();
    auto* raw = w.get();
    setup->win = std::move(w);
    return raw;
  }
};

TEST_F(ForwardTest, ANoteForAnotherWindowIsIgnoredOneForAllIsObeyed) {
  auto* w = giveWindow();
  struct Case {
    std::optional<std::string> object;
    std::string walk;
  };
  const Case cases[] = {
      {std::to_string(::getpid() + 1), ""},
      {"", ""},
      {"not a number", ""},
      {std::nullopt, "walk: asked to come forward (a second window)\n"},
      {std::to_string(::getpid()), "walk: asked to come forward (a second window)\n"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    setup->frontAsked(c.object);
    EXPECT_EQ(out.take(), c.walk) << (c.object ? *c.object : "(none)");
  }
  // Test mode: the window does not move.
  EXPECT_EQ(w->presents, 0);
  EXPECT_EQ(w->quietShows, 0);
  EXPECT_FALSE(setup->shown);
}

TEST_F(ForwardTest, NoWindowNoComingForward) {
  StdoutCapture out;
  setup->comeForward("a second window");
  setup->frontAsked(std::nullopt);
  EXPECT_EQ(out.take(), "");
}

TEST_F(ForwardTest, OpenedAgainComesForwardAndAnswersNo) {
  giveWindow();
  StdoutCapture out;
  EXPECT_FALSE(setup->applicationShouldHandleReopen());
  EXPECT_EQ(out.take(), "walk: asked to come forward (opened again)\n");
}

class ForwardNormalTest : public ForwardTest {
 protected:
  void SetUp() override {
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HOME", home.path()}});
    setup = std::make_unique<hv::Setup>();
  }
};

TEST_F(ForwardNormalTest, AShownWindowIsDeminiaturizedAndPresented) {
  auto* w = giveWindow();
  setup->shown = true;
  w->mini = true;
  StdoutCapture out;
  setup->comeForward("a second window");
  EXPECT_EQ(out.take(), "");  // no walk lines outside test mode
  EXPECT_FALSE(w->mini);
  EXPECT_EQ(w->presents, 1);
}

TEST_F(ForwardNormalTest, AWindowNotYetShownIsRevealed) {
  auto* w = giveWindow();
  setup->comeForward("opened again");
  EXPECT_TRUE(setup->shown);
  EXPECT_EQ(w->presents, 1);
  // Revealed once: a second request presents again but reveals nothing new.
  setup->comeForward("opened again");
  EXPECT_EQ(w->presents, 2);
}

// ---- asking the holder to come forward ----------------------------------------------------

class OtherForwardTest : public LockTest {
 protected:
  // Listens for the come-forward note on the session bus; what arrives lands in `heard`.
  void listen() {
    if (!platform::hasSessionBus()) return;
    auto sink = heard;
    platform::listen(frontNote(),
                     [sink](const std::optional<std::string>& object) { sink->push_back(object); });
  }
  // Runs otherForward to its end on the main loop; then waits a little for the note.
  void runOtherForward() {
    int ends = 0;
    setup->onTerminate = [&] { ++ends; };
    runMain(setup->otherForward());
    EXPECT_EQ(ends, 1);
    if (!platform::hasSessionBus()) return;
    runMain([](std::shared_ptr<std::vector<std::optional<std::string>>> h) -> Task<void> {
      for (int i = 0; i < 200 && h->empty(); ++i) co_await pause(0.01);
    }(heard));
  }

  // Runs otherForward with `holder` named in the lock file, then ends the holder.
  void forwardWithHolder(pid_t holder) {
    listen();
    setup->lockHolder = holder;
    StdoutCapture out;
    runOtherForward();
    out.take();
    testing::endChild(holder);
  }

  std::shared_ptr<std::vector<std::optional<std::string>>> heard =
      std::make_shared<std::vector<std::optional<std::string>>>();
};

TEST_F(OtherForwardTest, UnknownHolderAsksEveryWindowAndEnds) {
  listen();
  setup->lockHolder = 0;
  StdoutCapture out;
  runOtherForward();
  EXPECT_EQ(out.take(),
            "walk: another Setup window is open: it is asked to come forward, this one ends\n");
  if (!platform::hasSessionBus()) GTEST_SKIP() << "no session bus: the note cannot be heard";
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front(), std::nullopt);
}

TEST_F(OtherForwardTest, ALiveSetupHolderIsNamedInTheNote) {
  // A process whose executable lies where a setup program's does.
  TempDir other;
  std::string exe = other.path() + "/HalvikSetup.app/Contents/MacOS/HalvikSetup";
  testing::copyProgram("/bin/sleep", exe);
  pid_t holder = testing::startProgram(exe, {"30"});
  ASSERT_TRUE(testing::waitUntil(
      [&] { return testing::linkText("/proc/" + std::to_string(holder) + "/exe") == exe; }, 5));
  forwardWithHolder(holder);
  if (!platform::hasSessionBus()) GTEST_SKIP() << "no session bus: the note cannot be heard";
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front(), std::to_string(holder));
}

TEST_F(OtherForwardTest, AHolderThatIsNoSetupWindowIsNotNamed) {
  pid_t holder = testing::startProgram("/bin/sleep", {"30"});
  forwardWithHolder(holder);
  if (!platform::hasSessionBus()) GTEST_SKIP() << "no session bus: the note cannot be heard";
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front(), std::nullopt);
}

// ---- handing the foreground to the holder (outside test mode) ------------------------------

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::nullopt); }
  void TearDown() override {
    platform::setWorld(nullptr);
    useVirtualTime(false);
  }
  void start(const std::optional<std::string>& bundleAt) {
    testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HOME", home.path()}},
                     bundleAt);
    setup = std::make_unique<hv::Setup>();
    setup->onTerminate = [this] {
      ++ends;
      endedAt = now();
    };
    platform::setWorld(&world);
    useVirtualTime(true);
  }
  // A setup window of the scripted world: a running application with the setup's
  // executable path and bundle identifier.
  platform::ScriptedWorld::Process& setupApp(pid_t pid, const std::string& id = "ai.halvik.setup") {
    auto& p = world.addApp(pid, "/Applications/HalvikSetup.app", id, "HalvikSetup");
    p.hidden = true;
    return p;
  }
  // Runs otherForward; answers how long it took on the runtime's clock.
  double run() {
    double start = now();
    runMain(setup->otherForward());
    EXPECT_EQ(ends, 1);
    return endedAt - start;
  }

  TempDir home;
  platform::ScriptedWorld world;
  std::unique_ptr<hv::Setup> setup;
  int ends = 0;
  double endedAt = 0;
};

TEST_F(HandOverTest, TheHolderIsUnhiddenActivatedAndThisOneEnds) {
  setupApp(700);
  setupApp(800);
  setup->lockHolder = 800;
  StdoutCapture out;
  double took = run();
  EXPECT_EQ(out.take(), "");  // no walk lines outside test mode
  EXPECT_EQ(world.unhidden, std::vector<pid_t>{800});
  EXPECT_EQ(world.activated, std::vector<pid_t>{800});
  EXPECT_LT(took, 0.06);  // active at once: no waiting
}

TEST_F(HandOverTest, WithoutAKnownHolderTheFirstOtherCopyIsChosen) {
  setupApp(::getpid());  // this very program is never the one handed to
  setupApp(600, "com.example.other");
  setupApp(700).hidden = false;
  setupApp(710);
  setup->lockHolder = 0;
  run();
  EXPECT_TRUE(world.unhidden.empty());
  EXPECT_EQ(world.activated, std::vector<pid_t>{700});
}

TEST_F(HandOverTest, AHolderThatIsNoSetupWindowIsLookedUpByIdentifier) {
  world.addApp(500, "/Applications/Other.app", "ai.halvik.setup", "Other");
  setupApp(700);
  setup->lockHolder = 500;  // an application, but not a setup program
  run();
  EXPECT_EQ(world.activated, std::vector<pid_t>{500});
}

TEST_F(HandOverTest, TheBundlesOwnIdentifierIsUsed) {
  TempDir bundle;
  testing::makeBundle(bundle / "Custom.app", "com.example.setup", "HalvikSetup");
  start(bundle / "Custom.app");
  setupApp(700);
  setupApp(710, "com.example.setup");
  run();
  EXPECT_EQ(world.activated, std::vector<pid_t>{710});
}

TEST_F(HandOverTest, NobodyToHandToEndsAtOnce) {
  setup->lockHolder = 4242;
  EXPECT_LT(run(), 0.001);
  EXPECT_TRUE(world.activated.empty());
  // A listed application that has already terminated is no one to hand to either.
  world.ghosts.push_back({900, "ai.halvik.setup", std::nullopt, true, false, false});
  ends = 0;
  EXPECT_LT(run(), 0.001);
  EXPECT_TRUE(world.activated.empty());
}

TEST_F(HandOverTest, WaitsAtMostTwentyRoundsForTheHolderToBecomeActive) {
  // Listed, but it never takes the foreground.
  world.ghosts.push_back({900, "ai.halvik.setup", std::nullopt, false, false, false});
  double took = run();
  EXPECT_GE(took, 0.95);
  EXPECT_LE(took, 1.05);
}

TEST_F(HandOverTest, StopsWaitingWhenTheHolderEnds) {
  world.ghosts.push_back({900, "ai.halvik.setup", std::nullopt, false, false, false});
  world.after(0.3, [this] { world.ghosts.front().terminated = true; });
  double took = run();
  EXPECT_GE(took, 0.3);
  EXPECT_LE(took, 0.36);
}

}  // namespace
}  // namespace hv
