// The launcher entry and the icon against what a payload or another account can put in
// their way: icons that are pipes, links out of the bundle or images far too large; names
// holding line breaks and escape sequences; paths holding "%"; and entries of the app's
// id that start something else, which an uninstall must leave alone. Real files, GIO's
// own reading of the entries, and each risky call run in a child that is ended when it
// hangs.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_entry.h"
#include "support/testing.h"

namespace hv::platform {
namespace {

using hv::testing::makeDirs;
using hv::testing::readFile;
using hv::testing::TempDir;
using hv::testing::writeFile;
namespace fs = std::filesystem;

// The same id names the entry, the theme icon `ai.halvik.desktop.png` and, when a name has nothing
// printable left, the name that is shown.
const std::string kId = "ai.halvik.desktop";

// Runs `work` in a forked child and answers the text it produced, or nothing when it
// had not ended after `seconds` (it is then killed) or ended without answering.
std::optional<std::string> inChild(const std::function<std::string()>& work, double seconds = 20) {
  int pipe[2];
  // With no pipe the child could not answer, so this counts as no answer, and the caller's ASSERT
  // fails.
  if (::pipe(pipe) != 0) return std::nullopt;
  pid_t pid = ::fork();
  // The child works on a copy of the process, so neither variables nor gtest failures set there
  // reach the parent; only files on disk and the text in the pipe do. It leaves through `_exit`,
  // so it never returns into the test, where it would run the parent's destructors and the
  // remaining assertions a second time.
  if (pid == 0) {
    ::close(pipe[0]);
    std::string text = work();
    (void)!::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  // The steady clock keeps the limit right even when the system's time is set during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  bool ended = false;
  // With WNOHANG, `waitpid` answers 0 while the child still runs and its pid once it has ended, so
  // this looks again every 10 ms until one of the two conditions stops it.
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
         std::chrono::steady_clock::now() < end)
    ::usleep(10000);
  // SIGKILL cannot be caught or ignored. The second `waitpid` collects the dead child, which would
  // otherwise stay behind as a zombie.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(pipe[0]);
    return std::nullopt;
  }
  // The pipe is read only after the child has ended, so an answer must fit in the pipe's buffer. A
  // longer one would block the child in its write, and that would look like a hang. The short
  // "count:reason" text used here is far below that.
  std::string out;
  char buf[4096];
  // The read ends at end of file, which comes only because the parent has already closed its own
  // write end; with that end open, the last read would wait forever.
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(pipe[0]);
  // A child ended by a signal, such as a crash in an image decoder, has not "exited" in this
  // sense, so it too gives no answer, even if some text had arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The checksum that PNG chunks carry: it starts with all bits set, takes the low bit first and is
// inverted at the end. The bytes are read as unsigned, since a negative char would be
// sign-extended and disturb the upper bits.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the low bit is set and 0 otherwise, so the constant is
    // mixed in only for a set bit. A crc of 2 becomes 1, while a crc of 1 becomes 0xEDB88320.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG and icns both store numbers: 2049 gives 00 00 08 01.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk such
// as IEND therefore has length 0 and still takes 12 bytes.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A well-formed PNG header for an image of `w` × `h` grey pixels, whose pixel data is a
// few bytes of a zlib stream: what a decoder would start decoding into w × h pixels.
std::string pngClaiming(uint32_t w, uint32_t h) {
  // The explicit length 5 is needed because the literal holds zero bytes, at the first of which a
  // plain conversion would stop. With the two sizes this makes the 13 bytes an IHDR must have. The
  // whole file is 8 + 25 + 21 + 12 = 66 bytes, yet at 20000 × 20000 it claims 400 million pixels.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + chunk("IEND", "");
}

// A real PNG of `size` × `size` pixels.
std::string realPng(int size) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  // A new pixbuf's memory is not initialised, so it is filled, here with an opaque colour given as
  // RGBA.
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* data = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &data, &length, "png", nullptr, nullptr));
  // PNG data holds zero bytes, so it is copied by its length and not as a C string. The buffer
  // belongs to the caller and is freed here with `g_free`.
  std::string out(data, length);
  g_free(data);
  g_object_unref(p);
  return out;
}

std::string icnsHolding(const std::string& png) {
  // Unlike a PNG chunk's length, an icns length includes its own 8-byte header: a 66-byte PNG
  // makes an entry of 74 bytes in a file of 82.
  std::string entry = "ic10" + be32(static_cast<uint32_t>(png.size() + 8)) + png;
  return "icns" + be32(static_cast<uint32_t>(entry.size() + 8)) + entry;
}

// ---- the icon ------------------------------------------------------------------------------

struct IconCase {
  // Becomes part of the gtest test name, so it may hold only letters, digits and underscores and
  // must be unique in the list.
  const char* name;
  // Puts the icon in place at `icon` inside `bundle`; `outside` is a folder beside it.
  std::function<void(const std::string& bundle, const std::string& icon,
                     const std::string& outside)>
      plant;
  bool drawn;       // icons are written
  std::string why;  // otherwise, what is said after the image's path
};

const std::vector<IconCase>& iconCases() {
  // Built on the first call, which avoids depending on the order in which globals are initialised.
  // The planting functions only run inside a test, so building the list touches no files. Every
  // refusal is compared by its full text, so an icon turned down for the wrong reason fails too.
  static const std::vector<IconCase> cases = {
      {"APlainPng", [](auto&, auto& icon, auto&) { writeFile(icon, realPng(64)); }, true, ""},
      {"TheSampleAppsIcns",
       [](auto&, auto& icon, auto&) {
         writeFile(icon, readFile(hv::testing::sourceDir() + "/fixtures/sample_app/AppIcon.icns"));
       },
       true, ""},
      {"ALinkStayingInside",
       [](auto& bundle, auto& icon, auto&) {
         // The link is resolved from its own folder, Contents/Resources, so it leads to
         // Contents/Art/icon.png: a link as such is no reason to refuse, only where it ends.
         writeFile(bundle + "/Contents/Art/icon.png", realPng(32));
         fs::create_symlink("../Art/icon.png", icon);
       },
       true, ""},
      {"AnAbsoluteLinkOut",
       [](auto&, auto& icon, auto& outside) {
         // The target is a good PNG, so only its place can be the reason for the refusal.
         writeFile(outside + "/theirs.png", realPng(32));
         fs::create_symlink(outside + "/theirs.png", icon);
       },
       false, "leads outside the app"},
      {"ARelativeLinkClimbingOut",
       [](auto&, auto& icon, auto& outside) {
         writeFile(outside + "/theirs.png", realPng(32));
         fs::create_symlink("../../../outside/theirs.png", icon);
       },
       false, "leads outside the app"},
      {"ALinkToAPipeOutside",
       [](auto&, auto& icon, auto& outside) {
         makeDirs(outside);
         // Opening a pipe for reading waits until someone opens it for writing, which nobody does
         // here. Code that followed the link would hang and be ended by `inChild`.
         ASSERT_EQ(::mkfifo((outside + "/pipe").c_str(), 0644), 0);
         fs::create_symlink(outside + "/pipe", icon);
       },
       false, "leads outside the app"},
      // What root would have read forever, had the link been followed.
      {"ALinkToTheKernelLog",
       [](auto&, auto& icon, auto&) { fs::create_symlink("/proc/kmsg", icon); }, false,
       "leads outside the app"},
      {"APipe", [](auto&, auto& icon, auto&) { ASSERT_EQ(::mkfifo(icon.c_str(), 0644), 0); }, false,
       "is not a plain file"},
      {"AFolder", [](auto&, auto& icon, auto&) { makeDirs(icon); }, false, "is not a plain file"},
      {"APngOf20000Squared",
       [](auto&, auto& icon, auto&) { writeFile(icon, pngClaiming(20000, 20000)); }, false,
       "is larger than 2048 \u00d7 2048 pixels"},
      {"APngOneRowTooTall",
       [](auto&, auto& icon, auto&) { writeFile(icon, pngClaiming(2048, 2049)); }, false,
       "is larger than 2048 \u00d7 2048 pixels"},
      {"AnIcnsHoldingAHugePng",
       [](auto&, auto& icon, auto&) { writeFile(icon, icnsHolding(pngClaiming(20000, 20000))); },
       false, "is larger than 2048 \u00d7 2048 pixels"},
      {"AFileFarTooLarge",
       [](auto&, auto& icon, auto&) {
         // A real PNG comes first and is then stretched with zeros to 17 × 1048576 = 17825792
         // bytes, so the refusal is about the size and not the format.
         writeFile(icon, realPng(16));
         fs::resize_file(icon, 17 << 20);
       },
       false, "is larger than 16 MB"},
      {"TextThatIsNoImage", [](auto&, auto& icon, auto&) { writeFile(icon, "<svg/>"); }, false,
       "is neither a PNG nor an .icns image"},
  };
  return cases;
}

class HostileIcon : public ::testing::TestWithParam<IconCase> {};

TEST_P(HostileIcon, IsDrawnOnlyWhenItIsAPlainBoundedImageInsideTheBundle) {
  // `data` is a folder of its own, so the icons written cannot mix with the bundle or with what
  // lies outside it.
  TempDir top, data;
  const std::string bundle = top / "apps/Halvik.app";
  const std::string icon = bundle + "/Contents/Resources/AppIcon.png";
  makeDirs(bundle + "/Contents/Resources");
  // Planting happens in the parent before the fork, so a failed assertion in it is still reported.
  GetParam().plant(bundle, icon, top / "outside");
  std::optional<std::string> answer = inChild([&] {
    std::string why;
    std::vector<std::string> written = writeIcons(data.path(), kId, bundle, icon, &why);
    // Count and reason travel as one text, for example "0:is not a plain file".
    return std::to_string(written.size()) + ":" + why;
  });
  ASSERT_TRUE(answer) << "the icon was still being read after 20 s, or its reading crashed";
  // Splitting at the first colon is enough, because the count has none; the reason may hold more.
  const size_t colon = answer->find(':');
  const int written = std::stoi(answer->substr(0, colon));
  EXPECT_EQ(answer->substr(colon + 1), GetParam().why);
  if (GetParam().drawn) {
    EXPECT_GT(written, 0);
  } else {
    EXPECT_EQ(written, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Plants, HostileIcon, ::testing::ValuesIn(iconCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the entry's values -------------------------------------------------------------------

// A bundle at `path` whose program is a real executable, as an installed copy has.
LauncherApp appAt(const std::string& path, const std::string& name) {
  LauncherApp app;
  app.id = kId;
  app.name = name;
  app.program = path + "/Contents/MacOS/Halvik";
  app.wmClass = "Halvik";
  app.bundle = path;
  // The program must exist and be executable, or `addLauncherEntry` would skip the entry, as the
  // end of the path test shows.
  writeFile(app.program, "#!/bin/sh\nexit 0\n");
  ::chmod(app.program.c_str(), 0755);
  return app;
}

struct KeyFileDeleter {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

std::optional<std::string> gioName(const std::string& entry) {
  // GIO answers null for an entry it will not load. That becomes an empty optional, which equals
  // no expected name, so a refused entry fails the comparison.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return std::nullopt;
  // The name belongs to `info`, so it is copied before the object is released.
  std::string name = g_app_info_get_name(G_APP_INFO(info));
  g_object_unref(info);
  return name;
}

TEST(LauncherEntryName, ControlCharactersAreEscapedOrDroppedAndTheEntryIsStillWritten) {
  // Line breaks, tabs and carriage returns come back unchanged because they are written as
  // escapes. Other control characters are dropped, leaving the printable rest of a sequence such
  // as "[31m". An invalid byte becomes U+FFFD, and a name with nothing left falls back to the id.
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Hal\nvik", "Hal\nvik"},
      {"Hal\tvik\r", "Hal\tvik\r"},
      {"Hal\x1b[31mvik\x1b[0m", "Hal[31mvik[0m"},
      {"a\\nb\\", "a\\nb\\"},
      {"Hal\xffvik", "Hal\uFFFDvik"},
      {"Hal\u0085vik\x7f", "Halvik"},
      {std::string("Hal\0vik", 7), "Halvik"},
      {"\x1b\x07", kId},
  };
  TempDir top;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so an entry left by the case before cannot pass for this
    // one's.
    TempDir data;
    LauncherApp app = appAt(top / "Halvik.app", c.name);
    const std::string entry = entryPathFor(data.path(), kId);
    Said said = addLauncherEntry(data.path(), app);
    EXPECT_NE(std::find(said.begin(), said.end(), "launcher entry written: " + entry), said.end())
        << ::testing::PrintToString(said);
    const std::string text = readFile(entry);
    // Read as unsigned, the bytes of UTF-8 characters are above 0x7f and pass; as signed chars
    // they would be negative and fail. The only control character allowed is the newline that ends
    // each line.
    for (unsigned char ch : text)
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << "raw control " << int(ch);
    EXPECT_EQ(gioName(entry), c.shown);
    EXPECT_EQ(entryTryExec(text), app.program);
  }
}

TEST(LauncherEntryPath, AnEntryIsSaidWrittenOnlyWhenTheDesktopLoadsIt) {
  struct Case {
    std::string folder;
    bool listed;
    // Only the start of the message: the program's path and a closing bracket are added in the
    // comparison, since the scratch folder differs on each run.
    std::string skipped;
  } cases[] = {
      {"My $HOME \"quoted\" `x` \\ & ; 'Apps' (2)", true, ""},
      {"100% Apps", false,
       "launcher entry skipped: the desktop can\u2019t start a program whose path holds "
       "\u201c%\u201d ("},
      {"%u %f", false,
       "launcher entry skipped: the desktop can\u2019t start a program whose path holds "
       "\u201c%\u201d ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir top, data;
    LauncherApp app = appAt(top / (c.folder + "/Halvik.app"), "Halvik");
    const std::string entry = entryPathFor(data.path(), kId);
    Said said = addLauncherEntry(data.path(), app);
    if (c.listed) {
      EXPECT_NE(std::find(said.begin(), said.end(), "launcher entry written: " + entry), said.end())
          << ::testing::PrintToString(said);
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
      ASSERT_TRUE(info);
      g_object_unref(info);
      // Exec is quoted and escaped differently from TryExec, so both are read back and must give
      // the same path.
      EXPECT_EQ(entryExecProgram(readFile(entry)), app.program);
      EXPECT_EQ(entryTryExec(readFile(entry)), app.program);
    } else {
      EXPECT_NE(std::find(said.begin(), said.end(), c.skipped + app.program + ")"), said.end())
          << ::testing::PrintToString(said);
      EXPECT_FALSE(fs::exists(entry));
    }
  }
  // A program that is not there to start: the desktop would hide the entry.
  TempDir top, data;
  LauncherApp app = appAt(top / "Halvik.app", "Halvik");
  // Removed after `appAt` has made it, so everything but the missing program is as in a case that
  // succeeds.
  fs::remove(app.program);
  Said said = addLauncherEntry(data.path(), app);
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "launcher entry skipped: the desktop won\u2019t list it: " + app.program +
                          " is not a program it can start"),
            said.end())
      << ::testing::PrintToString(said);
}

// ---- what an uninstall removes ------------------------------------------------------------

TEST(InsideFolder, ComparesWholePathComponents) {
  // A plain prefix test would accept Halvik.app2. Doubled and trailing slashes make no difference,
  // the folder is not inside itself, and relative paths are refused. Any path with "." or ".." is
  // refused as well, even one that would end up inside.
  struct Case {
    std::string path, folder;
    bool inside;
  } cases[] = {
      {"/A/Halvik.app/Contents/MacOS/Halvik", "/A/Halvik.app", true},
      {"/A//Halvik.app/Contents/MacOS/Halvik", "/A/Halvik.app/", true},
      {"/A/Halvik.app2/Contents/MacOS/Halvik", "/A/Halvik.app", false},
      {"/A/Halvik.app", "/A/Halvik.app", false},
      {"/A/Halvik.app/../Other.app/Contents/MacOS/Halvik", "/A/Halvik.app", false},
      {"/A/Halvik.app/./Contents/MacOS/Halvik", "/A/Halvik.app", false},
      {"A/Halvik.app/Contents/MacOS/Halvik", "A/Halvik.app", false},
      {"/B/Halvik.app/Contents/MacOS/Halvik", "/A/Halvik.app", false},
  };
  for (const Case& c : cases) EXPECT_EQ(insideFolder(c.path, c.folder), c.inside) << c.path;
}

TEST(LauncherEntryRemoval, OnlyAnEntryThatStartsTheRemovedCopyGoes) {
  TempDir top;
  // Only a path: nothing of the bundle is created, so the decision has to come from the entry's
  // text.
  const std::string bundle = top / "Apps/Halvik.app";
  const std::string program = bundle + "/Contents/MacOS/Halvik";
  // An entry goes only when both TryExec and Exec, in the [Desktop Entry] group, start a program
  // inside the bundle. The program as a mere argument of another command does not count, while
  // spaces around "=" and a trailing %U do no harm.
  struct Case {
    const char* name;
    std::string text;
    bool removed;
  } cases[] = {
      {"NoTryExecStartingSomethingElse",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=/usr/bin/other-program\n", false},
      {"NoTryExecButTheProgram",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=\"" + program + "\"\n", false},
      {"TryExecThroughDotDot",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=\"" + bundle +
           "/../Other.app/Contents/MacOS/Halvik\"\nTryExec=" + bundle +
           "/../Other.app/Contents/MacOS/Halvik\n",
       false},
      {"TryExecInAnotherGroup",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=/usr/bin/other-program\n\n"
       "[Desktop Action open]\nName=Open\nExec=\"" +
           program + "\"\nTryExec=" + program + "\n",
       false},
      {"ACopyWhoseNameStartsTheSame",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=\"" + top.path() +
           "/Apps/Halvik.app2/Contents/MacOS/Halvik\"\nTryExec=" + top.path() +
           "/Apps/Halvik.app2/Contents/MacOS/Halvik\n",
       false},
      {"TryExecInsideButExecElsewhere",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=/usr/bin/other-program \"" + program +
           "\"\nTryExec=" + program + "\n",
       false},
      {"NoValidEntry", "TryExec=" + program + "\nExec=" + program + "\n", false},
      {"ItsOwnEntry",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec=\"" + program +
           "\"\nTryExec=" + program + "\n",
       true},
      {"ItsOwnEntryWithEscapes",
       "[Desktop Entry]\nType=Application\nName=Halvik\nExec = \"" + program +
           "\" %U\n"
           "TryExec = " +
           program + "\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const std::string entry = entryPathFor(data.path(), kId);
    writeFile(entry, c.text);
    // The icon shares the entry's fate: it must stay when the entry belongs to something else, and
    // go with it otherwise.
    writeFile(data / "icons/hicolor/16x16/apps/ai.halvik.desktop.png", "icon");
    bool gone = false;
    Said said = removeLauncherEntry(data.path(), kId, bundle, &gone);
    // The reported result and the files on disk are checked apart, so a removal that is only
    // claimed, or not reported, fails.
    EXPECT_EQ(gone, c.removed) << ::testing::PrintToString(said);
    EXPECT_EQ(fs::exists(entry), !c.removed);
    EXPECT_EQ(fs::exists(data / "icons/hicolor/16x16/apps/ai.halvik.desktop.png"), !c.removed);
  }
}

}  // namespace
}  // namespace hv::platform
