// An update writes only what changed: run in process on real folders (support/stage_scene.h),
// one install and then an update whose payload differs from it in a few files. The blocks
// the update allocates are counted from the files themselves, and the new copy is checked
// against its seal; the swap and its undo are those of any install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "main/install/stage.h"
#include "main/log.h"
#include "platform/files/seal.h"
#include "support/stage_scene.h"
#include "support/testing.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

constexpr int kParts = 100;
constexpr size_t kPartSize = 70000;

// Every file below `top` by path, with its inode and the bytes allocated to it.
struct Held {
  ino_t ino = 0;
  int64_t allocated = 0;
};
std::map<std::string, Held> filesOf(const std::string& top) {
  std::map<std::string, Held> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[e.path().lexically_relative(top).string()] = {st.st_ino, st.st_blocks * 512};
  }
  return out;
}

class UpdateWrites : public testing::StageScene {
 protected:
  // A payload of the app with `kParts` data files; `changed` of them hold other bytes.
  void usePayloadWith(int changed) {
    usePayload([&](const std::string& p) {
      makeApp(p, appId, kParts, kPartSize);
      for (int i = 0; i < changed; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/Contents/Data/part%02d.bin", i * 7 % kParts);
        writeFile(p + name, std::string(kPartSize, 'Z'));
      }
      std::string why;
      ASSERT_TRUE(platform::writeSeal(p, &why)) << why;
    });
  }

  // The bytes the files of `dest` hold in blocks that the copy `before` did not have.
  int64_t newBlocks(const std::map<std::string, Held>& before) const {
    std::set<ino_t> old;
    for (const auto& [path, held] : before) old.insert(held.ino);
    int64_t bytes = 0;
    for (const auto& [path, held] : filesOf(dest))
      if (!old.count(held.ino)) bytes += held.allocated;
    return bytes;
  }
};

TEST_F(UpdateWrites, AnUpdateThatChangesOnePercentWritesAboutOnePercent) {
  usePayloadWith(0);
  ASSERT_EQ(run(), std::nullopt);
  const std::map<std::string, Held> before = filesOf(dest);
  int64_t whole = 0;
  for (const auto& [path, held] : before) whole += held.allocated;

  usePayloadWith(1);
  ASSERT_EQ(run(), std::nullopt);
  // The new copy is the payload's in every item, whatever was taken over.
  std::optional<platform::Seal> seal = platform::readSeal(payload);
  ASSERT_TRUE(seal);
  std::optional<std::vector<platform::Difference>> found = platform::checkSeal(*seal, dest);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(readFile(dest + "/Contents/Data/part00.bin"), std::string(kPartSize, 'Z'));

  // On a file system that shares blocks, a taken file is a clone in a new inode with no
  // blocks of its own; elsewhere it is the old file itself. Either way only the changed
  // file and the seal's (some kilobytes) are new.
  const int64_t written = newBlocks(before);
  EXPECT_GE(written, static_cast<int64_t>(kPartSize));
  EXPECT_LE(written, whole / 100 + 64 * 1024) << written << " of " << whole << " bytes written";
  // Known from the record the first install kept: none of the installed files was read.
  const std::string log = readFile(logPath());
  EXPECT_NE(
      log.find("lends the update " + std::to_string(before.size() - 2) + " unchanged files (" +
               std::to_string(before.size() - 2) + " known from its record, 0 read)"),
      std::string::npos)
      << log;
}

TEST_F(UpdateWrites, WithoutARecordTheInstalledFilesAreReadAndStillTaken) {
  installOld(dest);
  // An older copy laid down by hand, with no record of its install: its files that are the
  // payload's are read and taken, the rest copied.
  usePayloadWith(0);
  ASSERT_EQ(run(), std::nullopt);
  EXPECT_NE(readFile(logPath()).find("known from its record, 4 read)"), std::string::npos)
      << readFile(logPath());
  std::optional<std::vector<platform::Difference>> found =
      platform::checkSeal(*platform::readSeal(payload), dest);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(UpdateWrites, APayloadDamagedWhereTheInstalledCopyIsWholeGivesAWholeCopy) {
  usePayloadWith(0);
  ASSERT_EQ(run(), std::nullopt);
  // The same payload with one byte of a file changed after its seal: the installed copy
  // holds that file's sealed bytes, so those are what the new copy gets; the payload's
  // damaged bytes are never used.
  usePayload([&](const std::string& p) {
    makeApp(p, appId, kParts, kPartSize);
    ASSERT_TRUE(platform::writeSeal(p));
    writeFile(p + "/Contents/Data/part03.bin", std::string(kPartSize - 1, 'd') + "!");
  });
  ASSERT_EQ(run(), std::nullopt);
  EXPECT_EQ(readFile(dest + "/Contents/Data/part03.bin"), std::string(kPartSize, 'd'));
  std::optional<std::vector<platform::Difference>> found =
      platform::checkSeal(*platform::readSeal(payload), dest);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // A file damaged in its mode is copied as it is, and the check refuses the setup.
  usePayload([&](const std::string& p) {
    makeApp(p, appId, kParts, kPartSize);
    ASSERT_TRUE(platform::writeSeal(p));
    ::chmod((p + "/Contents/Data/part03.bin").c_str(), 0600);
  });
  const std::map<std::string, Held> before = filesOf(dest);
  EXPECT_EQ(run(), Setup::fail(damagedSetup));
  EXPECT_EQ(filesOf(dest).size(), before.size());
  EXPECT_EQ(filesOf(dest).at("Contents/Data/part03.bin").ino,
            before.at("Contents/Data/part03.bin").ino);
}

}  // namespace
}  // namespace hv
