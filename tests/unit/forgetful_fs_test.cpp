// The tests' forgetful file system: what a power cut keeps of writes, renames and the rest,
// depending on what was flushed and on how much of the journal had committed on its own.
#include "support/forgetful_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/tree_copy.h"
#include "support/scene.h"
#include "support/testing.h"

using namespace hv::testing;

namespace {

// The steps run on the mounted folder `r`; each fails the test when the system refuses.
void put(const std::string& path, const std::string& text, bool flush = false) {
  // O_TRUNC rewrites an existing file in place, so a second put() on a name leaves both the
  // truncation and the new bytes waiting for a flush.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed ASSERT leaves only this helper: the failure is recorded, but the caller's later steps
  // still run.
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // This flush reaches past the file itself: the table below expects it to make earlier renames of
  // other files durable too.
  if (flush) ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ::close(fd);
}
void flush(const std::string& path, bool dataOnly = false) {
  // Read-only access is enough for fsync and is the only way to open a folder, so one helper
  // serves both files and folders.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(dataOnly ? ::fdatasync(fd) : ::fsync(fd), 0) << std::strerror(errno);
  ::close(fd);
}
void move(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
}

// What stands at `path`: its text, "folder", "link to <target>"; nothing when absent.
// "<path>#<name>" is the extended attribute `name` of the item at path.
std::optional<std::string> what(const std::string& path) {
  // The first '#' splits path from attribute, so no path used in these tests may contain one.
  if (auto at = path.find('#'); at != std::string::npos) {
    char value[256];
    // The value comes back without a terminating zero, so its length is taken from n. A missing
    // attribute, or a value over 256 bytes, gives a negative n and counts as absent.
    ssize_t n =
        ::lgetxattr(path.substr(0, at).c_str(), path.substr(at + 1).c_str(), value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<size_t>(n));
  }
  struct stat st;
  // lstat describes a link itself, so a link whose target is gone still counts as present.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    // readlink adds no terminating zero either. A failure returns -1, which is clamped to 0 so
    // that it can't turn into a huge length.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return "link to " + std::string(target, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  // An empty file gives an empty string, not nullopt: the cases rely on that to tell "name kept,
  // data lost" from "name gone".
  return readFile(path);
}

// One row of the table: the steps run on a fresh mount, the power is cut with `keep`, then each
// path in `after` is looked up.
struct Case {
  const char* name;
  std::function<void(const std::string& r)> steps;
  // Creating, renaming, linking or removing a name counts here; writing data doesn't. With three
  // files created after a flush, 2 keeps the first two names and drops the third.
  size_t keep;  // of the name changes since the last flush
  // Keys are relative to the mounted folder and may use the '#' form of what(). A nullopt value
  // demands that the path be absent; paths not listed aren't checked.
  std::map<std::string, std::optional<std::string>> after;
};

const size_t kAll = ForgetfulFs::kAll;
const std::nullopt_t gone = std::nullopt;

const std::vector<Case>& cases() {
  // Steps within a row are joined by the comma operator, which runs them strictly left to right;
  // the outcomes depend on that order.
  static const std::vector<Case> table = {
      {"a write not flushed is gone",
       [](auto r) { put(r + "/f", "old", true), put(r + "/f", "new"); },
       kAll,
       {{"f", "old"}}},
      {"a flushed write stays", [](auto r) { put(r + "/f", "new", true); }, 0, {{"f", "new"}}},
      {"fdatasync flushes as fsync does",
       [](auto r) { put(r + "/f", "new"), flush(r + "/f", true); },
       0,
       {{"f", "new"}}},
      {"a new file never flushed is empty where its name was kept",
       [](auto r) { put(r + "/f", "data"); },
       kAll,
       {{"f", ""}}},
      {"a new file never flushed is gone where no name change was kept",
       [](auto r) { put(r + "/f", "data"); },
       0,
       {{"f", gone}}},
      {"a rename not flushed is undone",
       [](auto r) { put(r + "/a", "x", true), move(r + "/a", r + "/b"); },
       0,
       {{"a", "x"}, {"b", gone}}},
      {"a rename the journal committed on its own stays",
       [](auto r) { put(r + "/a", "x", true), move(r + "/a", r + "/b"); },
       kAll,
       {{"a", gone}, {"b", "x"}}},
      {"the fsync of another file makes earlier renames durable",
       [](auto r) { put(r + "/a", "x", true), move(r + "/a", r + "/b"), put(r + "/c", "y", true); },
       0,
       {{"a", gone}, {"b", "x"}, {"c", "y"}}},
      {"the fsync of a folder makes earlier renames durable",
       [](auto r) {
         // The folder and the move into it are both pending until flush(r). As the cut keeps 0
         // pending changes, only that flush can explain d/a surviving.
         put(r + "/a", "x", true), makeDirs(r + "/d"), move(r + "/a", r + "/d/a"), flush(r);
       },
       0,
       {{"a", gone}, {"d/a", "x"}}},
      {"a cut at k keeps the first k name changes, in order",
       [](auto r) { flush(r), put(r + "/a", ""), put(r + "/b", ""), put(r + "/c", ""); },
       2,
       {{"a", ""}, {"b", ""}, {"c", gone}}},
      {"a rename over a file before the data is flushed empties it",
       [](auto r) { put(r + "/f", "old", true), put(r + "/t", "new"), move(r + "/t", r + "/f"); },
       kAll,
       {{"f", ""}, {"t", gone}}},
      {"the same, with the rename lost",
       [](auto r) { put(r + "/f", "old", true), put(r + "/t", "new"), move(r + "/t", r + "/f"); },
       0,
       {{"f", "old"}, {"t", gone}}},
      {"data flushed, renamed, folder flushed: the new version whole",
       [](auto r) {
         // The order that replaces a file safely: data first, then the name, then the folder.
         // Without the first flush the new name could hold an empty file, and without the last the
         // rename could be lost.
         put(r + "/f", "old", true), put(r + "/t", "new", true), move(r + "/t", r + "/f"), flush(r);
       },
       0,
       {{"f", "new"}, {"t", gone}}},
      {"a removal not flushed comes back with its flushed data",
       [](auto r) { put(r + "/f", "x", true), ::unlink((r + "/f").c_str()); },
       0,
       {{"f", "x"}}},
      {"a folder removed, not flushed, comes back",
       [](auto r) { makeDirs(r + "/d"), flush(r), ::rmdir((r + "/d").c_str()); },
       0,
       {{"d", "folder"}}},
      {"a folder made, not flushed, is gone with what was put in it",
       [](auto r) { flush(r), makeDirs(r + "/d"), put(r + "/d/f", "x", false); },
       0,
       {{"d", gone}}},
      {"links made after the last flush are kept by a cut that keeps all",
       [](auto r) {
         // The hard link shares the file whose data was flushed under "a", so "h" reads "x"
         // although its own name was never flushed.
         put(r + "/a", "x", true), ::symlink("a", (r + "/s").c_str()),
             ::link((r + "/a").c_str(), (r + "/h").c_str());
       },
       kAll,
       {{"s", "link to a"}, {"h", "x"}}},
      {"... and gone with a cut that keeps none",
       [](auto r) {
         put(r + "/a", "x", true), ::symlink("a", (r + "/s").c_str()),
             ::link((r + "/a").c_str(), (r + "/h").c_str());
       },
       0,
       {{"s", gone}, {"h", gone}, {"a", "x"}}},
      {"an extended attribute set after the last flush is lost",
       [](auto r) {
         // put() flushes before the attribute is set, so that flush doesn't cover it.
         put(r + "/f", "x", true), ::setxattr((r + "/f").c_str(), "user.k", "v", 1, 0);
       },
       0,
       {{"f#user.k", gone}}},
      {"an extended attribute set before a flush stays",
       [](auto r) {
         // Nothing is flushed until the end; the single fsync then has to cover the new name, the
         // data and the attribute together.
         put(r + "/f", "x"), ::setxattr((r + "/f").c_str(), "user.k", "v", 1, 0), flush(r + "/f");
       },
       0,
       {{"f#user.k", "v"}, {"f", "x"}}},
      {"an exchange not flushed is undone",
       [](auto r) {
         // Both files are durable under their own names before the swap, so undoing it must give
         // back "A" and "B" exactly, with neither name missing.
         put(r + "/a", "A", true), put(r + "/b", "B", true),
             ::renameat2(AT_FDCWD, (r + "/a").c_str(), AT_FDCWD, (r + "/b").c_str(),
                         RENAME_EXCHANGE);
       },
       0,
       {{"a", "A"}, {"b", "B"}}},
      {"an exchange committed swaps the two",
       [](auto r) {
         put(r + "/a", "A", true), put(r + "/b", "B", true),
             ::renameat2(AT_FDCWD, (r + "/a").c_str(), AT_FDCWD, (r + "/b").c_str(),
                         RENAME_EXCHANGE);
       },
       kAll,
       {{"a", "B"}, {"b", "A"}}},
  };
  return table;
}

TEST(ForgetfulFs, APowerCutKeepsWhatWasFlushedAndThePrefixOfTheJournalAsked) {
  // An empty answer means the mount can be tried; otherwise the reason becomes the skip message.
  if (std::string why = whyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new folder and mount for each row keep one row's pending changes out of the next. `fs` is
    // declared after `top`, so it is destroyed before the folder it is mounted on.
    TempDir top;
    ForgetfulFs fs(top.path());
    if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
    c.steps(top.path());
    ASSERT_TRUE(fs.powerCut(c.keep)) << fs.whyNot();
    // The lookups go through the same path as the steps did, so they see what the file system
    // holds after the cut.
    for (const auto& [rel, expected] : c.after) EXPECT_EQ(what(top / rel), expected) << rel;
  }
}

TEST(ForgetfulFs, CountsTheChangesSinceTheLastFlushAndCutsASavedMomentTwice) {
  if (std::string why = whyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  TempDir top;
  ForgetfulFs fs(top.path());
  if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
  const std::string r = top.path();
  put(r + "/a", "x", true);
  // The fsync inside put() covered the creation of "a" as well as its data, so counting starts
  // from zero here.
  EXPECT_EQ(fs.unflushed(), 0u);
  makeDirs(r + "/d");
  move(r + "/a", r + "/d/a");
  put(r + "/d/b", "y");
  EXPECT_EQ(fs.unflushed(), 3u);  // mkdir, rename, create
  // The saved moment holds the flushed state and the three pending changes, so it can be cut again
  // with another `keep` after an earlier cut has changed what is mounted.
  auto moment = fs.save();
  ASSERT_TRUE(fs.powerCut(ForgetfulFs::kAll, moment));
  EXPECT_EQ(what(r + "/d/a"), "x");
  EXPECT_EQ(what(r + "/d/b"), "");
  // Keeping 2 of the 3 takes the mkdir and the rename; the creation of d/b falls away.
  ASSERT_TRUE(fs.powerCut(2, moment));
  EXPECT_EQ(what(r + "/d/a"), "x");
  EXPECT_EQ(what(r + "/d/b"), gone);
  // Keeping none returns to the last flush: "a" is back under its first name with its data, and
  // the folder was never made.
  ASSERT_TRUE(fs.powerCut(0, moment));
  EXPECT_EQ(what(r + "/a"), "x");
  EXPECT_EQ(what(r + "/d"), gone);
  EXPECT_EQ(fs.unflushed(), 0u);
}

TEST(ForgetfulFs, AnswersAsALocalFileSystemDoesAndStopsAnsweringAtTheCut) {
  if (std::string why = whyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  TempDir top;
  ForgetfulFs fs(top.path());
  if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
  const std::string r = top.path();
  put(r + "/a", "A");
  put(r + "/b", "B");
  EXPECT_NE(
      ::renameat2(AT_FDCWD, (r + "/a").c_str(), AT_FDCWD, (r + "/b").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EEXIST);
  // "c" is free, so the same flag lets this rename through. From here on the contents of "a" stand
  // under "c", which the last check relies on.
  EXPECT_EQ(
      ::renameat2(AT_FDCWD, (r + "/a").c_str(), AT_FDCWD, (r + "/c").c_str(), RENAME_NOREPLACE), 0);
  makeDirs(r + "/d/e");
  // "d" holds "e", so it can't be removed.
  EXPECT_NE(::rmdir((r + "/d").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_NE(::rename((r + "/d").c_str(), (r + "/b").c_str()), 0);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(::chmod((r + "/b").c_str(), 0600), 0);
  // The first entry is the access time, the second the modification time; 2000 is the one checked
  // below.
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/b").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat((r + "/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  // A second name for the same file raises its link count from 1 to 2, seen through either name.
  ASSERT_EQ(::link((r + "/b").c_str(), (r + "/h").c_str()), 0);
  ASSERT_EQ(::stat((r + "/h").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(::setxattr((r + "/b").c_str(), "user.k", "v", 1, XATTR_CREATE), 0);
  // XATTR_CREATE refuses an attribute that already exists.
  EXPECT_NE(::setxattr((r + "/b").c_str(), "user.k", "w", 1, XATTR_CREATE), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::removexattr((r + "/b").c_str(), "user.k"), 0);
  EXPECT_NE(::removexattr((r + "/b").c_str(), "user.k"), 0);
  EXPECT_EQ(errno, ENODATA);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(r.c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_bavail, 0u);

  // A file open across the cut answers no more: the disk it was on went away.
  int fd = ::open((r + "/b").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fs.powerCut(ForgetfulFs::kAll)) << fs.whyNot();
  char c;
  // The read must fail outright: 0 would pass for the end of the file, and 1 would mean the old
  // contents were still being served.
  EXPECT_LT(::read(fd, &c, 1), 0);
  ::close(fd);
  EXPECT_EQ(what(r + "/c"), "");  // its name kept, its data never flushed
}

TEST(ForgetfulFs, TheProgramsCopyOfATreeWorksOnIt) {
  if (std::string why = whyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  TempDir top;
  ForgetfulFs fs(top.path());
  if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
  // A tree with folders, a link, a hard link and an extended attribute, copied by the
  // program's own copy onto the forgetful file system and back within it.
  TempDir from;
  makeDirs(from / "A.app/Contents/MacOS");
  // Large enough to span many pages (74 of 4 KiB), so the copy can't pass by handling only a
  // file's first block.
  writeFile(from / "A.app/Contents/MacOS/A", std::string(300000, 'a'));
  writeFile(from / "A.app/Contents/Info.plist", "<plist/>");
  ASSERT_EQ(::symlink("MacOS/A", (from / "A.app/Contents/run").c_str()), 0);
  ASSERT_EQ(
      ::link((from / "A.app/Contents/Info.plist").c_str(), (from / "A.app/Contents/hard").c_str()),
      0);
  // The source lies in an ordinary temporary folder, where user attributes may not be supported;
  // the attribute is then neither set nor checked.
  const bool attrs = userAttrsHere(from.path());
  if (attrs)
    ASSERT_EQ(::setxattr((from / "A.app/Contents/Info.plist").c_str(), "user.k", "v", 1, 0), 0);
  // The second pass reads what the first one wrote, so the order matters: first onto the mount,
  // then from the mount to itself.
  for (const auto& [source, target] :
       {std::pair{from / "A.app", top / "A.app"}, std::pair{top / "A.app", top / "B.app"}}) {
    SCOPED_TRACE(source + " -> " + target);
    auto tool = hv::platform::TreeCopy::start(source, target, nullptr, {});
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->wait(), 0) << source << " -> " << target;
    // Both copies are compared with the original tree, so a loss in the first pass can't hide by
    // being copied faithfully in the second.
    EXPECT_TRUE(treeOf(target) == treeOf(from / "A.app"));
  }
  struct stat st;
  ASSERT_EQ(::stat((top / "B.app/Contents/hard").c_str(), &st), 0);
  // Two links show that "hard" and Info.plist are still one file after two copies; separate files
  // with equal contents would each show 1.
  EXPECT_EQ(st.st_nlink, 2u);
  if (attrs) EXPECT_EQ(what(top / "B.app/Contents/Info.plist#user.k"), "v");
}

}  // namespace
