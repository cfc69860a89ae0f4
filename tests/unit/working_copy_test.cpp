// The working copies' own moves and deletions, in a folder where another account may
// rename anything at any moment: a checked rename moves only the item looked at and puts
// anything else back, and a deletion takes only the folder it checked, never an item that
// took its name meanwhile, not even an empty folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/files/tree.h"
#include "platform/files/working_copy.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string kMark = "ai.halvik.setup 1";

platform::ItemId idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return platform::ItemId{st.st_dev, st.st_ino};
}

// What the folder at `name` holds in its one file, or "" when nothing is there.
std::string held(const TempDir& t, const std::string& name) {
  return fs::exists(t / name) ? readFile(t / name + "/file") : std::string();
}

struct MoveCase {
  const char* name;
  const char* from;
  const char* to;
  const char* lookedAt;  // the item whose id the caller looked at
  bool thirdTakesTheName;  // a third item takes `from` right after the rename
  platform::Moved answer;
  int error;
  std::map<std::string, std::string> after;  // name: what its folder holds ("" for nothing)
};

const MoveCase kMoves[] = {
    {"the item looked at moves", "a", "moved", "a", false, platform::Moved::moved, 0,
     {{"a", ""}, {"moved", "a"}}},
    {"another item under the name is given its name back", "b", "aside", "a", false,
     platform::Moved::swapped, 0, {{"b", "b"}, {"aside", ""}}},
    // Someone takes the old name between the rename and the undo: the two are exchanged,
    // so the item renamed by mistake is back and the third stands at the new name as it is.
    {"with a third item at its name meanwhile, the two are exchanged", "b", "aside", "a", true,
     platform::Moved::swapped, 0, {{"b", "b"}, {"aside", "third"}}},
    {"never over anything", "b", "taken", "b", false, platform::Moved::failed, EEXIST,
     {{"b", "b"}, {"taken", "taken"}}},
};

class MoveChecked : public ::testing::TestWithParam<MoveCase> {
 protected:
  void TearDown() override { platform::workingCopyTesting::afterRename = nullptr; }
};

TEST_P(MoveChecked, MovesOnlyTheItemLookedAtAndUndoesAnythingElse) {
  const MoveCase& c = GetParam();
  TempDir t;
  for (const char* name : {"a", "b", "taken"}) writeFile(t / name + "/file", name);
  int thirds = 0;
  if (c.thirdTakesTheName) {
    platform::workingCopyTesting::afterRename = [&](int, const std::string& from,
                                                    const std::string&) {
      ++thirds;
      writeFile(t / from + "/file", "third");
    };
  }
  int dir = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int error = -1;
  EXPECT_EQ(platform::moveChecked(dir, c.from, c.to, idOf(t / c.lookedAt), &error), c.answer);
  ::close(dir);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(thirds, c.thirdTakesTheName ? 1 : 0) << "the third item never took the name";
  for (const auto& [name, holds] : c.after) EXPECT_EQ(held(t, name), holds) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveChecked, ::testing::ValuesIn(kMoves),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// What another account puts at a working copy's name once it has renamed the copy away.
struct Intruder {
  const char* name;
  // Puts it at `at`; `other` is a folder of the user's with a file in it.
  std::function<void(const std::string& at, const std::string& other)> put;
  bool isLink;
};

const Intruder kIntruders[] = {
    {"a link to another folder",
     [](const std::string& at, const std::string& other) {
       ASSERT_EQ(::symlink(other.c_str(), at.c_str()), 0);
     },
     true},
    // Empty, so a removal by name would take it without a word.
    {"an empty folder",
     [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
     false},
};

std::string caseName(const ::testing::TestParamInfo<Intruder>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

void expectIntruderKept(const Intruder& c, const std::string& at, const std::string& other) {
  if (c.isLink) {
    EXPECT_TRUE(fs::is_symlink(at)) << "the link was removed";
  } else {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at))) << "the empty folder was removed";
  }
  EXPECT_EQ(readFile(other + "/keep"), "keep");
}

class HeldFolderRemoval : public ::testing::TestWithParam<Intruder> {};

// A folder held open is deleted through its descriptor only when it carries the mark,
// and under its name only while that name holds it: whatever took the name is left.
TEST_P(HeldFolderRemoval, DeletesOnlyItselfNeverWhatTookItsName) {
  const Intruder& c = GetParam();
  TempDir t;
  if (!testing::userAttrsHere(t.path())) GTEST_SKIP() << "this file system takes no user attributes";
  writeFile(t / "app/inside", "x");
  writeFile(t / "other/keep", "keep");
  auto folder = platform::HeldFolder::open(t / "app");
  ASSERT_TRUE(folder);
  EXPECT_EQ(readFile(folder->reach() + "/inside"), "x");
  std::optional<std::string> doubt;
  EXPECT_FALSE(folder->remove(kMark, &doubt)) << "deleted without its mark";
  EXPECT_TRUE(doubt);
  EXPECT_TRUE(fs::exists(t / "app/inside"));
  ASSERT_TRUE(folder->mark(kMark));
  ASSERT_EQ(folder->moveTo("aside"), platform::Moved::moved);
  // Moved away under another name by someone else, with something else in its place.
  ASSERT_EQ(::rename((t / "aside").c_str(), (t / "elsewhere").c_str()), 0);
  c.put(t / "aside", t / "other");
  EXPECT_FALSE(folder->inPlace());
  EXPECT_FALSE(folder->remove(kMark)) << "a folder that is not gone counts as gone";
  expectIntruderKept(c, t / "aside", t / "other");
  if (c.isLink) EXPECT_FALSE(platform::HeldFolder::open(t / "aside")) << "a link was opened as the folder";
}

INSTANTIATE_TEST_SUITE_P(Intruders, HeldFolderRemoval, ::testing::ValuesIn(kIntruders), caseName);

class WorkingCopyRemoval : public ::testing::TestWithParam<Intruder> {
 protected:
  void TearDown() override { platform::treeTesting::beforeEntering = nullptr; }
};

// A working copy whose name is taken by something else while it is being emptied: the
// copy it checked is emptied through its descriptor, and what took the name stays, so
// the removal does not answer that nothing is there.
TEST_P(WorkingCopyRemoval, WhatTakesTheNameWhileTheCopyIsEmptiedStays) {
  const Intruder& c = GetParam();
  TempDir t;
  if (!testing::userAttrsHere(t.path())) GTEST_SKIP() << "this file system takes no user attributes";
  const std::string copy = t / "copy";
  writeFile(copy + "/sub/inner", "inner");
  writeFile(t / "other/keep", "keep");
  ASSERT_TRUE(platform::markWorkingCopy(copy, kMark));
  std::atomic<int> swaps = 0;
  platform::treeTesting::beforeEntering = [&](int, const char* name) {
    int none = 0;
    if (std::string(name) != "sub" || !swaps.compare_exchange_strong(none, 1)) return;
    ASSERT_EQ(::rename(copy.c_str(), (t / "elsewhere").c_str()), 0);
    c.put(copy, t / "other");
  };
  std::optional<std::string> doubt;
  EXPECT_FALSE(platform::removeWorkingCopy(copy, kMark, &doubt)) << "answered gone over " << c.name;
  EXPECT_EQ(swaps, 1) << "the removal never came to empty the copy";
  EXPECT_FALSE(doubt) << *doubt;
  expectIntruderKept(c, copy, t / "other");
  EXPECT_FALSE(fs::exists(t / "elsewhere/sub/inner")) << "the checked copy was not emptied";
}

INSTANTIATE_TEST_SUITE_P(Intruders, WorkingCopyRemoval, ::testing::ValuesIn(kIntruders), caseName);

// Left alone, a marked copy goes whole; one without the mark, or with another process's,
// stays whole.
TEST(WorkingCopy, OnlyACopyCarryingTheMarkIsRemoved) {
  TempDir t;
  if (!testing::userAttrsHere(t.path())) GTEST_SKIP() << "this file system takes no user attributes";
  struct Case {
    const char* name;
    std::optional<std::string> mark;
    bool gone;
  } cases[] = {
      {"its own mark", kMark, true},
      {"no mark", std::nullopt, false},
      {"another process's mark", "ai.halvik.setup 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = t / "copy";
    writeFile(copy + "/sub/inner", "inner");
    if (c.mark) ASSERT_TRUE(platform::markWorkingCopy(copy, *c.mark));
    std::optional<std::string> doubt;
    EXPECT_EQ(platform::removeWorkingCopy(copy, kMark, &doubt), c.gone);
    EXPECT_EQ(doubt.has_value(), !c.gone);
    EXPECT_EQ(fs::exists(copy + "/sub/inner"), !c.gone);
    fs::remove_all(copy);
  }
}

}  // namespace
}  // namespace hv
