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

// Several files at once (the icons of every size): each in place whole, in folders of
// its own, a link replaced rather than written through, one that can't be written
// failing alone; and a flush the disk refuses leaving every old file as it was.
TEST(ReplaceFiles, PutsEachInPlaceOrLeavesItsPathUntouched) {
  TempDir t;
  testing::makeDirs(t / "16x16");
  testing::makeDirs(t / "32x32");
  testing::writeFile(t / "32x32/icon.png", "the old icon");
  ::chmod((t / "32x32/icon.png").c_str(), 0640);
  testing::writeFile(t / "outside", "not ours");
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "16x16/link.png").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> files = {
      {t / "16x16/icon.png", "small"},
      {t / "32x32/icon.png", "larger"},
      {t / "16x16/link.png", "over the link"},
      {t / "missing/icon.png", "nowhere to go"},
  };
  EXPECT_EQ(platform::replaceFiles(files), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(testing::readFile(t / "16x16/icon.png"), "small");
  EXPECT_EQ(testing::readFile(t / "32x32/icon.png"), "larger");
  struct stat st;
  ASSERT_EQ(::lstat((t / "32x32/icon.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's mode was not kept";
  ASSERT_EQ(::lstat((t / "16x16/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was written through, not replaced";
  EXPECT_EQ(testing::readFile(t / "outside"), "not ours");
  EXPECT_EQ(namesIn(t / "32x32"), std::vector<std::string>{"icon.png"});

  // Refused with EIO: nothing replaced, nothing left beside.
  auto status = testing::withCallsRefused({SYS_fsync, SYS_fdatasync}, EIO, [&] {
    std::vector<bool> placed =
        platform::replaceFiles({{t / "16x16/icon.png", "new"}, {t / "32x32/icon.png", "new"}});
    return placed == std::vector<bool>{false, false} &&
           testing::readFile(t / "16x16/icon.png") == "small" &&
           testing::readFile(t / "32x32/icon.png") == "larger" &&
           namesIn(t / "32x32") == std::vector<std::string>{"icon.png"};
  });
  if (!status) GTEST_SKIP() << "the kernel can't be made to refuse a call here (seccomp)";
  EXPECT_EQ(*status, 0) << "replaced against the flush's answer, or something was left";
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
