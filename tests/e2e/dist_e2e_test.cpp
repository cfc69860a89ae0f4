// The release archive as a person gets it: release/pack.sh packs the built bundle (the
// optimised build the other tests run), the archive is unpacked into a folder of its own,
// and what is in it must run from there, need only the runtime packages the README names,
// and pack to the same bytes again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEpoch = "1767225600";  // every time in the archive
constexpr double kRun = 120;                  // seconds a whole install may take when busy

struct Ran {
  int status = -1;
  std::string out;
};

Ran shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Packs the built bundle into `folder`: the archive's path, or "" with the reason in `why`.
std::string pack(const std::string& folder, std::string* why) {
  Ran r = shell("SOURCE_DATE_EPOCH=" + std::string(kEpoch) + " bash " +
                q(sourceDir() + "/release/pack.sh") + " " + q(buildDir() + "/HalvikSetup.app") +
                " " + q(folder) + " 2>&1");
  if (r.status != 0) {
    *why = r.out;
    return "";
  }
  std::vector<std::string> said = lines(r.out);
  return said.empty() ? "" : said.back();
}

// The package names in the README's block that follows the line saying what is needed
// at run time.
std::set<std::string> packagesAfter(const std::string& text, const std::string& marker) {
  std::set<std::string> out;
  size_t at = text.find(marker);
  if (at == std::string::npos) return out;
  std::string rest = text.substr(at);
  size_t open = rest.find("\n```\n");
  size_t indented = rest.find("\n\n    ");
  std::string block;
  if (open != std::string::npos && (indented == std::string::npos || open < indented)) {
    size_t close = rest.find("\n```", open + 5);
    block = rest.substr(open + 5, close - open - 5);
  } else if (indented != std::string::npos) {
    size_t end = rest.find("\n\n", indented + 2);
    block = rest.substr(indented + 2,
                        end == std::string::npos ? std::string::npos : end - indented - 2);
  }
  std::istringstream in(block);
  std::string word;
  static const std::regex name("[a-z0-9][a-z0-9.+-]+");
  while (in >> word)
    if (std::regex_match(word, name)) out.insert(word);
  return out;
}

const std::string kMarkerReadme = "What it needs at run time";
const std::string kMarkerInside = "It needs these Debian";

class DistE2E : public ::testing::Test {
 protected:
  // The archive the dist_pack test packed from this build; packed here when this test
  // runs on its own.
  static void SetUpTestSuite() {
    const std::string folder = buildDir() + "/dist-test";
    if (fs::is_directory(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (std::regex_match(name, std::regex(R"(HalvikSetup-.*-linux-[^-]+\.tar\.zst)")))
          archive = e.path();
      }
    }
    if (archive.empty()) {
      packed = std::make_unique<TempDir>();
      archive = pack(packed->path(), &packFailure);
    }
  }
  static void TearDownTestSuite() { packed.reset(); }

  void SetUp() override {
    ASSERT_FALSE(archive.empty()) << "release/pack.sh failed:\n" << packFailure;
  }

  // Unpacks the archive into a new folder, with a space in its name as a person's
  // Downloads folder often has: the top folder it made.
  std::string unpack() {
    const std::string into = where / "Downloads/Halvik Setup";
    makeDirs(into);
    Ran r = shell("tar --zstd -xf " + q(archive) + " -C " + q(into) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return into + "/HalvikSetup";
  }

  static inline std::unique_ptr<TempDir> packed;
  static inline std::string archive, packFailure;
  TempDir where;
};

TEST_F(DistE2E, PackingAgainElsewhereGivesTheSameBytes) {
  TempDir other;
  std::string why;
  const std::string again = pack(other / "elsewhere", &why);
  ASSERT_FALSE(again.empty()) << why;
  EXPECT_EQ(fs::path(again).filename(), fs::path(archive).filename());
  EXPECT_EQ(shell("cmp " + q(archive) + " " + q(again)).status, 0);
  const std::string debug =
      std::regex_replace(archive, std::regex(R"(\.tar\.zst$)"), "-debug.tar.zst");
  const std::string debugAgain =
      std::regex_replace(again, std::regex(R"(\.tar\.zst$)"), "-debug.tar.zst");
  EXPECT_EQ(shell("cmp " + q(debug) + " " + q(debugAgain)).status, 0);
  // The checksum file checks the archive beside it, as sha256sum -c reads it.
  Ran check = shell("cd " + q(fs::path(archive).parent_path()) + " && sha256sum -c " +
                    q(fs::path(archive).filename().string() + ".sha256") + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(DistE2E, TheArchiveHoldsTheBundleAndWhatAPersonNeedsBesideIt) {
  const std::string version = shell(q(builtCommand()) + " --version").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(version, m, std::regex(R"(^halvik-setup (\S+)\n)"))) << version;
  char arch[64] = {};
  FILE* u = ::popen("uname -m", "r");
  ASSERT_NE(u, nullptr);
  ASSERT_NE(::fgets(arch, sizeof arch, u), nullptr);
  ::pclose(u);
  std::string machine = arch;
  machine.erase(machine.find_last_not_of("\n") + 1);
  EXPECT_EQ(fs::path(archive).filename(),
            "HalvikSetup-" + m[1].str() + "-linux-" + machine + ".tar.zst");

  // Every entry: under one top folder, owned by 0:0, with the one fixed time.
  Ran list = shell("tar --zstd -tvf " + q(archive) + " --numeric-owner --full-time");
  ASSERT_EQ(list.status, 0);
  std::set<std::string> names;
  for (const std::string& l : lines(list.out)) {
    std::istringstream in(l);
    std::string mode, owner, size, day, time, name;
    in >> mode >> owner >> size >> day >> time >> name;
    EXPECT_EQ(owner, "0/0") << l;
    EXPECT_EQ(day + " " + time, "2026-01-01 00:00:00") << l;
    EXPECT_EQ(name.rfind("HalvikSetup/", 0), 0u) << l;
    EXPECT_EQ(name.find(".debug"), std::string::npos) << "debug information inside: " << l;
    names.insert(name);
  }
  for (const char* need :
       {"HalvikSetup/HalvikSetup", "HalvikSetup/README.txt",
        "HalvikSetup/share/man/man1/halvik-setup.1",
        "HalvikSetup/share/bash-completion/completions/halvik-setup",
        "HalvikSetup/HalvikSetup.app/Contents/MacOS/HalvikSetup",
        "HalvikSetup/HalvikSetup.app/Contents/MacOS/halvik-setup",
        "HalvikSetup/HalvikSetup.app/Contents/SharedSupport/Halvik.app/Contents/Info.plist"})
    EXPECT_TRUE(names.count(need)) << need;

  const std::string top = unpack();
  // The thing to open is the window program, reached from the top folder.
  EXPECT_EQ(fs::read_symlink(top + "/HalvikSetup"), "HalvikSetup.app/Contents/MacOS/HalvikSetup");
  EXPECT_EQ(fs::canonical(top + "/HalvikSetup"),
            fs::canonical(top + "/HalvikSetup.app/Contents/MacOS/HalvikSetup"));

  // Each program carries no debug information, only the name of its file, whose build
  // identifier is the program's own.
  TempDir debug;
  const std::string debugArchive =
      std::regex_replace(archive, std::regex(R"(\.tar\.zst$)"), "-debug.tar.zst");
  ASSERT_EQ(shell("tar --zstd -xf " + q(debugArchive) + " -C " + q(debug.path())).status, 0);
  auto buildId = [](const std::string& file) {
    std::smatch id;
    std::string notes = shell("readelf -n " + q(file)).out;
    return std::regex_search(notes, id, std::regex(R"(Build ID: ([0-9a-f]+))")) ? id[1].str() : "";
  };
  const std::string debugFolder =
      debug.path() + "/" + fs::path(debugArchive).stem().stem().string();
  for (const char* program : {"HalvikSetup", "halvik-setup"}) {
    const std::string exe = top + "/HalvikSetup.app/Contents/MacOS/" + program;
    std::string sections = shell("readelf -S -W " + q(exe)).out;
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << program;
    EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos) << program;
    std::string link = shell("readelf -p .gnu_debuglink " + q(exe)).out;
    EXPECT_NE(link.find(std::string(program) + ".debug"), std::string::npos) << link;
    const std::string file = debugFolder + "/" + program + ".debug";
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_NE(shell("readelf -S -W " + q(file)).out.find(".debug_info"), std::string::npos);
    EXPECT_FALSE(buildId(exe).empty()) << program;
    EXPECT_EQ(buildId(exe), buildId(file)) << program;
  }
}

TEST_F(DistE2E, TheUnpackedArchiveInstallsReportsAndRemovesFromWhereItIs) {
  const std::string top = unpack();
  const std::string cli = top + "/HalvikSetup.app/Contents/MacOS/halvik-setup";
  TempDir scratch, home;
  const std::string apps = scratch / "Applications";
  makeDirs(apps);
  const std::string dest = apps + "/Halvik.app";
  auto run = [&](std::vector<std::string> args) {
    RunOptions o;
    o.program = cli;
    o.apps = apps;
    o.home = home.path();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.args = std::move(args);
    SetupRun r(o);
    EXPECT_TRUE(r.started());
    std::optional<int> status = r.wait(kRun);
    std::vector<nlohmann::json> objects;
    std::string said;
    for (const std::string& l : r.lines()) {
      said += l + "\n";
      nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object()) objects.push_back(j);
    }
    said += r.err();
    return std::make_tuple(status, objects, said);
  };

  auto [installed, events, said] = run({"install", "--json"});
  ASSERT_EQ(installed, 0) << said;
  ASSERT_FALSE(events.empty()) << said;
  EXPECT_EQ(events.back().value("action", ""), "installed") << said;
  EXPECT_EQ(events.back().value("path", ""), dest);
  // What went in is the payload the archive carries.
  const std::string payload = top + "/HalvikSetup.app/Contents/SharedSupport/Halvik.app";
  for (const char* file :
       {"Contents/Info.plist", "Contents/MacOS/Halvik", "Contents/Resources/AppIcon.icns"})
    EXPECT_EQ(readFile(dest + "/" + file), readFile(payload + "/" + file)) << file;

  auto [listed, status, statusSaid] = run({"status", "--json"});
  ASSERT_EQ(listed, 0) << statusSaid;
  ASSERT_EQ(status.size(), 1u) << statusSaid;
  ASSERT_EQ(status[0]["installed"].size(), 1u) << statusSaid;
  EXPECT_EQ(status[0]["installed"][0]["path"], dest);
  EXPECT_EQ(status[0]["installed"][0]["whole"], true) << statusSaid;

  auto [removed, gone, goneSaid] = run({"uninstall", "--json"});
  ASSERT_EQ(removed, 0) << goneSaid;
  ASSERT_FALSE(gone.empty()) << goneSaid;
  EXPECT_EQ(gone.back().value("action", ""), "removed") << goneSaid;
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DistE2E, TheThingToOpenStartsTheWindowFromTheUnpackedFolder) {
  const std::string top = unpack();
  TempDir scratch;
  RunOptions o;
  o.program = top + "/HalvikSetup";
  o.apps = scratch / "Applications";
  makeDirs(*o.apps);
  // The page is served from the unpacked bundle: its script runs only once it has loaded.
  o.walk = "window.webkit.messageHandlers.hv.postMessage({id: 1, op: 'log', args: ['ready']});";
  SetupRun window(o);
  ASSERT_TRUE(window.started());
  EXPECT_TRUE(window.waitForWalk("ready", 60)) << window.err();
  ::kill(window.pid(), SIGTERM);
  EXPECT_TRUE(window.wait(60).has_value());
}

TEST_F(DistE2E, EveryLibraryTheProgramsNeedComesFromARuntimePackageTheReadmeNames) {
  if (::access("/usr/bin/dpkg", X_OK) != 0)
    GTEST_SKIP() << "no dpkg here: the packages can't be told";
  const std::set<std::string> listed =
      packagesAfter(readFile(sourceDir() + "/README.md"), kMarkerReadme);
  ASSERT_GT(listed.size(), 5u) << "README.md lists no runtime packages after \"" << kMarkerReadme
                               << "\"";
  const std::string top = unpack();
  // The README inside the archive names the same ones.
  EXPECT_EQ(packagesAfter(readFile(top + "/README.txt"), kMarkerInside), listed);

  std::vector<std::string> elves;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    char magic[4] = {};
    if (in.read(magic, 4) && std::string(magic, 4) ==
                                 "\x7f"
                                 "ELF")
      elves.push_back(e.path());
  }
  // The two programs and the sample app's executable.
  ASSERT_EQ(elves.size(), 3u);
  std::set<std::string> used;
  for (const std::string& elf : elves) {
    std::vector<std::string> needed;
    for (const std::string& l : lines(shell("readelf -d -W " + q(elf)).out)) {
      std::smatch m;
      if (std::regex_search(l, m, std::regex(R"(\(NEEDED\).*\[(.+)\])"))) needed.push_back(m[1]);
    }
    ASSERT_FALSE(needed.empty()) << elf;
    const std::string resolved = shell("ldd " + q(elf)).out;
    for (const std::string& soname : needed) {
      std::smatch m;
      const std::regex at("(^|\\n)\\s*" +
                          std::regex_replace(soname, std::regex(R"([.+])"), R"(\$&)") +
                          R"( => (\S+))");
      ASSERT_TRUE(std::regex_search(resolved, m, at)) << soname << " not found for " << elf << ":\n"
                                                      << resolved;
      std::string path = m[2];
      // dpkg knows a file by the path its package installed; a merged /usr answers under either.
      std::vector<std::string> tries = {path, fs::canonical(path).string()};
      if (path.rfind("/usr/", 0) == 0)
        tries.push_back(path.substr(4));
      else
        tries.push_back("/usr" + path);
      std::string package;
      for (const std::string& t : tries) {
        Ran owner = shell("dpkg -S " + q(t) + " 2>/dev/null");
        if (owner.status == 0 && !owner.out.empty()) {
          package = owner.out.substr(0, owner.out.find(':'));
          break;
        }
      }
      ASSERT_FALSE(package.empty()) << "no package owns " << path << " (" << soname << ")";
      EXPECT_FALSE(package.size() > 4 && package.compare(package.size() - 4, 4, "-dev") == 0)
          << package << " is a development package (" << soname << " of " << elf << ")";
      EXPECT_TRUE(listed.count(package))
          << package << " (" << soname << " of " << fs::path(elf).filename()
          << ") is missing from README.md's runtime packages";
      used.insert(package);
    }
  }
  // The list names only what is needed: each package a library comes from; psmisc for the
  // dock's restart (killall), which the programs start rather than link; and the image
  // loader that draws the window's icon from its SVG, which GDK loads by itself.
  used.insert("psmisc");
  used.insert("librsvg2-common");
  EXPECT_EQ(listed, used);
}

}  // namespace
