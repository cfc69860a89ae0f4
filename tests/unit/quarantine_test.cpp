// The quarantine mark taken off a real tree: from every item inside, from nothing a link
// leads to, and from read-only items of the account's own without changing their modes.
#include "platform/files/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;
using testing::writeFile;

// The value goes in as exactly 7 bytes, without a closing NUL. Being the l-variant, the call acts
// on a link itself, not its target, and flags of 0 create the attribute or replace it.
bool mark(const std::string& path, const char* name = platform::quarantineAttribute) {
  return ::lsetxattr(path.c_str(), name, "0081;5f", 7, 0) == 0;
}

// Each test gets its own temporary folder. The tree is not built in SetUp, so a test has to call
// makeTree() before it uses any path from inside() or outside().
class Quarantine : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running.
  void SetUp() override {
    if (!testing::userAttrsHere(t.path())) GTEST_SKIP() << "this file system takes no user attributes";
  }
  // A tree with the mark on every item, and links that lead out to marked things.
  void makeTree() {
    writeFile(t / "top/file", "x");
    writeFile(t / "top/sub/deep/file", "y");
    testing::makeDirs(t / "top/sub/empty");
    writeFile(t / "outside/file", "z");
    writeFile(t / "outside/dir/inner", "w");
    ::symlink((t / "outside/file").c_str(), (t / "top/to-file").c_str());
    ::symlink((t / "outside/dir").c_str(), (t / "top/sub/to-dir").c_str());
    ::symlink((t / "outside/dir").c_str(), (t / "link-top").c_str());
    // The three links are left out because Linux refuses user attributes on symbolic links.
    for (const char* rel : {"top", "top/file", "top/sub", "top/sub/deep", "top/sub/deep/file",
                            "top/sub/empty", "outside/file", "outside/dir", "outside/dir/inner"}) {
      ASSERT_TRUE(mark(t / rel)) << rel;
      // A second attribute on the same items shows that only the quarantine mark is taken, not
      // every attribute.
      ASSERT_TRUE(mark(t / rel, "user.kept")) << rel;
    }
  }
  // These paths must stay in step with the marked list in makeTree().
  std::vector<std::string> inside() const {
    return {"top", "top/file", "top/sub", "top/sub/deep", "top/sub/deep/file", "top/sub/empty"};
  }
  // From the tree these can be reached only through links: to-file leads to the first, to-dir and
  // link-top to the other two.
  std::vector<std::string> outside() const {
    return {"outside/file", "outside/dir", "outside/dir/inner"};
  }
  TempDir t;
};

TEST_F(Quarantine, GoesFromEveryItemAndNothingOutsideIsTouched) {
  makeTree();
  EXPECT_TRUE(platform::removeQuarantine(t / "top"));
  for (const auto& rel : inside()) {
    EXPECT_FALSE(testing::hasAttr(t / rel, platform::quarantineAttribute)) << rel;
    EXPECT_TRUE(testing::hasAttr(t / rel, "user.kept")) << rel;
  }
  for (const auto& rel : outside())
    EXPECT_TRUE(testing::hasAttr(t / rel, platform::quarantineAttribute)) << rel << " was reached";
  // Again, with nothing left to take: still fine.
  EXPECT_TRUE(platform::removeQuarantine(t / "top"));
}

TEST_F(Quarantine, ATopThatIsALinkOrAFileOrMissing) {
  makeTree();
  // A link given as the top answers true, yet what it points to keeps its mark.
  EXPECT_TRUE(platform::removeQuarantine(t / "link-top"));
  for (const auto& rel : outside())
    EXPECT_TRUE(testing::hasAttr(t / rel, platform::quarantineAttribute)) << rel << " was reached";
  // With a file as the top, only that file is handled; its sibling top/sub stays marked.
  EXPECT_TRUE(platform::removeQuarantine(t / "top/file"));
  EXPECT_FALSE(testing::hasAttr(t / "top/file", platform::quarantineAttribute));
  EXPECT_TRUE(testing::hasAttr(t / "top/sub", platform::quarantineAttribute));
  EXPECT_FALSE(platform::removeQuarantine(t / "missing"));
}

TEST_F(Quarantine, ReadOnlyItemsOfOursLoseItAndKeepTheirModes) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare files another account owns";
  makeTree();
  // Since inside() does not list this file, the ownership loop below passes it by.
  writeFile(t / "top/roots", "root's");
  ASSERT_TRUE(mark(t / "top/roots"));
  // Everything in the tree is nobody's and read-only, except one file that stays root's.
  for (const auto& rel : inside())
    ASSERT_EQ(::lchown((t / rel).c_str(), testing::kNobody, testing::kNobody), 0);
  ::chmod((t / "top/file").c_str(), 0444);
  ::chmod((t / "top/sub/deep").c_str(), 0555);
  std::string top = t / "top";
  auto status = testing::asNobody([top] { return platform::removeQuarantine(top); });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << "a mark that stayed must answer false";
  // One item that cannot be changed does not stop the others from losing their marks, so false can
  // mean partly done.
  for (const auto& rel : inside())
    EXPECT_FALSE(testing::hasAttr(t / rel, platform::quarantineAttribute)) << rel;
  EXPECT_TRUE(testing::hasAttr(t / "top/roots", platform::quarantineAttribute));
  struct stat st;
  ASSERT_EQ(::stat((t / "top/file").c_str(), &st), 0);
  // Removing a user attribute needs write permission, which 0444 denies even the owner, so the
  // mode is compared once the mark is gone.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(::stat((t / "top/sub/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

}  // namespace
}  // namespace hv
