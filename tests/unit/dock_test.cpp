// The app's Dock tile over real preference files in a fresh home: the preferences store
// itself, the tile list, reading a record's path, adding and removing tiles, and the Dock
// restart, observed through a stand-in killer script that notes each run.
#include "main/dock/dock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "main/constants.h"
#include "platform/data/text.h"
#include "platform/desktop/preferences.h"
#include "support/process_helpers.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using platform::Plist;
using platform::PlistFormat;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kApp = "/Applications/Halvik.app";
// The spelling dockAdd stores for kApp: the file scheme, an empty host and a closing slash. Tests
// compare stored tiles with this text exactly.
const std::string kAppUrl = "file:///Applications/Halvik.app/";
// "é" precomposed and decomposed.
const std::string kNfcE = "\xC3\xA9";
// A plain "e" followed by the combining acute accent. Its bytes differ from kNfcE, yet Unicode
// treats the two as the same text, which the matching tests rely on.
const std::string kNfdE = "e\xCC\x81";

// ---- building and reading property lists ------------------------------------------------

Plist tile(const std::string& url) {
  // The same keys and number that dockAdd writes, so tests can compare its output with
  // tile(kAppUrl). The url is stored unchecked, which lets a test plant a plain path or a
  // malformed URL.
  return Plist::fromJson(
      {{"tile-type", "file-tile"},
       {"tile-data", {{"file-data", {{"_CFURLString", url}, {"_CFURLStringType", 15}}}}}});
}

// The length is passed along, so zero bytes inside the blob are kept.
Plist data(const std::string& bytes) { return Plist(plist_new_data(bytes.data(), bytes.size())); }

// A tile as the Dock itself writes one: its own keys, numbers, a date and data blobs
// (the bookmark) around the URL.
Plist dockWrittenTile(const std::string& url, int64_t guid) {
  // Built in parts because JSON has no form for dates and data blobs: the plain values come from
  // fromJson, the rest is added with set.
  Plist fileData = Plist::fromJson({{"_CFURLString", url}, {"_CFURLStringType", 15}});
  Plist tileData = Plist::fromJson({{"file-label", "Other"},
                                    {"file-type", 41},
                                    {"dock-extra", false},
                                    {"bundle-identifier", "com.example.other"},
                                    {"parent-mod-date", 3752436100ll},
                                    {"is-beta", false}});
  tileData.set("file-data", std::move(fileData));
  // The explicit length 8 counts "book" and four more bytes; without it the string would end at
  // the zero byte after "book".
  tileData.set("book", data(std::string("book\0\x01\x02\xff", 8)));
  tileData.set("file-mod-date", Plist(plist_new_date(700000000, 0)));
  Plist t = Plist::fromJson({{"tile-type", "file-tile"}, {"GUID", guid}});
  t.set("tile-data", std::move(tileData));
  return t;
}

// Takes the tiles by value and moves each one into the array, so the order given is the order in
// the list. An empty vector gives an empty array, which is not the same as having no list at all.
Plist listOf(std::vector<Plist> tiles) {
  Plist list = Plist::array();
  for (auto& t : tiles) list.append(std::move(t));
  return list;
}

// The meaning of a node, to compare by: its XML form.
std::string xmlOf(plist_t node) {
  // Text is compared because plist_t is a handle, and equal handles are not the same thing as
  // equal contents. Unlike JSON, XML property lists can express the dates and data that
  // dockWrittenTile puts in.
  return platform::copyOf(node).serialize(PlistFormat::xml).value_or("<none>");
}

// Gives one string per tile, with "-" where no URL text is found, so positions in the result match
// positions in the list.
std::vector<std::string> urlsOf(const Plist& list) {
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < list.size(); ++i) {
    plist_t fileData =
        platform::dictItem(platform::dictItem(list.item(i), "tile-data"), "file-data");
    urls.push_back(platform::textOf(platform::dictItem(fileData, "_CFURLString")).value_or("-"));
  }
  return urls;
}

// ---- the fixture: a fresh home, in test mode or not, and a killer that notes its runs ----

class DockTest : public ::testing::Test {
 protected:
  // The script joins its arguments with "$*" and appends one line per run, so a log line of "Dock"
  // shows that this was the sole argument.
  void SetUp() override {
    killerLog = scratch / "killer.log";
    std::string script = scratch / "killer.sh";
    // It takes a moment before noting the run, so that a caller that did not wait for it
    // would find nothing noted.
    writeFile(script, "#!/bin/sh\nsleep 0.2\necho \"$*\" >> '" + killerLog + "'\n");
    ::chmod(script.c_str(), 0755);
    // The killer path is shared by the whole process, so it has to be set before any call that may
    // restart the Dock.
    dockTesting::killer = script;
    testMode();
  }
  // Puts the shared killer path back, since this test's script lives in a scratch folder that
  // belongs to this test alone.
  void TearDown() override { dockTesting::killer = "/usr/bin/killall"; }

  // With HV_SETUP_TEST_APPS set, dockDomain() names the test domain and changes start no killer.
  // HOME points to the fresh home, so preference files are made there.
  void testMode() {
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", scratch.path()}, {"HOME", home.path()}});
  }
  // Removes HV_SETUP_TEST_APPS, which makes dockDomain() "com.apple.dock" and lets the killer run.
  // HOME is still the temporary one, so the file touched is not that of the person running the
  // tests. A test that expects killer runs, or wants an empty log to mean something, has to call
  // this first.
  void realMode() {
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HOME", home.path()}});
  }

  std::string fileOf(const std::string& domain) {
    return home / ("Library/Preferences/" + domain + ".plist");
  }
  // Follows the mode in force at the moment of the call: the same expression names another file
  // after realMode() or testMode(), so switch the mode before storing or reading.
  std::string domainFile() { return fileOf(dockDomain()); }

  // Writes the domain's file: the tile list (when given) among other settings of the Dock.
  void store(Plist tiles, PlistFormat format = PlistFormat::binary) {
    // The settings beside the list cover a real, an integer, a boolean, a blob and an empty list,
    // so a rewrite that loses or changes a type shows up when the whole root is compared.
    Plist root = Plist::fromJson({{"tilesize", 48.5}, {"mod-count", 212}, {"autohide", true}});
    root.set("some-blob", data(std::string("\0\xfe\xff", 3)));
    root.set("persistent-others", listOf({}));
    // A null Plist leaves the key out entirely, which is how a test gets a domain without a list.
    if (tiles) root.set("persistent-apps", std::move(tiles));
    testing::makeDirs(home / "Library/Preferences");
    // A failed ASSERT here ends store(), not the test that called it.
    ASSERT_TRUE(root.writeFile(domainFile(), format));
  }

  // Reads the disk afresh on each call, so it shows what was really written and not a change still
  // waiting in memory.
  Plist storedRoot() { return Plist::readFile(domainFile(), platform::plistLimit::preferences); }
  Plist storedTiles() { return platform::copyOf(storedRoot().at("persistent-apps")); }

  std::vector<std::string> killerRuns() {
    std::vector<std::string> runs;
    std::string text = readFile(killerLog);
    size_t start = 0;
    // Collects the text before each newline. For "Dock\nDock\n" the newlines are at 4 and 9,
    // giving two entries, and the search from 10 ends the loop. A last line without its newline
    // would not count.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      runs.push_back(text.substr(start, nl - start));
    return runs;
  }

  // What the domain's file is now, to tell later whether anything was written.
  struct Snapshot {
    // The bytes alone would miss a rewrite with the same contents; a file put in place of the old
    // one shows by its inode.
    std::string bytes;
    ino_t inode = 0;
  };
  Snapshot snapshot() {
    // Zeroed first, so the inode has a defined value even when stat fails.
    struct stat st {};
    ::stat(domainFile().c_str(), &st);
    return {readFile(domainFile()), st.st_ino};
  }
  void expectUntouched(const Snapshot& before, const std::string& what) {
    Snapshot now = snapshot();
    EXPECT_EQ(now.bytes, before.bytes) << what;
    EXPECT_EQ(now.inode, before.inode) << what << ": the file was replaced";
  }

  // The killer's script and log stay out of home, so tests can check that nothing at all was
  // created there.
  TempDir scratch, home;
  std::string killerLog;
};

// ---- the preferences store -----------------------------------------------------------------

TEST_F(DockTest, PreferencesFileNamesStayInsideTheFolder) {
  EXPECT_EQ(platform::preferencesFile("com.apple.dock"),
            home / "Library/Preferences/com.apple.dock.plist");
  // The last name needs its explicit length, or it would end at the zero byte and become the
  // acceptable name "a".
  const std::vector<std::string> refused = {
      "", ".", "..", "../x", "a/b", "/etc/passwd", ".hidden", std::string("a\0b", 3)};
  for (const std::string& bad : refused) {
    EXPECT_EQ(platform::preferencesFile(bad), "") << bad;
    // For a refused name the value is dropped, not kept waiting: synchronizing fails and reading
    // the key back finds nothing.
    platform::setAppValue("k", Plist::text("v"), bad);
    EXPECT_FALSE(platform::appSynchronize(bad)) << bad;
    EXPECT_FALSE(platform::copyAppValue("k", bad)) << bad;
  }
  // Looks for Library rather than Preferences because "../x" would land one level up, at
  // Library/x.plist.
  EXPECT_FALSE(testing::pathThere(home / "Library")) << "nothing is written for a refused name";
}

TEST_F(DockTest, PreferencesSetIsSeenAtOnceAndWrittenOnSynchronizeKeepingEveryOtherKey) {
  const std::string domain = "ai.halvik.setup.prefs";
  Plist root = Plist::fromJson(
      {{"n", 7}, {"r", 0.25}, {"b", true}, {"gone", "x"}, {"nested", {{"a", {1, 2, 3}}}}});
  root.set("blob", data(std::string("\0\x01\xff", 3)));
  // The date carries a fraction of a second, so rounding to whole seconds on the way through would
  // be noticed.
  root.set("when", Plist(plist_new_date(600000000, 250000)));
  testing::makeDirs(home / "Library/Preferences");
  ASSERT_TRUE(root.writeFile(fileOf(domain), PlistFormat::binary));
  const std::string before = readFile(fileOf(domain));

  platform::setAppValue("k", Plist::fromJson({{"x", "y"}}), domain);
  // Setting a null Plist marks the key for removal. The change is seen at once by copyAppValue,
  // though the file still holds the old value.
  platform::setAppValue("gone", Plist(), domain);
  EXPECT_EQ(platform::toJson(platform::copyAppValue("k", domain).node()), json({{"x", "y"}}));
  EXPECT_FALSE(platform::copyAppValue("gone", domain));
  EXPECT_EQ(readFile(fileOf(domain)), before) << "nothing reaches the disk before synchronizing";

  // Another program changes the file meanwhile; its change is kept too.
  Plist outside = Plist::readFile(fileOf(domain), platform::plistLimit::preferences);
  // This write falls between the pending changes and the synchronize. Writing back a copy of the
  // file taken earlier would lose "theirs", so the store has to apply its changes to what the file
  // holds at that moment.
  outside.set("theirs", Plist::text("kept"));
  ASSERT_TRUE(outside.writeFile(fileOf(domain), PlistFormat::binary));

  ASSERT_TRUE(platform::appSynchronize(domain));
  // Starts as the wrong format, so the binary value checked below must have been set by the read.
  PlistFormat format = PlistFormat::xml;
  Plist after = Plist::readFile(fileOf(domain), platform::plistLimit::preferences, &format);
  EXPECT_EQ(format, PlistFormat::binary);
  EXPECT_EQ(platform::toJson(after.at("k")), json({{"x", "y"}}));
  EXPECT_FALSE(after.at("gone"));
  EXPECT_EQ(after.textAt("theirs"), "kept");
  // Brings the original root in line with the expected removal, so that it can serve as the
  // reference for the untouched keys.
  root.remove("gone");
  for (const char* key : {"n", "r", "b", "nested", "blob", "when"})
    EXPECT_EQ(xmlOf(after.at(key)), xmlOf(root.at(key))) << key;
  // Six original keys remain once "gone" is removed; "k" and "theirs" make eight. The count
  // catches a stray key that the comparisons by name would miss.
  EXPECT_EQ(after.size(), root.size() + 2);
  // A second synchronize has nothing left to write.
  const std::string written = readFile(fileOf(domain));
  EXPECT_TRUE(platform::appSynchronize(domain));
  EXPECT_EQ(readFile(fileOf(domain)), written);
}

TEST_F(DockTest, PreferencesKeepTheFileFormatAndMakeTheFolders) {
  struct Case {
    const char* what;
    std::optional<PlistFormat> existing;  // none: no file, and no Library folder yet
    PlistFormat expected;
  };
  const Case cases[] = {
      {"binary stays binary", PlistFormat::binary, PlistFormat::binary},
      {"XML stays XML", PlistFormat::xml, PlistFormat::xml},
      {"a new file is binary", std::nullopt, PlistFormat::binary},
  };
  for (const auto& c : cases) {
    // Each case gets its own home, because the case without a file must also start without a
    // Library folder and must not see the file of the case before.
    TempDir freshHome;
    testing::startAs({"HalvikSetup"}, {{"HOME", freshHome.path()}});
    const std::string file = freshHome / "Library/Preferences/d.plist";
    if (c.existing) {
      testing::makeDirs(freshHome / "Library/Preferences");
      ASSERT_TRUE(Plist::fromJson({{"old", 1}}).writeFile(file, *c.existing));
    }
    platform::setAppValue("new", Plist::integer(2), "d");
    ASSERT_TRUE(platform::appSynchronize("d")) << c.what;
    // Seeded with the opposite of what is expected, so a read that left the format alone would
    // fail the check.
    PlistFormat format = c.expected == PlistFormat::xml ? PlistFormat::binary : PlistFormat::xml;
    Plist after = Plist::readFile(file, platform::plistLimit::preferences, &format);
    EXPECT_EQ(format, c.expected) << c.what;
    EXPECT_EQ(after.integerAt("new"), 2) << c.what;
    // The old key must survive where a file existed, and must not appear in a new file.
    EXPECT_EQ(after.integerAt("old"), c.existing ? std::optional<int64_t>(1) : std::nullopt);
  }
}

TEST_F(DockTest, PreferencesNeverWriteOverAFileTheyCannotRead) {
  const std::string domain = "ai.halvik.setup.broken";
  struct Case {
    const char* what;
    std::string bytes;
    bool written;
  };
  // The cut-off list begins with the binary format's header, so recognising the header is not
  // enough: the contents must parse as well. The list of numbers parses but is not a dictionary,
  // and keys cannot be set in it.
  const Case cases[] = {
      {"not a property list", "this is not a property list", false},
      {"a list, not a dictionary", *Plist::fromJson({1, 2}).serialize(PlistFormat::xml), false},
      {"a cut-off binary list", "bplist00\xd1\x01\x02", false},
      {"an empty file holds nothing to lose", "", true},
  };
  for (const auto& c : cases) {
    writeFile(fileOf(domain), c.bytes);
    platform::setAppValue("k", Plist::text("v"), domain);
    EXPECT_EQ(platform::appSynchronize(domain), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(Plist::readFile(fileOf(domain), platform::plistLimit::preferences).textAt("k"), "v")
          << c.what;
    } else {
      EXPECT_EQ(readFile(fileOf(domain)), c.bytes) << c.what;
    }
    // Clear what is still waiting, so the next case starts afresh.
    ::unlink(fileOf(domain).c_str());
    // With the unreadable file gone, the waiting change can be written out. The next case then
    // replaces whatever file this leaves.
    platform::appSynchronize(domain);
  }
}

TEST_F(DockTest, PreferencesOfAnotherAccountAreNotWritten) {
  const std::string domain = "ai.halvik.setup.theirs";
  testing::makeDirs(home / "Library/Preferences");
  ASSERT_TRUE(Plist::fromJson({{"k", "old"}}).writeFile(fileOf(domain), PlistFormat::xml));
  ::chmod(fileOf(domain).c_str(), 0644);
  const std::string before = readFile(fileOf(domain));
  // The file's mode lets other accounts read it but not write it. The lambda's result comes back
  // as a status, 0 for true; no status means the check could not be run under the other account.
  std::optional<int> status = testing::asNobody([&] {
    platform::setAppValue("k", Plist::text("new"), domain);
    // Refused, and the change still waits and is still seen here.
    return !platform::appSynchronize(domain) &&
           platform::textOf(platform::copyAppValue("k", domain).node()) == "new";
  });
  if (!status) GTEST_SKIP() << "needs root to run the check as the unprivileged account";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readFile(fileOf(domain)), before);
}

// ---- the domain and the list -----------------------------------------------------------------

TEST_F(DockTest, DomainIsTheDocksOwnOutsideTestMode) {
  // The domain is worked out from the current environment and not remembered from the first call,
  // as the switch within this one process shows.
  EXPECT_EQ(dockDomain(), "ai.halvik.setup.docktest");
  realMode();
  EXPECT_EQ(dockDomain(), "com.apple.dock");
}

TEST_F(DockTest, AStoredValueThatIsNoTileListReadsEmptyAndIsLeftAlone) {
  realMode();
  struct Case {
    const char* what;
    Plist value;
  };
  // One entry that is not a dictionary disqualifies the whole list: "a list with text in it" does
  // hold the app's tile, and still reads as empty. The array is not const because the values are
  // moved into store().
  Case cases[] = {
      {"text", Plist::text("persistent")},
      {"a dictionary", Plist::fromJson({{"tile-type", "file-tile"}})},
      {"a list with text in it", listOf({tile(kAppUrl), Plist::text("x")})},
      {"a list of lists", listOf({listOf({tile(kAppUrl)})})},
      {"a number", Plist::integer(3)},
  };
  for (auto& c : cases) {
    store(std::move(c.value));
    Snapshot before = snapshot();
    Plist entries = dockEntries();
    EXPECT_TRUE(entries.isArray()) << c.what;
    EXPECT_EQ(entries.size(), 0u) << c.what;
    // An empty reading must not be taken for an empty list here. Appending to it and storing the
    // result would replace the value that was not understood, so adding does nothing, just like
    // removing.
    dockAdd("/Applications/Other.app");
    dockAdd(kApp);
    dockRemove(kApp);
    expectUntouched(before, c.what);
  }
  EXPECT_TRUE(killerRuns().empty());
}

// ---- the path a record names ------------------------------------------------------------------

TEST_F(DockTest, EntryPathReadsFileUrlsAndPlainPaths) {
  struct Case {
    std::string text;
    std::string path;
  };
  const Case cases[] = {
      {kAppUrl, kApp},
      {"file:///Applications/Halvik.app", kApp},
      {"file://localhost/Applications/Halvik.app/", kApp},
      {"FILE://LocalHost/Applications/Halvik.app/", kApp},
      {"file:/Applications/Halvik.app/", kApp},
      {"file:///Applications/./Halvik.app//?query#part", kApp},
      {"file:///Applications/Halvik%20Desktop.app/", "/Applications/Halvik Desktop.app"},
      {"file:///Applications/Halvik Desktop.app/", "/Applications/Halvik Desktop.app"},
      {"file:///Users/j/Applications/Caf%C3%A9.app/", "/Users/j/Applications/Caf" + kNfcE + ".app"},
      {"file:///Applications/50%25.app/", "/Applications/50%.app"},
      {"/Applications/Halvik.app/", kApp},
      {"/Applications/../Applications/Halvik.app", kApp},
      {"~/Applications/Halvik.app", home / "Applications/Halvik.app"},
      // Not a file URL of this machine: the whole text as a path.
      {"http://localhost/Applications/Halvik.app/", "http:/localhost/Applications/Halvik.app"},
      {"x-dock:/Applications/Halvik.app", "x-dock:/Applications/Halvik.app"},
      {"file://server/Applications/Halvik.app/", "file:/server/Applications/Halvik.app"},
      {"file:///Applications/Halvik%zz.app/", "file:/Applications/Halvik%zz.app"},
      {"file:///Applications/Halvik%00.app/", "file:/Applications/Halvik%00.app"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Plist t = tile(c.text);
    // An empty URL text yields an empty path, not a missing one; std::nullopt is for records that
    // hold no URL text.
    EXPECT_EQ(entryPath(t.node()), c.path) << c.text;
  }
}

// Records that name no path, each with the reason.
std::vector<std::pair<const char*, Plist>> pathlessRecords() {
  // The records break the chain tile-data, file-data, _CFURLString at different levels, by a
  // missing key or a value of the wrong type. Several carry kAppUrl in the wrong place, so a
  // reader that searched loosely would wrongly match the app.
  std::vector<std::pair<const char*, Plist>> out;
  out.emplace_back("a spacer", Plist::fromJson({{"tile-type", "spacer-tile"}}));
  out.emplace_back("tile-data is text",
                   Plist::fromJson({{"tile-type", "file-tile"}, {"tile-data", kAppUrl}}));
  out.emplace_back("no file-data", Plist::fromJson({{"tile-data", {{"_CFURLString", kAppUrl}}}}));
  out.emplace_back("file-data is a list",
                   Plist::fromJson({{"tile-data", {{"file-data", {kAppUrl}}}}}));
  out.emplace_back("the URL is a number",
                   Plist::fromJson({{"tile-data", {{"file-data", {{"_CFURLString", 15}}}}}}));
  out.emplace_back("no URL",
                   Plist::fromJson({{"tile-data", {{"file-data", {{"_CFURLStringType", 15}}}}}}));
  Plist blob = Plist::dict();
  // The bytes are those of a good URL, but a data value must not be read as text.
  blob.set("tile-data", data(kAppUrl));
  out.emplace_back("tile-data is data", std::move(blob));
  return out;
}

TEST_F(DockTest, RecordsWithoutAPathAreKeptAndIgnored) {
  realMode();
  for (auto& [what, record] : pathlessRecords()) {
    EXPECT_EQ(entryPath(record.node()), std::nullopt) << what;
    // Taken before the record is copied into the store, as the reference for both the add and the
    // remove below.
    const std::string original = xmlOf(record.node());

    // Added past it: the record does not count as the app's tile.
    store(listOf({Plist(record)}));
    dockAdd(kApp);
    Plist tiles = storedTiles();
    ASSERT_EQ(tiles.size(), 2u) << what;
    EXPECT_EQ(xmlOf(tiles.item(0)), original) << what;
    EXPECT_EQ(platform::toJson(tiles.item(1)), platform::toJson(tile(kAppUrl).node())) << what;

    // Removed around it: the record stays.
    dockRemove(kApp);
    tiles = storedTiles();
    ASSERT_EQ(tiles.size(), 1u) << what;
    EXPECT_EQ(xmlOf(tiles.item(0)), original) << what;
  }
  // Each of the seven records leads to one add and one remove that change the list, and each
  // change restarts the Dock once: 14 runs.
  EXPECT_EQ(killerRuns().size(), 2 * pathlessRecords().size());
}

// ---- adding --------------------------------------------------------------------------------

TEST_F(DockTest, AddWithNothingStoredWritesOneTileOfExactlyTheKnownKeys) {
  dockAdd(kApp);
  Plist tiles = storedTiles();
  ASSERT_TRUE(tiles.isArray());
  ASSERT_EQ(tiles.size(), 1u);
  plist_t t = tiles.item(0);
  // Comparing the whole dictionary means an extra key fails as surely as a missing one.
  EXPECT_EQ(platform::toJson(t),
            json({{"tile-type", "file-tile"},
                  {"tile-data",
                   {{"file-data", {{"_CFURLString", kAppUrl}, {"_CFURLStringType", 15}}}}}}));
  // The type is a number, not text that looks like one.
  plist_t type = platform::dictItem(
      platform::dictItem(platform::dictItem(t, "tile-data"), "file-data"), "_CFURLStringType");
  EXPECT_EQ(platform::integerOf(type), 15);
  EXPECT_EQ(storedRoot().size(), 1u) << "only the tile list is in the new domain";
  // In test mode the Dock's real domain must not even be created.
  EXPECT_FALSE(testing::pathThere(fileOf("com.apple.dock")));
}

TEST_F(DockTest, AddStoresOneUrlForEverySpellingOfThePath) {
  struct Case {
    std::string path;
    std::string url;
  };
  // Tidying the path happens before encoding, so spellings with ".", "..", doubled or closing
  // slashes give one URL. Characters with a meaning in URLs are escaped: "50% #1?" becomes
  // "50%25%20%231%3F". The accented names keep the bytes they came with, since the two forms are
  // equated for matching and not rewritten for storing.
  const Case cases[] = {
      {kApp, kAppUrl},
      {kApp + "/", kAppUrl},
      {"/Applications/./Halvik.app", kAppUrl},
      {"/Applications//Halvik.app/.", kAppUrl},
      {"/Applications/Other/../Halvik.app", kAppUrl},
      {"/Applications/Halvik Desktop.app", "file:///Applications/Halvik%20Desktop.app/"},
      {"/Users/j/Applications/Caf" + kNfcE + ".app", "file:///Users/j/Applications/Caf%C3%A9.app/"},
      {"/Users/j/Applications/Caf" + kNfdE + ".app",
       "file:///Users/j/Applications/Cafe%CC%81.app/"},
      {"/Applications/Tools/50% #1?.app", "file:///Applications/Tools/50%25%20%231%3F.app/"},
      {"~/Applications/Halvik.app",
       "file://" + platform::percentEncodePath(home / "Applications/Halvik.app") + "/"},
  };
  for (const auto& c : cases) {
    ::unlink(domainFile().c_str());
    // The file is removed before each case; otherwise the later spellings of kApp would find the
    // tile of the first one and add nothing.
    dockAdd(c.path);
    EXPECT_EQ(urlsOf(storedTiles()), std::vector<std::string>{c.url}) << c.path;
  }
}

TEST_F(DockTest, AddFindsTheTileAlreadyThereHoweverItIsSpelled) {
  realMode();
  struct Case {
    std::string stored;
    std::string added;
  };
  const std::string cafeNfc = "/Users/j/Applications/Caf" + kNfcE + ".app";
  const std::string cafeNfd = "/Users/j/Applications/Caf" + kNfdE + ".app";
  // Both sides are reduced to a path before comparing, so a stored URL, a stored plain path and
  // the added path can differ in escapes, host, closing slash or accent form and still match.
  const Case cases[] = {
      {kApp, kApp},
      {kApp + "/", kApp},
      {kAppUrl, kApp},
      {"file:///Applications/Halvik.app", kApp},
      {"file://localhost/Applications/Halvik.app/", kApp},
      {"file:///Applications/Halvik%2Eapp/", kApp},
      {kAppUrl, kApp + "/"},
      {kAppUrl, "/Applications/./Halvik.app"},
      {"/Applications/Halvik Desktop.app", "/Applications/Halvik Desktop.app"},
      {"file:///Applications/Halvik%20Desktop.app/", "/Applications/Halvik Desktop.app"},
      {"file:///Applications/Halvik%20Desktop.app", "/Applications/Halvik Desktop.app/"},
      {"file://" + platform::percentEncodePath(cafeNfd) + "/", cafeNfc},
      {"file://" + platform::percentEncodePath(cafeNfc) + "/", cafeNfd},
      {cafeNfd, cafeNfc},
  };
  for (const auto& c : cases) {
    // Another app's tile comes first, so the search has to go past an entry that does not match.
    // It also holds dates and blobs that a needless rewrite could disturb.
    store(listOf({dockWrittenTile("file:///Applications/Safari.app/", 1), tile(c.stored)}));
    Snapshot before = snapshot();
    dockAdd(c.added);
    expectUntouched(before, c.stored + " / " + c.added);
  }
  EXPECT_TRUE(killerRuns().empty()) << "the Dock was restarted though nothing changed";
}

TEST_F(DockTest, AddNeverMatchesAnotherSchemeOrAnotherApp) {
  // Near misses on purpose: each differs from the app's path in scheme, host, letter case, length
  // or in being relative. Matching by prefix or by ignoring case would wrongly accept some of
  // them.
  const std::string cases[] = {
      "http://localhost/Applications/Halvik.app/",
      "x-dock:///Applications/Halvik.app/",
      "file://server/Applications/Halvik.app/",
      "file:///Applications/halvik.app/",  // case matters
      "file:///Applications/Halvik.app/Contents/",
      "file:///Applications/Halvik.ap/",
      "Applications/Halvik.app",  // relative: not the absolute path
  };
  for (const auto& stored : cases) {
    store(listOf({tile(stored)}));
    dockAdd(kApp);
    // The unmatched tile stays first and the new one is appended after it.
    EXPECT_EQ(urlsOf(storedTiles()), (std::vector<std::string>{stored, kAppUrl})) << stored;
  }
}

TEST_F(DockTest, AddOfARelativePathWritesNothing) {
  dockAdd("Halvik.app");
  dockAdd("");
  EXPECT_FALSE(testing::pathThere(domainFile()));
}

TEST_F(DockTest, TheDocksOwnKeysSurviveAddAndRemoveInBinary) {
  realMode();
  // Two tiles with different GUIDs and labels such as the Dock writes, so keys that dockAdd itself
  // never produces have to pass through unchanged.
  store(listOf({dockWrittenTile("file:///Applications/Safari.app/", 101),
                dockWrittenTile("file:///System/Applications/Mail.app/", 102)}));
  const Plist before = storedRoot();

  dockAdd(kApp);
  PlistFormat format = PlistFormat::xml;
  Plist afterAdd = Plist::readFile(domainFile(), platform::plistLimit::preferences, &format);
  EXPECT_EQ(format, PlistFormat::binary);
  Plist tiles = platform::copyOf(afterAdd.at("persistent-apps"));
  ASSERT_EQ(tiles.size(), 3u);
  const Plist beforeTiles = platform::copyOf(before.at("persistent-apps"));
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(xmlOf(tiles.item(i)), xmlOf(beforeTiles.item(i))) << "tile " << i;
  // The new tile goes last, which leaves the tiles already there at their positions.
  EXPECT_EQ(urlsOf(tiles).back(), kAppUrl);
  // Every other setting of the domain is as it was.
  afterAdd.set("persistent-apps", platform::copyOf(before.at("persistent-apps")));
  // With the old list put back, the rest of the root can be compared in one go, including the blob
  // and the other settings from store().
  EXPECT_EQ(xmlOf(afterAdd.node()), xmlOf(before.node()));

  dockRemove(kApp);
  // Set back to the wrong value, so the second check does not pass on the result of the first
  // read.
  format = PlistFormat::xml;
  Plist afterRemove = Plist::readFile(domainFile(), platform::plistLimit::preferences, &format);
  EXPECT_EQ(format, PlistFormat::binary);
  // Removing the tile just added restores the whole domain, list included.
  EXPECT_EQ(xmlOf(afterRemove.node()), xmlOf(before.node()));
  EXPECT_EQ(killerRuns(), (std::vector<std::string>{"Dock", "Dock"}));
}

TEST_F(DockTest, AnXmlDomainStaysXml) {
  store(listOf({tile("file:///Applications/Safari.app/")}), PlistFormat::xml);
  dockAdd(kApp);
  // rfind with position 0 can match only at the very start, so a result of 0 means the file begins
  // with the XML declaration.
  EXPECT_EQ(readFile(domainFile()).rfind("<?xml", 0), 0u);
  dockRemove(kApp);
  EXPECT_EQ(readFile(domainFile()).rfind("<?xml", 0), 0u);
  EXPECT_EQ(urlsOf(storedTiles()), std::vector<std::string>{"file:///Applications/Safari.app/"});
}

// ---- removing ------------------------------------------------------------------------------

TEST_F(DockTest, RemoveTakesEveryTileForThePathAndRestartsOnce) {
  realMode();
  const std::string other = "file:///Applications/Safari.app/";
  // Positions 0, 2 and 4 name the app as a URL with a closing slash, a plain path and a URL
  // without the slash. Positions 1 and 3, another app and a spacer, must stay.
  store(listOf({tile(kAppUrl), dockWrittenTile(other, 7), tile(kApp),
                Plist::fromJson({{"tile-type", "spacer-tile"}}),
                tile("file:///Applications/Halvik.app")}));
  Plist before = storedTiles();
  dockRemove(kApp + "/");
  Plist after = storedTiles();
  ASSERT_EQ(after.size(), 2u);
  // The survivors close up but keep their order: old positions 1 and 3 become 0 and 1.
  EXPECT_EQ(xmlOf(after.item(0)), xmlOf(before.item(1)));
  EXPECT_EQ(xmlOf(after.item(1)), xmlOf(before.item(3)));
  // Three tiles went in one store, so the Dock is restarted once and not once per tile.
  EXPECT_EQ(killerRuns(), std::vector<std::string>{"Dock"});
}

TEST_F(DockTest, RemoveOfAPathNoTileNamesWritesNothing) {
  realMode();
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> urls;  // none: no list stored at all
  };
  const Case cases[] = {
      {"no list", std::nullopt},
      {"an empty list", std::vector<std::string>{}},
      {"other apps only", std::vector<std::string>{"file:///Applications/Safari.app/",
                                                   "file:///Applications/Halvik.app/Contents/"}},
  };
  for (const auto& c : cases) {
    // Left null when the case has no urls, so store() omits the key. This keeps "no list" distinct
    // from "an empty list".
    Plist tiles;
    if (c.urls) {
      tiles = Plist::array();
      for (const auto& u : *c.urls) tiles.append(tile(u));
    }
    store(std::move(tiles));
    Snapshot before = snapshot();
    // A removal that finds nothing must not store the list again: even an identical rewrite could
    // show in the snapshot, and it would restart the Dock for no change.
    dockRemove(kApp);
    expectUntouched(before, c.what);
  }
  // With no preferences file at all, none is made.
  ::unlink(domainFile().c_str());
  dockRemove(kApp);
  EXPECT_FALSE(testing::pathThere(domainFile()));
  EXPECT_TRUE(killerRuns().empty());
}

TEST_F(DockTest, RemoveMatchesCanonicallyEquivalentNames) {
  const std::string nfc = "/Users/j/Applications/Halvik Caf" + kNfcE + ".app";
  const std::string nfd = "/Users/j/Applications/Halvik Caf" + kNfdE + ".app";
  // Covers the decomposed form as a URL and as a plain path, and the precomposed form as a URL
  // without its closing slash. One call with the precomposed path has to remove all three.
  store(listOf({tile("file://" + platform::percentEncodePath(nfd) + "/"), tile(nfd),
                tile("file://" + platform::percentEncodePath(nfc))}));
  dockRemove(nfc);
  EXPECT_EQ(storedTiles().size(), 0u);
}

// ---- storing and the restart -------------------------------------------------------------------

TEST_F(DockTest, TestModeWritesItsOwnDomainAndKillsNothing) {
  // The real Dock's domain holds a tile for another path; it must stay as it is.
  realMode();
  // Stored while real mode is in force, so this goes to com.apple.dock.plist; after testMode() the
  // same helpers work on the test domain.
  store(listOf({tile("file:///Applications/Safari.app/")}));
  const std::string real = readFile(fileOf("com.apple.dock"));
  testMode();
  dockAdd(kApp);
  dockAdd("/Applications/Second.app");
  dockRemove("/Applications/Second.app");
  EXPECT_EQ(readFile(fileOf("com.apple.dock")), real);
  // The second app was added and removed again. Safari is absent, which shows that the test
  // domain's list was not started from the real one.
  EXPECT_EQ(urlsOf(storedTiles()), std::vector<std::string>{kAppUrl});
  EXPECT_EQ(dockDomain(), "ai.halvik.setup.docktest");
  EXPECT_TRUE(killerRuns().empty());
}

TEST_F(DockTest, ApplyStoresTheListAndWaitsForTheKiller) {
  realMode();
  // Stores the given list as it is, with no file there beforehand; nothing is looked up or
  // matched.
  dockApply(listOf({tile(kAppUrl), tile("file:///Applications/Safari.app/")}));
  // The killer notes its run only after a pause; the call has waited for it.
  EXPECT_EQ(killerRuns(), std::vector<std::string>{"Dock"});
  EXPECT_EQ(urlsOf(dockEntries()),
            (std::vector<std::string>{kAppUrl, "file:///Applications/Safari.app/"}));
}

TEST_F(DockTest, AKillerThatCannotStartIsPassedOver) {
  realMode();
  // Three ways a program cannot be started: a path that does not exist, a folder, and a device
  // that is not executable.
  for (std::string killer : {scratch / "missing", scratch.path(), std::string("/dev/null")}) {
    dockTesting::killer = killer;
    ::unlink(domainFile().c_str());
    // The list is cleared before each round, so that dockAdd has a change to store and goes on to
    // the restart. With the tile already there it would stop before trying the killer.
    dockAdd(kApp);
    // The tile is stored although the restart failed: a Dock that could not be restarted does not
    // undo the change.
    EXPECT_EQ(urlsOf(storedTiles()), std::vector<std::string>{kAppUrl}) << killer;
  }
}

}  // namespace
}  // namespace hv
