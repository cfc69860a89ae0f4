// What an update takes over from the installed copy, on real trees: which files the plan
// proves to be the payload's (by the install record or by reading them) and which it
// leaves to be copied; the record read back and what is no record; the copy that takes
// the proven files as they are and copies the rest; and the check of the staged copy that
// trusts a taken file only while it is that very file, unchanged.
#include "platform/files/reuse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files/seal.h"
#include "platform/files/tree_copy.h"
#include "support/testing.h"

using namespace hv::testing;
namespace hp = hv::platform;
namespace fs = std::filesystem;

namespace {

// A payload of a few files in folders, sealed: `version` changes one file's bytes.
void makePayload(const std::string& top, const std::string& version) {
  writeFile(top + "/Contents/Info.plist", "<plist>" + version + "</plist>");
  writeFile(top + "/Contents/MacOS/Halvik", std::string(200000, 'x'));
  ::chmod((top + "/Contents/MacOS/Halvik").c_str(), 0755);
  writeFile(top + "/Contents/Resources/a.bin", std::string(70000, 'a'));
  writeFile(top + "/Contents/Resources/b.bin", std::string(70000, 'b'));
  writeFile(top + "/Contents/Resources/empty", "");
  fs::create_symlink("a.bin", top + "/Contents/Resources/link");
  std::string why;
  ASSERT_TRUE(hp::writeSeal(top, &why)) << why;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

hp::FileIdentity identity(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return hp::identityOf(st);
}

hp::Seal sealOf(const std::string& top) {
  std::optional<hp::Seal> seal = hp::readSeal(top);
  EXPECT_TRUE(seal);
  return seal.value_or(hp::Seal{});
}

// Copies `from` into a new `to` with what `earlier` lends, and waits for the end.
std::shared_ptr<hp::TreeCopy> copyWith(const std::string& from, const std::string& to,
                                       const hp::Earlier& earlier) {
  hp::CopyOptions options;
  options.earlier = std::make_shared<const hp::Earlier>(earlier);
  std::shared_ptr<hp::TreeCopy> copy = hp::TreeCopy::start(from, to, nullptr, options);
  EXPECT_TRUE(copy);
  if (copy) EXPECT_EQ(copy->wait(), 0);
  return copy;
}

class Reuse : public ::testing::Test {
 public:
  void SetUp() override { fresh(); }

  // The old version installed by a plain copy, and the new one as the payload.
  void fresh() {
    for (const char* part :
         {"new", "old", "Applications", "record", "second", "elsewhere.app", "staged.app"})
      fs::remove_all(dir / part);
    payload = dir / "new/Halvik.app";
    installed = dir / "Applications/Halvik.app";
    record = dir / "record";
    makePayload(dir / "old/Halvik.app", "1.0");
    ASSERT_EQ(std::system(("mkdir -p '" + dir / "Applications" + "' && cp -a '" +
                           dir / "old/Halvik.app" + "' '" + installed + "'")
                              .c_str()),
              0);
    makePayload(payload, "2.0");
  }

  std::vector<std::string> planned(const hp::ReusePlan& plan) const {
    std::vector<std::string> out;
    for (const auto& [path, id] : plan.earlier.files) out.push_back(path);
    return out;
  }

  TempDir dir;
  std::string payload, installed, record;
};

TEST_F(Reuse, ThePlanTakesTheFilesThatAreThePayloadsAndNoOthers) {
  const std::vector<std::string> same = {"Contents/MacOS/Halvik", "Contents/Resources/a.bin",
                                         "Contents/Resources/b.bin"};
  struct Case {
    const char* what;
    std::function<void(Reuse&)> change;
    std::vector<std::string> taken;
  } cases[] = {
      {"an installed copy as it was installed", [](Reuse&) {}, same},
      {"a file of the installed copy written since, its size kept",
       [](Reuse& r) {
         writeFile(r.installed + "/Contents/Resources/a.bin", std::string(70000, 'z'));
       },
       {"Contents/MacOS/Halvik", "Contents/Resources/b.bin"}},
      {"a file of the installed copy with another mode",
       [](Reuse& r) { ::chmod((r.installed + "/Contents/MacOS/Halvik").c_str(), 0700); },
       {"Contents/Resources/a.bin", "Contents/Resources/b.bin"}},
      {"a file of the installed copy gone",
       [](Reuse& r) { fs::remove(r.installed + "/Contents/Resources/b.bin"); },
       {"Contents/MacOS/Halvik", "Contents/Resources/a.bin"}},
      {"a link in the installed copy where the payload has a file",
       [](Reuse& r) {
         fs::remove(r.installed + "/Contents/Resources/b.bin");
         fs::create_symlink(r.payload + "/Contents/Resources/b.bin",
                            r.installed + "/Contents/Resources/b.bin");
       },
       {"Contents/MacOS/Halvik", "Contents/Resources/a.bin"}},
      {"a payload file whose mode differs from its seal",
       [](Reuse& r) { ::chmod((r.payload + "/Contents/MacOS/Halvik").c_str(), 0644); },
       {"Contents/Resources/a.bin", "Contents/Resources/b.bin"}},
      {"a payload file with a second name",
       [](Reuse& r) {
         fs::create_hard_link(r.payload + "/Contents/Resources/a.bin", r.dir / "second");
       },
       {"Contents/MacOS/Halvik", "Contents/Resources/b.bin"}},
      {"an installed copy that is a link to a copy",
       [](Reuse& r) {
         fs::rename(r.installed, r.dir / "elsewhere.app");
         fs::create_directory_symlink(r.dir / "elsewhere.app", r.installed);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    c.change(*this);
    hp::ReusePlan plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
    // The Info.plist differs between the versions, the empty file has nothing to share.
    EXPECT_EQ(planned(plan), c.taken);
    EXPECT_EQ(plan.byRecord, 0u) << "there is no record";
    EXPECT_EQ(plan.byReading, c.taken.size());
    for (const auto& [path, id] : plan.earlier.files)
      EXPECT_EQ(id, identity(installed + "/" + path));
  }
}

TEST_F(Reuse, AFileOfAnotherAccountIsNeverTaken) {
  if (!isRoot()) GTEST_SKIP() << "giving a file to another account needs root";
  ASSERT_EQ(::chown((installed + "/Contents/Resources/a.bin").c_str(), 65534, 65534), 0);
  hp::ReusePlan plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  EXPECT_EQ(planned(plan),
            (std::vector<std::string>{"Contents/MacOS/Halvik", "Contents/Resources/b.bin"}));
  // A whole copy of another account lends nothing.
  ASSERT_TRUE(giveTree(installed, 65534, 65534));
  EXPECT_TRUE(hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid())
                  .earlier.files.empty());
}

TEST_F(Reuse, TheRecordVouchesForTheFilesUnchangedSinceAndForNoOther) {
  ASSERT_TRUE(hp::writeInstallRecord(record, installed, sealOf(dir / "old/Halvik.app")));
  hp::ReusePlan plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  EXPECT_EQ(plan.byRecord, 3u);
  EXPECT_EQ(plan.byReading, 0u);

  // Written right after the record, in the same moment: the record no longer vouches for
  // it, and its bytes, read, are no longer the payload's.
  writeFile(installed + "/Contents/Resources/b.bin", std::string(70000, 'q'));
  plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  EXPECT_EQ(planned(plan),
            (std::vector<std::string>{"Contents/MacOS/Halvik", "Contents/Resources/a.bin"}));
  EXPECT_EQ(plan.byRecord, 2u);
  EXPECT_EQ(plan.byReading, 0u);

  // Put back byte for byte: it is read, found the same, and taken.
  writeFile(installed + "/Contents/Resources/b.bin", std::string(70000, 'b'));
  plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  EXPECT_EQ(plan.earlier.files.size(), 3u);
  EXPECT_EQ(plan.byRecord, 2u);
  EXPECT_EQ(plan.byReading, 1u);

  // A record whose digest is not the payload's is taken at its word: the file is not read
  // and not taken.
  std::optional<std::map<std::string, hp::RecordEntry>> files = hp::parseRecord(readFile(record));
  ASSERT_TRUE(files);
  (*files)["Contents/MacOS/Halvik"].digest = std::string(64, '0');
  writeFile(record, hp::recordText(*files));
  plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  EXPECT_EQ(plan.earlier.files.count("Contents/MacOS/Halvik"), 0u);
}

TEST_F(Reuse, WhatIsNoRecordIsNoneAndTheFilesAreRead) {
  ASSERT_TRUE(hp::writeInstallRecord(record, installed, sealOf(dir / "old/Halvik.app")));
  const std::string good = readFile(record);
  std::optional<std::map<std::string, hp::RecordEntry>> back = hp::parseRecord(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(hp::recordText(*back), good);
  const std::string line =
      good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n'));
  const std::string broken[] = {
      "",
      "halvik-record 2\n",
      good.substr(0, good.size() - 1) + " more\n",
      "halvik-record 1\n1 2 3 4 5 " + std::string(63, 'a') + " x\n",
      "halvik-record 1\n1 2 3 4 5 " + std::string(64, 'A') + " x\n",
      "halvik-record 1\n-1 2 3 4 5 " + std::string(64, 'a') + " x\n",
      "halvik-record 1\n1 2 3 4 5 " + std::string(64, 'a') + " bad%zz\n",
      "halvik-record 1\n" + line + line,  // a path twice
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(hp::parseRecord(text));
    writeFile(record, text);
    hp::ReusePlan plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
    EXPECT_EQ(plan.byRecord, 0u);
    EXPECT_EQ(plan.byReading, 3u);
  }
}

TEST_F(Reuse, TheCopyTakesTheProvenFilesAsTheyAreAndCopiesTheRest) {
  hp::ReusePlan plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  ASSERT_EQ(plan.earlier.files.size(), 3u);
  // Written after the plan: no longer the file the plan proved, so it is copied.
  writeFile(installed + "/Contents/Resources/b.bin", std::string(70000, 'q'));
  const std::string to = dir / "staged.app";
  std::shared_ptr<hp::TreeCopy> copy = copyWith(payload, to, plan.earlier);
  ASSERT_TRUE(copy);

  std::map<std::string, hp::FileIdentity> taken = copy->takenOver();
  std::vector<std::string> names;
  for (const auto& [path, id] : taken) {
    names.push_back(path);
    // What the check will trust is the file now in the new tree.
    EXPECT_EQ(id, identity(to + "/" + path)) << path;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Contents/MacOS/Halvik", "Contents/Resources/a.bin"}));
  EXPECT_EQ(copy->bytesTakenOver(), 270000);
  // Counted as written all the same: the progress of an update is that of the whole copy.
  EXPECT_EQ(copy->bytesCopied(),
            static_cast<int64_t>(fs::file_size(payload + "/Contents/Info.plist") +
                                 fs::file_size(payload + "/" + hp::sealPath)) +
                270000 + 70000);
  // Whatever the file system offers (a clone or a second name), the new tree matches the
  // payload's seal in every item; the file written after the plan came from the payload.
  std::optional<std::vector<hp::Difference>> found = hp::checkSeal(sealOf(payload), to);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(readFile(to + "/Contents/Resources/b.bin"), std::string(70000, 'b'));
  EXPECT_NE(inodeOf(to + "/Contents/Resources/b.bin"),
            inodeOf(installed + "/Contents/Resources/b.bin"));
  // Where the file system shares no blocks, a taken file is the installed file itself:
  // nothing of it was written again.
  struct stat a, b;
  ASSERT_EQ(::lstat((to + "/Contents/Resources/a.bin").c_str(), &a), 0);
  ASSERT_EQ(::lstat((installed + "/Contents/Resources/a.bin").c_str(), &b), 0);
  if (a.st_ino == b.st_ino) {
    EXPECT_EQ(a.st_nlink, 2u);
  } else {
    EXPECT_EQ(readFile(to + "/Contents/Resources/a.bin"), std::string(70000, 'a'));
  }
  // The installed copy is as it was, but for the one file written after the plan.
  found = hp::checkSeal(sealOf(dir / "old/Halvik.app"), installed);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].path, "Contents/Resources/b.bin");
}

TEST_F(Reuse, TheCheckTrustsATakenFileOnlyWhileItIsThatVeryFileUnchanged) {
  hp::ReusePlan plan = hp::planReuse(sealOf(payload), payload, installed, record, ::geteuid());
  const std::string to = dir / "staged.app";
  std::shared_ptr<hp::TreeCopy> copy = copyWith(payload, to, plan.earlier);
  ASSERT_TRUE(copy);
  hp::CheckRules rules;
  rules.known = copy->takenOver();
  ASSERT_FALSE(rules.known.empty());
  std::optional<std::vector<hp::Difference>> found = hp::checkSeal(sealOf(payload), to, rules);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // Changed after it was taken, its size kept: the check reads it and finds it.
  writeFile(to + "/Contents/Resources/a.bin", std::string(70000, 'z'));
  found = hp::checkSeal(sealOf(payload), to, rules);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].path, "Contents/Resources/a.bin");
  EXPECT_EQ((*found)[0].what, std::vector<std::string>{"digest"});
  // A known file is not read while its identity holds: vouched for with its identity as it
  // is now, the changed file passes. That is what the trust is, and why it is given only
  // to files the copy itself took over.
  rules.known["Contents/Resources/a.bin"] = identity(to + "/Contents/Resources/a.bin");
  found = hp::checkSeal(sealOf(payload), to, rules);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

}  // namespace
