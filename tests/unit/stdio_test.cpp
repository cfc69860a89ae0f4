// The standard descriptors: a reader of our output that goes away must not end the run.
#include "platform/processes/stdio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/child.h"

namespace hv {
namespace {

// In a child of its own, as the signal's disposition is the whole process's.
TEST(BrokenPipe, AWriteToAGoneReaderFailsAndTheRunGoesOn) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    platform::carryOnWhenOutputCloses();
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(2);
    ::close(ends[0]);
    const ssize_t n = ::write(ends[1], "x", 1);
    ::_exit(n < 0 && errno == EPIPE ? 0 : 3);
  }
  std::optional<int> status = testing::waitForChild(pid, 30, "the writer to a gone reader");
  ASSERT_TRUE(status);
  ASSERT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Programs started from here get the default disposition back: a handler does not
// survive their exec, where an ignored signal would.
TEST(BrokenPipe, ProgramsStartedAfterwardsStillEndOnIt) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::carryOnWhenOutputCloses();
    ::execl("/bin/sh", "sh", "-c", "kill -PIPE $$; exit 0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<int> status = testing::waitForChild(pid, 30, "a shell sent SIGPIPE");
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status)) << "the shell ended with " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
}

}  // namespace
}  // namespace hv
