// The seal a bundle carries, on real trees: what it records, how its file is read back
// (and what is no seal), and how a copy is found to differ from it, item by item.
#include "platform/files/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testing.h"

using namespace hv::testing;
using hv::platform::Difference;
namespace fs = std::filesystem;

namespace {

// Builds a tree holding each kind of item a seal can record: a large executable, an empty file, a
// deeply nested one, a link, and a folder with nothing in it. The tests below compare against its
// exact paths, modes and sizes, so a change here must be carried into their expected values.
void makeModel(const std::string& top) {
  writeFile(top + "/Contents/Info.plist", "<plist>1.4.0</plist>");
  // The size is 3 * 1048576 + 3 = 3145731 bytes. Being odd, it never divides evenly into
  // power-of-two blocks, so hashing must also take in a short last piece.
  writeFile(top + "/Contents/MacOS/Halvik", std::string(3 << 20, 'x') + "end");
  ::chmod((top + "/Contents/MacOS/Halvik").c_str(), 0755);
  writeFile(top + "/Contents/Resources/empty", "");
  // The space, the literal "%41" and the newline would each break a line-based text that uses
  // percent escapes: left unescaped, "%41" would come back as "A" and the newline would end the
  // entry early.
  writeFile(top + "/Contents/Resources/odd name %41\n", "odd");
  writeFile(top + "/Contents/Resources/deep/a/b/c.txt", "deep");
  fs::create_symlink("MacOS/Halvik", top + "/Contents/link");
  makeDirs(top + "/Contents/Frameworks");
}

// Turns the differences into one line each, such as "changed digest: Contents/MacOS/Halvik",
// keeping the order they came in. Comparing the result therefore checks order and count too, and
// an empty list gives an empty string.
std::string describe(const std::vector<Difference>& found) {
  std::string out;
  for (const Difference& d : found) {
    out += d.kind == Difference::Kind::missing ? "missing"
           : d.kind == Difference::Kind::extra ? "extra"
                                               : "changed";
    for (const std::string& w : d.what) out += " " + w;
    out += ": " + d.path + "\n";
  }
  return out;
}

TEST(Seal, RecordsEveryItemAndReadsBackTheSame) {
  TempDir dir;
  const std::string app = dir / "Halvik.app";
  makeModel(app);
  std::string why;
  ASSERT_TRUE(hv::platform::writeSeal(app, &why)) << why;
  // Starts as the opposite of what is expected, so the true asserted below can only have come from
  // readSeal.
  bool present = false;
  std::optional<hv::platform::Seal> seal = hv::platform::readSeal(app, &present);
  ASSERT_TRUE(present);
  ASSERT_TRUE(seal);
  std::vector<std::string> paths;
  // The list is compared in order as well. Paths sort by byte value, which puts "_CodeSignature"
  // after "Resources" but before "link".
  for (const auto& item : seal->items) paths.push_back(item.path);
  // Every item, the seal's own folder too, but never the seal's file.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       ".", "Contents", "Contents/Frameworks", "Contents/Info.plist",
                       "Contents/MacOS", "Contents/MacOS/Halvik", "Contents/Resources",
                       "Contents/Resources/deep", "Contents/Resources/deep/a",
                       "Contents/Resources/deep/a/b", "Contents/Resources/deep/a/b/c.txt",
                       "Contents/Resources/empty", "Contents/Resources/odd name %41\n",
                       "Contents/_CodeSignature", "Contents/link"}));
  for (const auto& item : seal->items) {
    SCOPED_TRACE(item.path);
    if (item.path == "Contents/MacOS/Halvik") {
      EXPECT_EQ(item.type, 'f');
      // Permission bits alone: a mode that still carried the file type bits would not equal 0755.
      EXPECT_EQ(item.mode, 0755u);
      EXPECT_EQ(item.size, (3u << 20) + 3);
    }
    if (item.path == "Contents/Resources/empty") {
      // The SHA-256 of nothing.
      EXPECT_EQ(item.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    if (item.path == "Contents/link") {
      EXPECT_EQ(item.type, 'l');
      EXPECT_EQ(item.target, "MacOS/Halvik");
      // A link is recorded by its target text, so nothing it points to is hashed on its behalf.
      EXPECT_TRUE(item.digest.empty());
    }
  }
  // The text of the seal read back is the same seal.
  std::optional<hv::platform::Seal> again = hv::platform::parseSeal(hv::platform::sealText(*seal));
  ASSERT_TRUE(again);
  // Comparing the texts covers every field written out, including the escaped form of the odd
  // name.
  EXPECT_EQ(hv::platform::sealText(*again), hv::platform::sealText(*seal));
  // The tree just sealed matches its seal in every item.
  std::optional<std::vector<Difference>> found = hv::platform::checkSeal(*seal, app);
  // No value means the check could not be made, while an empty list means a match, so the two are
  // asserted separately.
  ASSERT_TRUE(found);
  EXPECT_EQ(describe(*found), "");
}

TEST(Seal, WhatIsNoSealIsReadAsNone) {
  const std::string digest(64, 'a');
  // A first line with the format's number, then one line per item: kind, octal mode, size, digest
  // or "-", and path. This one must parse, or the refusals below would prove nothing about the
  // single fault each text carries.
  const std::string good = "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " a\n";
  ASSERT_TRUE(hv::platform::parseSeal(good));
  // Some entries rest on rules between fields or lines: paths must strictly ascend, so "b" before
  // "a" and "a" twice are both refused, and a link's size must equal the length of its target, so
  // 9 does not fit "b".
  const std::vector<std::string> bad = {
      "",
      "halvik-seal 2\nd 0755 0 - .\n",
      "halvik-seal 1\n",                                           // not even the top
      "halvik-seal 1\nf 0644 3 " + digest + " a\n",                // no top
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " ../a\n",
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " /etc/passwd\n",
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " a//b\n",
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 abc a\n",             // a short digest
      "halvik-seal 1\nd 0755 0 - .\nf 0844 3 " + digest + " a\n",  // not octal
      "halvik-seal 1\nd 0755 0 - .\nx 0644 3 - a\n",               // no such kind
      "halvik-seal 1\nd 0755 0 - .\nl 0777 3 - a\n",               // a link without its target
      "halvik-seal 1\nd 0755 0 - .\nl 0777 9 - a b\n",             // a target of another length
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " b\nf 0644 3 " + digest + " a\n",
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " a\nf 0644 3 " + digest + " a\n",
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " a%4\n",  // a cut escape
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " Contents/_CodeSignature/Seal\n",
      "halvik-seal 1\nd 0755 0 - .\nf 0644 3 " + digest + " a extra\n",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(hv::platform::parseSeal(text));
  }
  TempDir dir;
  makeDirs(dir / "Halvik.app/Contents/_CodeSignature");
  // Set to true beforehand to show that readSeal clears it when the folder exists but the seal's
  // file does not.
  bool present = true;
  EXPECT_FALSE(hv::platform::readSeal(dir / "Halvik.app", &present));
  EXPECT_FALSE(present);
  // A file that is there but does not parse also gives no seal, yet present stays true. That is
  // how a caller tells a damaged seal from none at all.
  writeFile(dir / "Halvik.app/Contents/_CodeSignature/Seal", "halvik-seal 1\n");
  EXPECT_FALSE(hv::platform::readSeal(dir / "Halvik.app", &present));
  EXPECT_TRUE(present);
}

TEST(Seal, EachDifferenceIsNamedWithWhatChanged) {
  // One change made to a fresh copy, with the exact text describe must then give; an empty text
  // means the copy still matches.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* found;
  };
  // Where several properties differ at once, only the first telling one is expected: a new size is
  // reported without the digest, and a new type without mode or size.
  const std::vector<Case> cases = {
      {"an exact copy", [](const std::string&) {}, ""},
      {"one byte changed, same size",
       [](const std::string& c) {
         std::string data = readFile(c + "/Contents/MacOS/Halvik");
         // Index 3145731 / 2 = 1572865 falls within the run of 'x', so the byte really changes
         // while the size stays, leaving only the digest to show it.
         data[data.size() / 2] = 'y';
         writeFile(c + "/Contents/MacOS/Halvik", data);
       },
       "changed digest: Contents/MacOS/Halvik\n"},
      {"an empty file given content",
       [](const std::string& c) { writeFile(c + "/Contents/Resources/empty", "x"); },
       "changed size: Contents/Resources/empty\n"},
      {"a file cut short",
       [](const std::string& c) { fs::resize_file(c + "/Contents/MacOS/Halvik", 10); },
       "changed size: Contents/MacOS/Halvik\n"},
      {"a file missing",
       [](const std::string& c) { fs::remove(c + "/Contents/Resources/deep/a/b/c.txt"); },
       "missing: Contents/Resources/deep/a/b/c.txt\n"},
      {"an extra file and folder",
       [](const std::string& c) {
         writeFile(c + "/Contents/extra", "x");
         // "PlugIns" is reported before "extra" because capitals sort first. The Contents folder
         // itself is not reported for having gained entries.
         makeDirs(c + "/Contents/PlugIns");
       },
       "extra: Contents/PlugIns\nextra: Contents/extra\n"},
      {"the execute bit taken away",
       [](const std::string& c) { ::chmod((c + "/Contents/MacOS/Halvik").c_str(), 0644); },
       "changed mode: Contents/MacOS/Halvik\n"},
      {"a folder made writable by everyone",
       [](const std::string& c) { ::chmod((c + "/Contents").c_str(), 0777); },
       "changed mode: Contents\n"},
      {"the top's mode", [](const std::string& c) { ::chmod(c.c_str(), 0700); },
       "changed mode: .\n"},
      {"a link retargeted",
       [](const std::string& c) {
         fs::remove(c + "/Contents/link");
         fs::create_symlink("MacOS/Other", c + "/Contents/link");
       },
       "changed link: Contents/link\n"},
      {"a file where a link was",
       [](const std::string& c) {
         // The link has to go first, since an ordinary open for writing would follow it to the
         // executable. The new file holds the link's old target text, so even the length is the
         // same and the type must give it away.
         fs::remove(c + "/Contents/link");
         writeFile(c + "/Contents/link", "MacOS/Halvik");
       },
       "changed type: Contents/link\n"},
      {"the seal's own file changed, which is not an item",
       [](const std::string& c) { writeFile(c + "/Contents/_CodeSignature/Seal", "other"); }, ""},
  };
  TempDir dir;
  const std::string model = dir / "Model.app";
  makeModel(model);
  ASSERT_TRUE(hv::platform::writeSeal(model));
  std::optional<hv::platform::Seal> seal = hv::platform::readSeal(model);
  ASSERT_TRUE(seal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir / "Copy.app";
    // Clears what the previous case left, as its changes would otherwise carry over and fs::copy
    // would fail on files already there.
    fs::remove_all(copy);
    // Without copy_symlinks the link would be followed and copied as a regular file, and even the
    // exact copy would differ.
    fs::copy(model, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.change(copy);
    std::optional<std::vector<Difference>> found = hv::platform::checkSeal(*seal, copy);
    ASSERT_TRUE(found);
    EXPECT_EQ(describe(*found), c.found);
    // Asked only whether it matches, the answer is the same.
    hv::platform::CheckRules first;
    // Only emptiness is compared in this mode, not which difference is returned.
    first.firstOnly = true;
    found = hv::platform::checkSeal(*seal, copy, first);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->empty(), std::string(c.found).empty());
  }
  // The top must be a folder itself, never a link to one.
  fs::create_symlink(model, dir / "Link.app");
  // The link leads to the very tree that was sealed, so being a link is the only reason for
  // refusal. The result is no value, not a list of differences.
  EXPECT_FALSE(hv::platform::checkSeal(*seal, dir / "Link.app"));
  EXPECT_FALSE(hv::platform::checkSeal(*seal, dir / "Nowhere.app"));
}

TEST(Seal, AnItemOfAnotherAccountIsNamed) {
  if (!isRoot()) GTEST_SKIP() << "not root: no item can be given to another account";
  TempDir dir;
  const std::string app = dir / "Halvik.app";
  makeModel(app);
  ASSERT_TRUE(hv::platform::writeSeal(app));
  std::optional<hv::platform::Seal> seal = hv::platform::readSeal(app);
  ASSERT_TRUE(seal);
  // lchown changes the link itself, where chown would follow it and give away the executable.
  ASSERT_EQ(::lchown((app + "/Contents/link").c_str(), kNobody, kNobody), 0);
  hv::platform::CheckRules rules;
  // Running as root, the test creates its tree as user 0, so the link is the one item with another
  // owner.
  rules.owner = 0;
  std::optional<std::vector<Difference>> found = hv::platform::checkSeal(*seal, app, rules);
  ASSERT_TRUE(found);
  EXPECT_EQ(describe(*found), "changed owner: Contents/link\n");
  // Without an owner asked for, it is no difference.
  found = hv::platform::checkSeal(*seal, app);
  ASSERT_TRUE(found);
  EXPECT_EQ(describe(*found), "");
}

TEST(Seal, OnlyFilesFoldersAndLinksCanBeSealed) {
  TempDir dir;
  const std::string app = dir / "Halvik.app";
  makeModel(app);
  // A named pipe is neither file, folder nor link, so sealing must fail as a whole, name the pipe
  // in the reason, and leave no seal file behind.
  ASSERT_EQ(::mkfifo((app + "/Contents/pipe").c_str(), 0644), 0);
  std::string why;
  EXPECT_FALSE(hv::platform::writeSeal(app, &why));
  EXPECT_NE(why.find("Contents/pipe"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(app + "/Contents/_CodeSignature/Seal"));
}

}  // namespace
