// That the right things are flushed, and that a refused flush is answered: the copy made
// in process (one flush of the whole file system where that makes everything durable,
// else every file and then every folder on its own), the flusher's end, and the files
// replaced by a rename. The platform's flush hook records each flush and refuses the
// chosen one, as a disk failing that write would.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <climits>
#include <linux/magic.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop_entry.h"
#include "platform/files/files.h"
#include "platform/files/flusher.h"
#include "platform/files/tree_copy.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string pathOf(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "?";
}

// Records every flush while it lives; `refuse` answers each (0: let it run).
struct Recorder {
  struct Seen {
    std::string path;
    bool volume;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  std::function<int(const std::string& path, bool volume)> refuse;

  Recorder() {
    platform::flushTesting::refuse = [this](int fd, bool volume) {
      const std::string path = pathOf(fd);
      {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back({path, volume});
      }
      return refuse ? refuse(path, volume) : 0;
    };
  }
  ~Recorder() { platform::flushTesting::refuse = nullptr; }
  std::set<std::string> items() {
    std::lock_guard<std::mutex> g(lock);
    std::set<std::string> out;
    for (const Seen& s : seen)
      if (!s.volume) out.insert(s.path);
    return out;
  }
  int volumes() {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const Seen& s : seen) n += s.volume;
    return n;
  }
};

bool journalled(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

// A small tree: files at two depths and an empty folder.
void makeTree(const std::string& top) {
  writeFile(top + "/a", "alpha");
  writeFile(top + "/sub/b", std::string(70000, 'b'));
  writeFile(top + "/sub/deeper/c", "gamma");
  testing::makeDirs(top + "/empty");
}

std::optional<platform::CopyFailure> copy(const std::string& from, const std::string& to,
                                          int* status) {
  auto c = platform::TreeCopy::start(from, to, nullptr, {});
  if (!c) return platform::CopyFailure{-1, "not started", false};
  *status = c->wait().value_or(-1);
  return c->failure();
}

// Where one flush of the whole file system makes the copy durable, the copy ends with it.
TEST(FlushGuard, ACopyOnAJournalledFileSystemFlushesThatFileSystem) {
  TempDir scratch;
  if (!journalled(scratch.path()))
    GTEST_SKIP() << "the scratch folder is on no ext4, XFS or Btrfs here";
  makeTree(scratch.path() + "/from");
  Recorder r;
  int status = -1;
  EXPECT_FALSE(copy(scratch.path() + "/from", scratch.path() + "/to", &status));
  EXPECT_EQ(status, 0);
  EXPECT_GE(r.volumes(), 1) << "the copy never flushed its file system";

  // And that flush refused: the copy fails, saying it was not flushed.
  r.refuse = [](const std::string&, bool volume) { return volume ? EIO : 0; };
  auto failure = copy(scratch.path() + "/from", scratch.path() + "/again", &status);
  EXPECT_EQ(status, 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, EIO);
  EXPECT_TRUE(failure->unflushed);
}

// Elsewhere (a tmpfs here) each file and each folder of the copy is flushed on its own,
// and one refused flush is the copy's answer, naming that item.
TEST(FlushGuard, ACopyElsewhereFlushesEveryFileAndFolderAndAnswersTheRefusedOne) {
  if (journalled("/dev/shm") || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable file system that flushes item by item (/dev/shm)";
  char made[] = "/dev/shm/hv-flush-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  struct Gone {
    std::string at;
    ~Gone() { std::filesystem::remove_all(at); }
  } scratchGone{made};
  struct {
    std::string top;
    const std::string& path() const { return top; }
  } scratch{made};
  makeTree(scratch.path() + "/from");
  Recorder r;
  int status = -1;
  const std::string to = scratch.path() + "/to";
  ASSERT_FALSE(copy(scratch.path() + "/from", to, &status));
  EXPECT_EQ(status, 0);
  const std::set<std::string> flushed = r.items();
  for (const char* item : {"", "/a", "/sub", "/sub/b", "/sub/deeper", "/sub/deeper/c", "/empty"})
    EXPECT_EQ(flushed.count(to + item), 1u) << "never flushed: " << to + item;

  for (const char* item : {"/sub/deeper/c", "/sub/deeper", "/sub", ""}) {
    SCOPED_TRACE(std::string("refused: ") + item);
    const std::string again = scratch.path() + "/again";
    std::filesystem::remove_all(again);
    r.refuse = [&](const std::string& path, bool) { return path == again + item ? EIO : 0; };
    auto failure = copy(scratch.path() + "/from", again, &status);
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, EIO);
    EXPECT_TRUE(failure->unflushed);
    EXPECT_EQ(failure->where, std::string(item).empty() ? "" : std::string(item).substr(1));
  }
}

// The flusher's end waits for the flushes themselves, not only for the queue to empty: a
// slow flush that the disk then refuses is the answer.
TEST(FlushGuard, TheFlusherEndsOnlyWhenEveryFlushHasEnded) {
  TempDir scratch;
  Recorder r;
  std::atomic<int> ended{0};
  r.refuse = [&](const std::string& path, bool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(path.find("slow") != std::string::npos ? 400 : 1));
    ++ended;
    return path.find("slow") != std::string::npos ? EIO : 0;
  };
  writeFile(scratch.path() + "/slow", "s");
  for (int i = 0; i < 6; ++i) writeFile(scratch.path() + "/f" + std::to_string(i), "f");
  platform::Flusher flusher(4);
  ASSERT_TRUE(flusher.add(::open((scratch.path() + "/slow").c_str(), O_RDONLY | O_CLOEXEC), "slow"));
  for (int i = 0; i < 6; ++i)
    (void)flusher.add(::open((scratch.path() + "/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC),
                      "f" + std::to_string(i));
  auto failure = flusher.finish();
  EXPECT_EQ(ended.load(), 7) << "finish() returned while flushes still ran";
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, EIO);
  EXPECT_EQ(failure->where, "slow");
}

// A file replaced by a rename counts as placed only once its folder's flush went through.
TEST(FlushGuard, AReplacedFileIsPlacedOnlyOnceItsFolderIsFlushed) {
  TempDir scratch;
  const std::string one = scratch.path() + "/one/settings", two = scratch.path() + "/two/other";
  testing::makeDirs(scratch.path() + "/one");
  testing::makeDirs(scratch.path() + "/two");
  Recorder r;
  r.refuse = [&](const std::string& path, bool) {
    return path == scratch.path() + "/one" ? EIO : 0;
  };
  EXPECT_FALSE(platform::replaceFile(one, "new", 0644));
  EXPECT_TRUE(platform::replaceFile(two, "new", 0644));
  EXPECT_EQ(platform::replaceFiles({{one, "x"}, {two, "y"}}), (std::vector<bool>{false, true}));
  // Each file's own flush refused: not renamed into place at all.
  r.refuse = [&](const std::string& path, bool) {
    return path.find("/two/") != std::string::npos ? EIO : 0;
  };
  EXPECT_FALSE(platform::replaceFile(two, "newer", 0644));
  EXPECT_EQ(testing::readFile(two), "y");
}

// An update's icon replaces the old one whole, and the sizes written before go only once
// the new ones are in place: while the new icons are flushed, every old one is there.
TEST(FlushGuard, OldIconSizesStayUntilTheNewOnesAreInPlace) {
  TempDir data, bundle;
  const std::string image = bundle.path() + "/Contents/Resources/icon.png";
  testing::makeDirs(bundle.path() + "/Contents/Resources");
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
  ASSERT_TRUE(square);
  gdk_pixbuf_fill(square, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(square, image.c_str(), "png", nullptr, nullptr));
  g_object_unref(square);
  const std::string id = "ai.example.icons";
  const std::vector<std::string> first = platform::writeIcons(data.path(), id, bundle.path(), image);
  ASSERT_GE(first.size(), 2u);

  Recorder r;
  std::once_flag looked;
  size_t missing = 0;
  r.refuse = [&](const std::string&, bool) {
    std::call_once(looked, [&] {
      for (const std::string& icon : first) missing += !std::filesystem::exists(icon);
    });
    return 0;
  };
  const std::vector<std::string> second =
      platform::writeIcons(data.path(), id, bundle.path(), image);
  EXPECT_FALSE(r.seen.empty()) << "the new icons were never flushed";
  EXPECT_EQ(missing, 0u) << "old icons were removed before the new ones were in place";
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace hv
