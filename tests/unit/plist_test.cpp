// Property lists: reading XML and binary files, typed lookups, JSON conversion, and
// writing back atomically without losing values the program never looks at.
#include "platform/data/plist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/data/plist_shape.h"
#include "support/child.h"
#include "support/hostile_plists.h"
#include "support/testing.h"

namespace hv::platform {
namespace {

using hv::testing::readFile;
using hv::testing::TempDir;
using hv::testing::writeFile;

// A binary property list written by another implementation (Python's plistlib):
// {Big: 70000, Blob: <00 01 fe 68 76>, CFBundleIdentifier: "ai.halvik.desktop",
//  Count: -7, List: ["a", 1], On: true, Ratio: 0.25, When: 2021-03-04T05:06:07Z}
const unsigned char kBinary[] =
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd8\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
    "\x10\x11\x12\x53\x42\x69\x67\x54\x42\x6c\x6f\x62\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c"
    "\x65\x49\x64\x65\x6e\x74\x69\x66\x69\x65\x72\x55\x43\x6f\x75\x6e\x74\x54\x4c\x69\x73\x74"
    "\x52\x4f\x6e\x55\x52\x61\x74\x69\x6f\x54\x57\x68\x65\x6e\x12\x00\x01\x11\x70\x45\x00\x01"
    "\xfe\x68\x76\x5f\x10\x11\x61\x69\x2e\x68\x61\x6c\x76\x69\x6b\x2e\x64\x65\x73\x6b\x74\x6f"
    "\x70\x13\xff\xff\xff\xff\xff\xff\xff\xf9\xa2\x0e\x0f\x51\x61\x10\x01\x09\x23\x3f\xd0\x00"
    "\x00\x00\x00\x00\x00\x33\x41\xc2\xf8\x51\x1f\x80\x00\x00\x08\x19\x1d\x22\x37\x3d\x42\x45"
    "\x4b\x50\x55\x5b\x6f\x78\x7b\x7d\x7f\x80\x89\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"
    "\x00\x00\x00\x00\x13\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x92";
// 2021-03-04T05:06:07Z in seconds since 2001-01-01, the property-list epoch.
constexpr int32_t kWhen = 636527167;
const std::string kBlob("\x00\x01\xfe\x68\x76", 5);

std::string binaryBytes() { return std::string(reinterpret_cast<const char*>(kBinary), 197); }

const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- a comment, as editors leave them -->
	<key>CFBundleIdentifier</key>
	<string>ai.halvik.desktop</string>
	<key>CFBundleExecutable</key>
	<string>Halvik &amp; Co – Ü</string>
	<key>Count</key>
	<integer>-7</integer>
	<key>List</key>
	<array><string>a</string><integer>1</integer></array>
	<key>Blob</key>
	<data>AAH+aHY=</data>
</dict>
</plist>
)";

// The data and date values of a dictionary, as libplist reports them.
std::string dataOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return "<not data>";
  uint64_t n = 0;
  const char* p = plist_get_data_ptr(node, &n);
  return std::string(p, n);
}

int32_t dateOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATE) return -1;
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  return sec;
}

TEST(Plist, ReadsXml) {
  TempDir dir;
  writeFile(dir / "a.plist", kXml);
  PlistFormat format = PlistFormat::binary;
  Plist p = Plist::readFile(dir / "a.plist", plistLimit::bundleInfo, &format);
  ASSERT_TRUE(p.isDict());
  EXPECT_EQ(format, PlistFormat::xml);
  EXPECT_EQ(p.textAt("CFBundleIdentifier"), "ai.halvik.desktop");
  EXPECT_EQ(p.textAt("CFBundleExecutable"), "Halvik & Co \u2013 \u00dc");
  EXPECT_EQ(p.integerAt("Count"), -7);
  ASSERT_NE(p.arrayAt("List"), nullptr);
  EXPECT_EQ(plist_array_get_size(p.arrayAt("List")), 2u);
  EXPECT_EQ(dataOf(p.at("Blob")), kBlob);
}

TEST(Plist, ReadsBinary) {
  TempDir dir;
  writeFile(dir / "b.plist", binaryBytes());
  PlistFormat format = PlistFormat::xml;
  Plist p = Plist::readFile(dir / "b.plist", plistLimit::bundleInfo, &format);
  ASSERT_TRUE(p.isDict());
  EXPECT_EQ(format, PlistFormat::binary);
  EXPECT_EQ(p.textAt("CFBundleIdentifier"), "ai.halvik.desktop");
  EXPECT_EQ(p.integerAt("Big"), 70000);
  EXPECT_EQ(p.integerAt("Count"), -7);
  EXPECT_EQ(realOf(p.at("Ratio")), 0.25);
  EXPECT_EQ(booleanOf(p.at("On")), true);
  EXPECT_EQ(dataOf(p.at("Blob")), kBlob);
  EXPECT_EQ(dateOf(p.at("When")), kWhen);
}

// Each lookup answers only for a value of its own type.
TEST(Plist, TypedLookupsAnswerOnlyForTheirType) {
  Plist p = Plist::parse(binaryBytes());
  ASSERT_TRUE(p.isDict());
  EXPECT_EQ(p.textAt("Missing"), std::nullopt);
  EXPECT_EQ(p.textAt("Big"), std::nullopt);
  EXPECT_EQ(p.integerAt("CFBundleIdentifier"), std::nullopt);
  EXPECT_EQ(p.integerAt("Ratio"), std::nullopt);
  EXPECT_EQ(p.arrayAt("Blob"), nullptr);
  EXPECT_EQ(textOf(nullptr), std::nullopt);
  // Lookups on a tree that is not a dictionary answer nothing.
  Plist array = Plist::array();
  array.append(Plist::text("x"));
  EXPECT_EQ(array.textAt("x"), std::nullopt);
  EXPECT_FALSE(array.set("k", Plist::text("v")));
}

struct StringCase {
  const char* name;
  std::string content;  // nullptr-like: empty means "no file"
  const char* key;
  std::optional<std::string> expected;
};

TEST(Plist, PlistStringTable) {
  const std::string arrayRoot =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>CFBundleIdentifier"
      "</string></array></plist>";
  const std::string stringRoot =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>";
  const std::vector<StringCase> cases = {
      {"xml text value", kXml, "CFBundleIdentifier", "ai.halvik.desktop"},
      {"binary text value", binaryBytes(), "CFBundleIdentifier", "ai.halvik.desktop"},
      {"missing key", kXml, "CFBundleVersion", std::nullopt},
      {"integer value", kXml, "Count", std::nullopt},
      {"array value", kXml, "List", std::nullopt},
      {"data value", kXml, "Blob", std::nullopt},
      {"array root", arrayRoot, "CFBundleIdentifier", std::nullopt},
      {"string root", stringRoot, "CFBundleIdentifier", std::nullopt},
      {"not a property list", "this is not a property list\n", "CFBundleIdentifier", std::nullopt},
      {"cut-off binary", binaryBytes().substr(0, 120), "CFBundleIdentifier", std::nullopt},
      {"empty file", "", "CFBundleIdentifier", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f.plist", c.content);
    EXPECT_EQ(plistString(dir / "f.plist", c.key), c.expected);
  }
  EXPECT_EQ(plistString(dir / "none.plist", "CFBundleIdentifier"), std::nullopt);
  // A folder is not a file.
  EXPECT_EQ(plistString(dir.path(), "CFBundleIdentifier"), std::nullopt);
}

// A file read, edited and written back keeps the data and dates nobody touched, in either
// format, and a binary file read back as XML holds the same values.
TEST(Plist, EditKeepsDataAndDates) {
  for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
    SCOPED_TRACE(format == PlistFormat::xml ? "xml" : "binary");
    TempDir dir;
    writeFile(dir / "prefs.plist", binaryBytes());
    Plist p = Plist::readFile(dir / "prefs.plist", plistLimit::preferences);
    ASSERT_TRUE(p.isDict());
    ASSERT_TRUE(p.set("Added", Plist::text("new")));
    ASSERT_TRUE(p.remove("Big"));
    ASSERT_TRUE(p.writeFile(dir / "prefs.plist", format));

    PlistFormat read = format == PlistFormat::xml ? PlistFormat::binary : PlistFormat::xml;
    Plist back = Plist::readFile(dir / "prefs.plist", plistLimit::preferences, &read);
    ASSERT_TRUE(back.isDict());
    EXPECT_EQ(read, format);
    EXPECT_EQ(dataOf(back.at("Blob")), kBlob);
    EXPECT_EQ(dateOf(back.at("When")), kWhen);
    EXPECT_EQ(back.textAt("Added"), "new");
    EXPECT_EQ(back.at("Big"), nullptr);
    EXPECT_EQ(back.integerAt("Count"), -7);
    EXPECT_EQ(realOf(back.at("Ratio")), 0.25);
    EXPECT_EQ(back.size(), 8u);
  }
}

TEST(Plist, NegativeIntegersAreWrittenAsNegative) {
  Plist d = Plist::dict();
  d.set("n", Plist::integer(-5));
  d.set("p", Plist::integer(4294967296));
  auto xml = d.serialize(PlistFormat::xml);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<integer>-5</integer>"), std::string::npos) << *xml;
  EXPECT_NE(xml->find("<integer>4294967296</integer>"), std::string::npos) << *xml;
  Plist back = Plist::parse(*d.serialize(PlistFormat::binary));
  EXPECT_EQ(back.integerAt("n"), -5);
  EXPECT_EQ(back.integerAt("p"), 4294967296);
}

TEST(Plist, WriteReplacesAtomicallyAndKeepsPermissions) {
  TempDir dir;
  std::string path = dir / "com.apple.dock.plist";
  writeFile(path, kXml);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  Plist p = Plist::readFile(path, plistLimit::preferences);
  p.set("CFBundleIdentifier", Plist::text("changed"));
  ASSERT_TRUE(p.writeFile(path));

  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new file took the old one's place (rename), rather than the old one being rewritten.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(plistString(path, "CFBundleIdentifier"), "changed");
  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Plist, FailedWriteLeavesTheFileAlone) {
  TempDir dir;
  Plist p = Plist::dict();
  p.set("k", Plist::text("v"));
  // A folder that does not exist.
  EXPECT_FALSE(p.writeFile(dir / "missing/x.plist"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // An empty tree has nothing to write.
  EXPECT_FALSE(Plist().writeFile(dir / "empty.plist"));
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.plist"));

  // A folder this account may not write in: the old file stays as it was.
  std::string locked = dir / "locked";
  testing::makeDirs(locked);
  writeFile(locked + "/a.plist", kXml);
  ::chmod(locked.c_str(), 0555);
  ::chmod((locked + "/a.plist").c_str(), 0666);
  auto status = testing::asNobody([&] { return p.writeFile(locked + "/a.plist"); });
  if (!status) GTEST_SKIP() << "needs root to run the write as an unprivileged user";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(readFile(locked + "/a.plist"), kXml);
}

TEST(Plist, ConvertsToJson) {
  Plist p = Plist::parse(binaryBytes());
  nlohmann::json j = toJson(p.node());
  EXPECT_EQ(j["CFBundleIdentifier"], "ai.halvik.desktop");
  EXPECT_EQ(j["Big"], 70000);
  EXPECT_TRUE(j["Big"].is_number_integer());
  EXPECT_EQ(j["Count"], -7);
  EXPECT_EQ(j["Ratio"], 0.25);
  EXPECT_EQ(j["On"], true);
  EXPECT_EQ(j["List"], nlohmann::json::array({"a", 1}));
  // Data and dates have no JSON form.
  EXPECT_TRUE(j["Blob"].is_null());
  EXPECT_TRUE(j["When"].is_null());
  EXPECT_EQ(j.size(), 8u);
  EXPECT_TRUE(toJson(nullptr).is_null());
}

TEST(Plist, BuildsFromJson) {
  nlohmann::json tile = {{"tile-data", {{"file-label", "Halvik"}, {"file-type", 41}}},
                         {"tile-type", "file-tile"},
                         {"flags", {1, 2.5, false}}};
  Plist p = Plist::fromJson(tile);
  ASSERT_TRUE(p.isDict());
  EXPECT_EQ(toJson(p.node()), tile);
  Plist copy = p;  // deep copy
  copy.set("tile-type", Plist::text("other"));
  EXPECT_EQ(p.textAt("tile-type"), "file-tile");
  // Null has no property-list form.
  EXPECT_FALSE(Plist::fromJson({{"a", nullptr}}));
  EXPECT_FALSE(Plist::fromJson(nullptr));
}

TEST(Plist, ArrayEdits) {
  Plist a = Plist::array();
  EXPECT_TRUE(a.append(Plist::text("b")));
  EXPECT_TRUE(a.insert(0, Plist::text("a")));
  EXPECT_TRUE(a.insert(9, Plist::text("c")));  // past the end: appended
  EXPECT_EQ(toJson(a.node()), nlohmann::json::array({"a", "b", "c"}));
  EXPECT_TRUE(a.removeItem(1));
  EXPECT_FALSE(a.removeItem(5));
  EXPECT_EQ(toJson(a.node()), nlohmann::json::array({"a", "c"}));
  EXPECT_EQ(textOf(a.item(1)), "c");
  EXPECT_EQ(a.item(2), nullptr);
}

// ---- what is refused before libplist sees it -------------------------------------------

// Runs `work` in a child process with at most 1 GiB of address space and waits up to
// 30 s: "ok" when it returned, else how it ended.
std::string inChild(const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit = {1u << 30, 1u << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    ::_exit(work() ? 0 : 1);
  }
  if (pid < 0) return "no child";
  int status = 0;
  bool ended = testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "still reading after 30 s";
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return WEXITSTATUS(status) == 0 ? "ok" : "answered something";
}

// Each of these took a reader down (stack overflow, a tree growing towards 2^40 nodes, an
// assertion in libplist); now each is refused at once, with an empty answer.
TEST(PlistShape, HostileListsAreRefusedWithoutHarm) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"200,000 nested XML arrays", testing::deepXmlPlist(200000)},
      {"200,000 nested binary arrays", testing::deepBinaryPlist(200000)},
      {"40 levels of arrays sharing their child", testing::sharedBinaryPlist(40)},
      {"a UTF-16 key holding U+0000", testing::zeroKeyBinaryPlist()},
      {"an XML key holding &#0;",
       "<plist><dict><key>a&#x0000;b</key><string>v</string></dict></plist>"},
      {"an array holding itself",
       testing::binaryPlist({{testing::BinaryObject::array, {0}, {}, {}, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plistShapeOk(c.bytes));
    EXPECT_EQ(inChild([&] { return !Plist::parse(c.bytes); }), "ok");
  }
}

// The limits leave room for every list the program reads: shared leaves (a writer may
// store one string once), nesting up to the limit, and ordinary files.
TEST(PlistShape, OrdinaryListsPass) {
  using testing::BinaryObject;
  std::string sharedLeaf = testing::binaryPlist(
      {{BinaryObject::array, {1, 1}, {}, {}, 0}, {BinaryObject::ascii, {}, "x", {}, 0}});
  Plist twice = Plist::parse(sharedLeaf);
  ASSERT_TRUE(twice.isArray());
  EXPECT_EQ(twice.size(), 2u);
  EXPECT_TRUE(Plist::parse(testing::infoBinaryPlist("ai.halvik.desktop")).isDict());
  EXPECT_TRUE(Plist::parse(kXml).isDict());
  EXPECT_TRUE(Plist::parse(binaryBytes()).isDict());

  // <plist> counts as one level in XML.
  EXPECT_TRUE(Plist::parse(testing::deepXmlPlist(plistMaxDepth - 1)));
  EXPECT_FALSE(Plist::parse(testing::deepXmlPlist(plistMaxDepth)));
  EXPECT_TRUE(Plist::parse(testing::deepBinaryPlist(plistMaxDepth)));
  EXPECT_FALSE(Plist::parse(testing::deepBinaryPlist(plistMaxDepth + 1)));
}

// A file is read only when it is a regular file within the limit given for it; a pipe in
// its place is refused at once rather than waited on.
TEST(Plist, ReadFileTakesOnlyRegularFilesWithinTheirLimit) {
  TempDir dir;
  const std::string xml = kXml;
  writeFile(dir / "a.plist", xml);
  EXPECT_TRUE(Plist::readFile(dir / "a.plist", xml.size()));
  EXPECT_FALSE(Plist::readFile(dir / "a.plist", xml.size() - 1));
  std::string big = xml;
  big.insert(big.find("<dict>"), plistLimit::job, ' ');
  writeFile(dir / "job.plist", big);
  EXPECT_FALSE(Plist::readFile(dir / "job.plist", plistLimit::job));
  EXPECT_TRUE(Plist::readFile(dir / "job.plist", plistLimit::bundleInfo));

  ASSERT_EQ(::mkfifo((dir / "pipe.plist").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.plist").c_str()), 0);
  for (const char* name : {"pipe.plist", "zero.plist"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    auto read = std::async(std::launch::async,
                           [path] { return bool(Plist::readFile(path, plistLimit::preferences)); });
    bool waited = read.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    if (waited) {
      // Let a reader stuck on the pipe go, so the test ends.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_FALSE(waited) << "still waiting in the read after 10 s";
    EXPECT_FALSE(read.get());
  }
}

}  // namespace
}  // namespace hv::platform
