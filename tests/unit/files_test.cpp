// The small files this program writes (the hold mark, settings, the Dock record, the
// launcher entry and icons) all go through one writer: a temporary file beside the name,
// flushed, renamed over it, and the folder flushed. Tried for real: a reader polling the
// name while it is replaced over and over, and a disk that refuses the flush (the kernel
// made to answer fsync with EIO).
#include "platform/files/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/refused_calls.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

TEST(ReplaceFile, AReaderOnlyEverSeesAWholeVersion) {
  TempDir t;
  const std::string path = t / "settings.json";
  // Two versions of different lengths and bytes: any mix, cut or empty read shows.
  const std::string versions[2] = {std::string(96 * 1024, 'a'), std::string(160 * 1024, 'b')};
  ASSERT_TRUE(platform::replaceFile(path, versions[0]));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::string seen;
  std::thread reader([&] {
    while (!done) {
      std::optional<std::string> text = platform::readRegular(path, 1 << 20);
      ++reads;
      if (!text || (*text != versions[0] && *text != versions[1])) {
        if (torn++ == 0) seen = text ? std::to_string(text->size()) + " bytes" : "nothing";
      }
    }
  });
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(platform::replaceFile(path, versions[i % 2]));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "a reader found " << seen << " under the name";
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(testing::readFile(path), versions[0]);
  EXPECT_EQ(namesIn(t.path()), std::vector<std::string>{"settings.json"})
      << "a temporary file was left";
}

TEST(ReplaceFile, AFlushTheDiskRefusesLeavesTheOldFile) {
  // The flush comes before the rename, and its answer counts: refused with EIO, the file
  // is not replaced and nothing is left beside it. A file system that can't flush at all
  // (EINVAL, ENOTSUP) gets the file all the same: nothing better can be had there.
  struct Case {
    const char* what;
    int error;
    bool replaced;
  } cases[] = {
      {"EIO", EIO, false},
      {"EINVAL", EINVAL, true},
      {"ENOTSUP", ENOTSUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string path = t / "com.apple.dock.plist";
    testing::writeFile(path, "the old record");
    auto status = testing::withCallsRefused({SYS_fsync, SYS_fdatasync}, c.error, [&] {
      const bool ok = platform::replaceFile(path, "the new record");
      return ok == c.replaced &&
             testing::readFile(path) == (c.replaced ? "the new record" : "the old record") &&
             namesIn(t.path()) == std::vector<std::string>{"com.apple.dock.plist"};
    });
    if (!status) GTEST_SKIP() << "the kernel can't be made to refuse a call here (seccomp)";
    EXPECT_EQ(*status, 0) << "replaced against the flush's answer, or something was left";
  }
}

TEST(RemoveFile, RemovesOnlyWhatIsThere) {
  TempDir t;
  testing::writeFile(t / "mark", "{}");
  EXPECT_TRUE(platform::removeFile(t / "mark"));
  EXPECT_TRUE(namesIn(t.path()).empty());
  EXPECT_FALSE(platform::removeFile(t / "mark"));
}

}  // namespace
}  // namespace hv
