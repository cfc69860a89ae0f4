// The run log's file: one append per line, rotation that keeps it small, several writers
// at once, and what it refuses to write through.
#include "platform/data/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace hv::platform {
namespace {

using hv::testing::TempDir;
namespace fs = std::filesystem;

int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  if (!fs::exists(path)) return out;
  std::string text = hv::testing::readFile(path);
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

TEST(LogFile, RotationKeepsBothFilesWithinTheLimitAndTheNewestLinesLast) {
  TempDir dir;
  LogFile log{dir / "run.log", 4096};
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(appendLine(log, "line " + std::to_string(i) + std::string(40, '.')));
    ASSERT_LE(sizeOf(log.path) + sizeOf(rotatedPath(log.path)), log.limit) << "after line " << i;
  }
  std::vector<std::string> current = linesOf(log.path), older = linesOf(rotatedPath(log.path));
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(current.back().rfind("line 499.", 0), 0u);
  // The rotated file holds the lines just before the current file's first.
  int lastOld = std::stoi(older.back().substr(5));
  int firstNew = std::stoi(current.front().substr(5));
  EXPECT_EQ(lastOld + 1, firstNew);
}

TEST(LogFile, ALineTooLongToKeepIsNotWritten) {
  TempDir dir;
  LogFile log{dir / "run.log", 1024};
  EXPECT_FALSE(appendLine(log, std::string(600, 'x')));
  EXPECT_TRUE(appendLine(log, "short"));
  EXPECT_EQ(linesOf(log.path), std::vector<std::string>{"short"});
}

TEST(LogFile, SeveralWritersNeverMixALine) {
  TempDir dir;
  LogFile log{dir / "run.log", 64 * 1024};
  constexpr int kWriters = 4, kLines = 2000;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        (void)appendLine(log, "writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                                  std::string(static_cast<size_t>(20 + i % 50), static_cast<char>('a' + w)));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pid_t pid : kids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "waited for the log writers";
      ::usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each writer may add its one line after another has found the file near its half.
  const int64_t longest = 100;
  EXPECT_LE(sizeOf(log.path) + sizeOf(rotatedPath(log.path)), log.limit + kWriters * longest);
  int seen = 0;
  for (const std::string& path : {log.path, rotatedPath(log.path)}) {
    for (const std::string& line : linesOf(path)) {
      ++seen;
      // "writer W line I " then the writer's own letter, as many as it wrote.
      ASSERT_EQ(line.rfind("writer ", 0), 0u) << line;
      int w = line[7] - '0';
      int i = std::stoi(line.substr(line.find(" line ") + 6));
      std::string tail = line.substr(line.rfind(' ') + 1);
      EXPECT_EQ(tail, std::string(static_cast<size_t>(20 + i % 50), static_cast<char>('a' + w)))
          << line;
    }
  }
  EXPECT_GT(seen, 0);
}

TEST(LogFile, NeverWritesThroughALinkOrIntoAnythingButAFile) {
  TempDir dir;
  const std::string elsewhere = dir / "elsewhere.txt";
  hv::testing::writeFile(elsewhere, "untouched\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }},
      {"dangling link",
       [&](const std::string& p) { fs::create_symlink(dir / "nothing-here", p); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log{dir / ("log" + std::to_string(n++))};
    c.make(log.path);
    // A FIFO without a reader would hold an open for writing forever; the answer comes
    // at once.
    EXPECT_FALSE(appendLine(log, "a line"));
  }
  EXPECT_EQ(hv::testing::readFile(elsewhere), "untouched\n");
  EXPECT_FALSE(fs::exists(dir / "nothing-here"));
}

// A writer that finds the file full waits for the rotation lock; meanwhile another writer
// rotates and starts a fresh file. The waiting writer must see that the file it holds is
// no longer the one at the log's path, and not rotate the fresh one over the older lines.
TEST(LogFile, ARotationOnlyMovesTheFileItFoundFull) {
  TempDir dir;
  LogFile log{dir / "run.log", 1024};
  const std::string old(500, 'o');
  hv::testing::writeFile(log.path, old + "\n");
  int holder = ::open(log.path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::thread writer([&] { EXPECT_TRUE(appendLine(log, "the waiting writer's line")); });
  // Until the writer waits for the lock on the full file.
  struct stat st;
  ASSERT_EQ(::fstat(holder, &st), 0);
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  auto waiting = [&] {
    std::string locks = hv::testing::readFile("/proc/locks");
    for (size_t at = 0, nl; (nl = locks.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = locks.substr(at, nl - at);
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
        return true;
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!waiting() && std::chrono::steady_clock::now() < end) ::usleep(1000);
  EXPECT_TRUE(waiting()) << "the writer never waited for the rotation lock";
  // The other writer's rotation, and its fresh file.
  ASSERT_EQ(::rename(log.path.c_str(), rotatedPath(log.path).c_str()), 0);
  hv::testing::writeFile(log.path, "fresh\n");
  ::close(holder);
  writer.join();
  EXPECT_EQ(linesOf(rotatedPath(log.path)), std::vector<std::string>{old});
  EXPECT_EQ(linesOf(log.path),
            (std::vector<std::string>{"fresh", "the waiting writer's line"}));
}

}  // namespace
}  // namespace hv::platform
