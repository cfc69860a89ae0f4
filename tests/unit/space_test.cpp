// Measuring trees and volumes on real folders, and the room rule at its boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "main/location/location.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using hv::testing::TempDir;
using hv::testing::writeFile;

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

std::string bytes(size_t n) { return std::string(n, 'x'); }

// ---------------------------------------------------------------------------------------
// dirBytes

TEST(DirBytes, NothingToMeasure) {
  TempDir t;
  hv::testing::makeDirs(t / "empty");
  hv::testing::makeDirs(t / "only/folders/inside");
  writeFile(t / "file", bytes(123));
  // Folders have a size of their own on disk, and it must not leak into the total: a tree holding
  // nothing but folders measures 0.
  EXPECT_EQ(hv::dirBytes(t / "empty"), 0);
  EXPECT_EQ(hv::dirBytes(t / "only"), 0);
  EXPECT_EQ(hv::dirBytes(t / "missing"), 0);
  // An empty path measures 0 here, whereas freeBytes takes an empty path to mean the temporary
  // folder.
  EXPECT_EQ(hv::dirBytes(""), 0);
  // The top item adds nothing of its own, so a file measured directly is 0.
  EXPECT_EQ(hv::dirBytes(t / "file"), 0);
}

TEST(DirBytes, LinksAndFoldersAddNothing) {
  TempDir t;
  // Both link targets lie outside the measured tree and differ in size, so a wrong total tells
  // which link was followed: 5243180 for the file, 100300 for the folder.
  writeFile(t / "large", bytes(5 * 1024 * 1024));
  hv::testing::makeDirs(t / "big-folder");
  writeFile(t / "big-folder/data", bytes(100000));
  writeFile(t / "tree/small", bytes(300));
  hv::testing::makeDirs(t / "tree/empty");
  fs::create_symlink(t / "large", t / "tree/link-to-large");
  fs::create_symlink(t / "big-folder", t / "tree/link-to-folder");
  fs::create_symlink(t / "missing", t / "tree/dangling");
  // Opening a fifo to read blocks until a writer comes, so a walk that opened each entry would
  // hang here.
  ASSERT_EQ(::mkfifo((t / "tree/fifo").c_str(), 0644), 0);
  EXPECT_EQ(hv::dirBytes(t / "tree"), 300);
}

TEST(DirBytes, HiddenFilesAndBundleInsidesCount) {
  TempDir t;
  writeFile(t / "top/.hidden", bytes(7));
  writeFile(t / "top/.hidden-folder/inner", bytes(11));
  writeFile(t / "top/Nested.app/Contents/Info.plist", bytes(400));
  writeFile(t / "top/Nested.app/Contents/MacOS/Nested", bytes(5000));
  writeFile(t / "top/Nested.app/Contents/Resources/.DS_Store", bytes(13));
  writeFile(t / "top/Nested.app/Contents/Frameworks/K.framework/Versions/A/K", bytes(70000));
  writeFile(t / "top/empty-file", "");
  EXPECT_EQ(hv::dirBytes(t / "top"), 7 + 11 + 400 + 5000 + 13 + 70000);
}

TEST(DirBytes, ManyEntriesAcrossListingBuffers) {
  // Enough names in one folder that the listing takes several reads, and a deep chain.
  TempDir t;
  int64_t want = 0;
  for (int i = 0; i < 3000; ++i) {
    // Each name is over 51 characters, so 3000 of them come to more than 150 KB of names.
    std::string name = "a-rather-long-file-name-to-fill-the-listing-buffer-" + std::to_string(i);
    // Sizes run 0 to 6 in turn and add up to 8994; with the 99-byte leaf below, the expected total
    // is 9093.
    writeFile(t / ("wide/" + name), bytes(i % 7));
    want += i % 7;
  }
  std::string deep = t / "wide/deep";
  for (int d = 0; d < 60; ++d) deep += "/d" + std::to_string(d);
  writeFile(deep + "/leaf", bytes(99));
  want += 99;
  EXPECT_EQ(hv::dirBytes(t / "wide"), want);
}

TEST(DirBytes, SparseFileCountsItsLogicalLength) {
  TempDir t;
  writeFile(t / "app/small", bytes(10));
  std::string sparse = t / "app/sparse";
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length without writing any data, leaving a hole that needs almost no disk blocks.
  ASSERT_EQ(::ftruncate(fd, kGiB), 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Were the whole gigabyte allocated, length and disk use
  // would agree and the test could not tell which one dirBytes adds up.
  ASSERT_LT(st.st_blocks * 512, kGiB) << "the file system filled the sparse file";
  EXPECT_EQ(hv::dirBytes(t / "app"), kGiB + 10);
}

TEST(DirBytes, TopGivenAsALinkIsMeasured) {
  TempDir t;
  writeFile(t / "real/a", bytes(40));
  fs::create_symlink(t / "real", t / "link");
  // Only the top path is followed when it is a link; links met inside the tree add nothing.
  EXPECT_EQ(hv::dirBytes(t / "link"), 40);
}

TEST(DirBytes, UnreadableSubfolderIsSkipped) {
  if (!hv::testing::isRoot()) GTEST_SKIP() << "switching to another user needs root";
  TempDir t;
  writeFile(t / "app/readable", bytes(50));
  writeFile(t / "app/sub/closed/secret", bytes(1000));
  writeFile(t / "app/sub/closed/more/secret2", bytes(2000));
  writeFile(t / "app/sub/after", bytes(5));
  ASSERT_EQ(::chmod((t / "app/sub/closed").c_str(), 0700), 0);
  // Root sees it all; the unprivileged user goes on past the closed folder.
  EXPECT_EQ(hv::dirBytes(t / "app"), 50 + 1000 + 2000 + 5);
  // The lambda's true comes back as status 0. The 55 is readable's 50 bytes plus the 5 of after,
  // which lies beside the closed folder.
  auto status = hv::testing::asNobody([&] { return hv::dirBytes(t / "app") == 55; });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "the closed folder was not skipped";
  // A top the user can't open measures 0.
  status = hv::testing::asNobody([&] { return hv::dirBytes(t / "app/sub/closed") == 0; });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// ---------------------------------------------------------------------------------------
// freeBytes

int64_t volumeFree(const std::string& path) {
  struct statvfs v;
  // The -1 makes expectNear stop at its ASSERT_GE instead of comparing with a meaningless figure.
  if (::statvfs(path.c_str(), &v) != 0) return -1;
  // f_bavail is the space open to unprivileged users, counted in units of f_frsize, not f_bsize.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// Other work on the machine moves free space a little between two readings.
constexpr int64_t kSlack = 64 << 20;

void expectNear(const std::optional<int64_t>& got, const std::string& volumeOf) {
  // Guards the dereference below. A failed ASSERT leaves only this helper, so the calling test
  // carries on.
  ASSERT_TRUE(got.has_value());
  int64_t want = volumeFree(volumeOf);
  ASSERT_GE(want, 0);
  EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(want), kSlack) << volumeOf;
}

// A scratch folder on a volume of its own (tmpfs), so that answers for it cannot be
// mistaken for answers about /tmp's volume.
class ShmDir {
 public:
  ShmDir() {
    char templ[] = "/dev/shm/hvspace-XXXXXX";
    // mkdtemp writes the final name into templ, hence the writable array. On failure path_ stays
    // empty, which the tests check before relying on this volume.
    if (char* made = ::mkdtemp(templ)) path_ = made;
  }
  ~ShmDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FreeBytes, EmptyPathMeansTheTemporaryFolder) {
  const char* old = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may not survive the changes to the
  // environment below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("TMPDIR");
  expectNear(hv::freeBytes(""), "/tmp");
  ShmDir shm;
  if (!shm.path().empty()) {
    ::setenv("TMPDIR", shm.path().c_str(), 1);
    expectNear(hv::freeBytes(""), shm.path());
  }
  // A variable that was absent is unset again, not left empty. This runs even after a failed
  // expectNear, and before shm removes the folder TMPDIR pointed to.
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(FreeBytes, MissingFolderIsAnsweredThroughItsParent) {
  TempDir t;
  // Neither Applications nor Games exists, so the answer has to come from two levels up.
  expectNear(hv::freeBytes(t / "Applications/Games"), t.path());
  ShmDir shm;
  if (shm.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm to tell volumes apart";
  expectNear(hv::freeBytes(shm.path() + "/Applications/Games"), shm.path());
}

TEST(FreeBytes, NothingToAsk) {
  // No part of these relative paths exists, and the answer is then absent, not the current
  // folder's free space.
  EXPECT_EQ(hv::freeBytes("no-such-folder-for-l/Applications"), std::nullopt);
  EXPECT_EQ(hv::freeBytes("no-such-folder-for-l"), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// room

TEST(Room, Boundary) {
  // Free space must exceed size plus roomMargin strictly: for size 1, roomMargin + 1 is refused
  // and roomMargin + 2 accepted. An unknown free space counts as room, while a known 0 does not.
  const int64_t size = 250 * 1000 * 1000;
  struct Case {
    int64_t size;
    std::optional<int64_t> free;
    bool want;
  } cases[] = {
      {size, size + hv::roomMargin, false},
      {size, size + hv::roomMargin + 1, true},
      {size, size + hv::roomMargin - 1, false},
      {size, std::nullopt, true},
      {size, 0, false},
      {1, 0, false},
      {1, hv::roomMargin + 1, false},
      {1, hv::roomMargin + 2, true},
      {size, int64_t{1} << 50, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::room(c.size, c.free), c.want)
        << "size " << c.size << ", free " << (c.free ? std::to_string(*c.free) : "absent");
  }
}

}  // namespace
