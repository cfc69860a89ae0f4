// An account near its process limit: no thread can be had. The work meant for threads is
// done on the thread that asked, and nothing aborts. The limit is the kernel's own
// (RLIMIT_NPROC, which root passes), so each check runs as the unprivileged account.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/files/files.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;

// The exit status of a check that found threads could still be had: the limit did not
// hold, so the check proves nothing.
constexpr int kThreadsLeft = 7;

// Runs `check` as the unprivileged account with no new thread or process allowed.
std::optional<int> withoutThreads(const std::function<bool()>& check) {
  return testing::asNobody([&] {
    struct rlimit none = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    try {
      std::thread([] {}).join();
      ::_exit(kThreadsLeft);
    } catch (const std::system_error&) {
    }
    return check();
  });
}

#define SKIP_UNLESS_LIMITED(status)                                                        \
  if (!(status)) GTEST_SKIP() << "the process limit can only be tested as root, through " \
                                 "the unprivileged account";                              \
  if (*(status) == kThreadsLeft)                                                            \
    GTEST_SKIP() << "the kernel still gave a thread under a process limit of 1 here"

TEST(FewThreads, SmallFilesArePlacedOneAfterTheOther) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 6; ++i)
    files.push_back({dir / ("icon" + std::to_string(i) + ".png"), "bytes " + std::to_string(i)});
  std::optional<int> status = withoutThreads([&] {
    std::vector<bool> placed = platform::replaceFiles(files);
    if (placed != std::vector<bool>(files.size(), true)) return false;
    for (const auto& [path, bytes] : files)
      if (testing::readFile(path) != bytes) return false;
    return true;
  });
  SKIP_UNLESS_LIMITED(status);
  EXPECT_EQ(*status, 0) << "134 means the process aborted";
}

Task<int> twiceOffMain(int n) {
  auto work = [n] { return 2 * n; };
  co_return co_await offMain(work);
}

TEST(FewThreads, WorkMeantForAThreadIsDoneOnTheMainThread) {
  std::optional<int> status = withoutThreads([] { return runMain(twiceOffMain(21)) == 42; });
  SKIP_UNLESS_LIMITED(status);
  EXPECT_EQ(*status, 0) << "134 means the process aborted";
}

}  // namespace
}  // namespace hv
