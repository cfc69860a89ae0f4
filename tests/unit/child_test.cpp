// Child processes the program starts and watches: real programs, real signals, and a look
// at /proc for what the child was given and whether anything is left of it.
#include "platform/processes/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/process_helpers.h"
#include "support/testing.h"

namespace hv {
namespace {

using platform::Child;
using testing::waitUntil;

std::shared_ptr<Child> shell(const std::string& script) {
  int error = -1;
  auto child = Child::start("/bin/sh", {"-c", script}, &error);
  EXPECT_TRUE(child) << "sh did not start: " << error;
  EXPECT_EQ(error, 0);
  return child;
}

// Nothing at all is left of the process, not even a zombie.
bool goneEntirely(pid_t pid) { return testing::procState(pid) == 0; }

TEST(Child, ExitStatusesAsTheProgramEnded) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = shell(c.script);
    ASSERT_TRUE(child);
    EXPECT_TRUE(waitUntil([&] { return !child->running(); }));
    ASSERT_TRUE(child->exitStatus().has_value());
    EXPECT_EQ(*child->exitStatus(), c.status);
    EXPECT_TRUE(goneEntirely(child->pid()));
    // Asking again changes nothing.
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->wait(), c.status);
    EXPECT_FALSE(child->terminate());
  }
}

TEST(Child, AProgramThatCannotStartIsNoChild) {
  testing::TempDir t;
  testing::writeFile(t / "plain.txt", "not a program");
  ::chmod((t / "plain.txt").c_str(), 0644);
  struct Case {
    std::string program;
    int error;
  } cases[] = {
      {t / "missing", ENOENT},
      {t / "plain.txt", EACCES},
      {t.path(), EACCES},  // a folder
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    int error = 0;
    EXPECT_FALSE(Child::start(c.program, {}, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Child, ArgumentsArriveAsGiven) {
  // Spaces, quotes, a leading dash and an empty argument stay what they are; nothing
  // goes through a shell on the way.
  int error = 0;
  auto child = Child::start("/bin/sh",
                            {"-c",
                             "[ $# -eq 4 ] && [ \"$1\" = 'a b' ] && [ \"$2\" = \"-x'\" ] && "
                             "[ -z \"$3\" ] && [ \"$4\" = '$HOME;x' ]",
                             "sh", "a b", "-x'", "", "$HOME;x"},
                            &error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(child->wait(), 0);
}

TEST(Child, StandardInputAndOutputAreNothing) {
  testing::StdoutCapture out;
  // Reading ends at once; what it prints goes nowhere; its descriptors say /dev/null.
  auto child = shell(
      "cat; echo printed; [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && "
      "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(out.take(), "");
}

TEST(Child, InheritsNoneOfOurDescriptors) {
  testing::TempDir t;
  // Opened the careless way, without close-on-exec, as a library might.
  int fd = ::open((t / "ours").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 3);
  auto child = shell("[ ! -e /proc/$$/fd/" + std::to_string(fd) + " ] && [ -e /proc/$$/fd/2 ]");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0) << "descriptor " << fd << " reached the child";
  ::close(fd);
}

TEST(Child, TerminateEndsItEvenWhenWeBlockOrIgnoreTheSignal) {
  struct Case {
    const char* what;
    bool block, ignore;
  } cases[] = {
      {"plain", false, false},
      {"blocked here", true, false},
      {"ignored here", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    if (c.block) ::pthread_sigmask(SIG_BLOCK, &term, &saved);
    if (c.ignore) ::sigaction(SIGTERM, &ignore, &before);
    int error = 0;
    auto child = Child::start("/bin/sleep", {"30"}, &error);
    if (c.block) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (c.ignore) ::sigaction(SIGTERM, &before, nullptr);
    ASSERT_TRUE(child) << error;

    EXPECT_TRUE(child->running());
    EXPECT_FALSE(child->exitStatus().has_value());
    EXPECT_TRUE(child->terminate());
    EXPECT_TRUE(waitUntil([&] { return !child->running(); }));
    EXPECT_EQ(child->exitStatus(), 128 + SIGTERM);
    EXPECT_TRUE(goneEntirely(child->pid()));
  }
}

TEST(Child, AWaitOnAnotherThreadAndPollingHereAgree) {
  for (int round = 0; round < 20; ++round) {
    auto child = shell("sleep 0.0" + std::to_string(round % 5) + "; exit 7");
    ASSERT_TRUE(child);
    std::optional<int> waited;
    std::thread waiter([&] { waited = child->wait(); });
    // Polling meanwhile never blocks behind the waiter.
    while (child->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiter.join();
    EXPECT_EQ(waited, 7);
    EXPECT_EQ(child->exitStatus(), 7);
    EXPECT_TRUE(goneEntirely(child->pid()));
  }
}

TEST(Child, LettingGoOfARunningChildLeavesItRunningAndReapsItLater) {
  testing::TempDir t;
  std::string flag = t / "flag";
  pid_t pid = 0;
  {
    auto child = shell("while [ ! -e '" + flag + "' ]; do sleep 0.02; done");
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Still running after the object went.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char state = testing::procState(pid);
  EXPECT_NE(state, 0);
  EXPECT_NE(state, 'Z');
  testing::writeFile(flag, "");
  // Once it ends, nothing is left of it.
  EXPECT_TRUE(waitUntil([&] { return goneEntirely(pid); }));
}

}  // namespace
}  // namespace hv
