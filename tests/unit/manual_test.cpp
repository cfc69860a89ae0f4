// The manual page and the bash completion say what the program takes: every command,
// flag and exit status of the usage text is in the page and the completion, and nothing
// is there that the usage (and the parser behind it) does not take. The environment
// variables the page lists are the ones the code reads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "command/command_line.h"
#include "support/testing.h"

using namespace hv::testing;
using Flags = std::set<std::string>;
namespace fs = std::filesystem;

namespace {

const std::string kTop = "(top)";  // the options that stand alone: --help, --version

std::string text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string manPath() { return sourceDir() + "/docs/halvik-setup.1"; }
std::string completionPath() { return sourceDir() + "/release/halvik-setup.bash"; }

Flags flagsIn(const std::string& s) {
  Flags out;
  static const std::regex flag(R"((^|[^a-z-])(--[a-z][a-z-]*))");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), flag); it != std::sregex_iterator(); ++it)
    out.insert((*it)[2]);
  return out;
}

// The usage's synopsis: for each command its flags, and under kTop the lone options.
// Flags followed by a word in capitals take a value.
struct Usage {
  std::map<std::string, Flags> verbs;
  std::set<std::string> takesValue;
  std::set<int> exits;
};

Usage readUsage() {
  Usage u;
  std::string all = hv::command::usage;
  std::string synopsis = all.substr(0, all.find("\n\n"));
  size_t at = 0;
  const std::string name = "halvik-setup ";
  while ((at = synopsis.find(name, at)) != std::string::npos) {
    at += name.size();
    size_t next = synopsis.find(name, at);
    std::string chunk =
        synopsis.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::string first = chunk.substr(0, chunk.find_first_of(" \n"));
    Flags& into = u.verbs[first.rfind("--", 0) == 0 ? kTop : first];
    for (const std::string& f : flagsIn(chunk)) into.insert(f);
    static const std::regex valued(R"((--[a-z][a-z-]*) [A-Z]+)");
    for (auto it = std::sregex_iterator(chunk.begin(), chunk.end(), valued);
         it != std::sregex_iterator(); ++it)
      u.takesValue.insert((*it)[1]);
  }
  std::string exits = all.substr(all.find("Exit status:"));
  for (char& c : exits)
    if (c == '\n') c = ' ';
  static const std::regex code(R"((?:: |, )([0-9]+) )");
  for (auto it = std::sregex_iterator(exits.begin(), exits.end(), code);
       it != std::sregex_iterator(); ++it)
    u.exits.insert(std::stoi((*it)[1]));
  return u;
}

// The page with its escapes read: \- is a hyphen, font changes go, continued lines join.
struct Page {
  std::map<std::string, std::vector<std::string>> sections;  // .SH name -> its lines
};

Page readPage() {
  std::string raw = text(manPath());
  std::string joined;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined += raw[i];
  }
  joined = std::regex_replace(joined, std::regex(R"(\\f[BIRP])"), "");
  joined = std::regex_replace(joined, std::regex(R"(\\-)"), "-");
  Page p;
  std::istringstream in(joined);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      section = line.substr(4);
      continue;
    }
    if (!section.empty()) p.sections[section].push_back(line);
  }
  return p;
}

// The heading line of each .TP entry of a section.
std::vector<std::string> headings(const Page& p, const std::string& section) {
  std::vector<std::string> out;
  auto it = p.sections.find(section);
  if (it == p.sections.end()) return out;
  const auto& lines = it->second;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == ".TP") out.push_back(lines[i + 1]);
  return out;
}

// The heading's words, without the macro in front.
std::vector<std::string> words(const std::string& heading) {
  std::vector<std::string> out;
  std::istringstream in(heading);
  std::string w;
  while (in >> w) {
    if (w[0] == '.') continue;
    while (!w.empty() && (w.back() == ',' || w.back() == '"')) w.pop_back();
    while (!w.empty() && w.front() == '"') w.erase(0, 1);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

Flags allFlags(const std::map<std::string, Flags>& verbs) {
  Flags all;
  for (const auto& [verb, flags] : verbs) all.insert(flags.begin(), flags.end());
  return all;
}

TEST(Manual, TheUsageReadsAsExpected) {
  // The reading of the usage itself: a change of its shape must not empty every check below.
  Usage u = readUsage();
  EXPECT_EQ(u.verbs.size(), 4u);
  EXPECT_TRUE(u.verbs["install"].count("--dir"));
  EXPECT_TRUE(u.verbs[kTop].count("--version"));
  EXPECT_TRUE(u.takesValue.count("--wait"));
  EXPECT_TRUE(u.exits.count(0) && u.exits.count(2));
}

TEST(Manual, TheParserTakesWhatTheUsageSays) {
  Usage u = readUsage();
  const Flags all = allFlags(u.verbs);
  for (const auto& [verb, flags] : u.verbs) {
    if (verb == kTop) continue;
    for (const std::string& flag : all) {
      std::vector<std::string> argv = {"halvik-setup", verb, flag};
      if (u.takesValue.count(flag)) argv.push_back(flag == "--wait" ? "5" : "/Applications");
      auto parsed = hv::command::parse(argv);
      if (flags.count(flag)) {
        EXPECT_TRUE(std::holds_alternative<hv::command::Command>(parsed)) << verb << " " << flag;
      } else {
        EXPECT_TRUE(std::holds_alternative<hv::command::BadUsage>(parsed)) << verb << " " << flag;
      }
    }
  }
  for (const std::string& flag : u.verbs[kTop]) {
    auto parsed = hv::command::parse({"halvik-setup", flag});
    ASSERT_TRUE(std::holds_alternative<hv::command::Command>(parsed)) << flag;
  }
}

TEST(Manual, ThePageNamesEveryCommandFlagAndExitStatusOfTheUsage) {
  Usage u = readUsage();
  Page p = readPage();
  ASSERT_FALSE(p.sections.empty()) << manPath();

  // The synopsis: the same flags for each command.
  std::map<std::string, Flags> synopsis;
  std::string verb;
  for (const std::string& line : p.sections["SYNOPSIS"]) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(^\.B halvik-setup (\S+))"))) {
      verb = m[1].str().rfind("--", 0) == 0 ? kTop : m[1].str();
    }
    if (!verb.empty())
      for (const std::string& f : flagsIn(line)) synopsis[verb].insert(f);
  }
  EXPECT_EQ(synopsis, u.verbs);

  // Each command and each flag has an entry of its own.
  std::set<std::string> commands;
  for (const std::string& h : headings(p, "COMMANDS"))
    for (const std::string& w : words(h)) commands.insert(w);
  std::set<std::string> verbs;
  for (const auto& [v, flags] : u.verbs)
    if (v != kTop) verbs.insert(v);
  EXPECT_EQ(commands, verbs);

  Flags options;
  for (const std::string& h : headings(p, "OPTIONS"))
    for (const std::string& f : flagsIn(h)) options.insert(f);
  EXPECT_EQ(options, allFlags(u.verbs));

  std::set<int> exits;
  for (const std::string& h : headings(p, "EXIT STATUS"))
    for (const std::string& w : words(h)) exits.insert(std::stoi(w));
  EXPECT_EQ(exits, u.exits);
}

TEST(Manual, ThePageListsTheEnvironmentTheCommandLineReads) {
  // Every variable the command line's code reads (the window's own GTK code aside), by
  // the ways it reads one: the environment snapshot, the launcher's lookup, getenv.
  std::set<std::string> read;
  static const std::regex use(
      R"re((?:getenv|envValue|get|env\(\)\.find|env\.find)\("([A-Z][A-Z0-9_]+)"\))re");
  for (const char* folder : {"main", "command", "platform"}) {
    for (const auto& e : fs::recursive_directory_iterator(sourceDir() + "/" + folder)) {
      const std::string path = e.path().string();
      if (path.find("/platform/gtk/") != std::string::npos) continue;
      if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
      std::string code = text(path);
      for (auto it = std::sregex_iterator(code.begin(), code.end(), use);
           it != std::sregex_iterator(); ++it)
        read.insert((*it)[1]);
    }
  }
  ASSERT_TRUE(read.count("HOME") && read.count("HV_SETUP_TEST_APPS"))
      << "the code's reads were not found";
  std::set<std::string> listed;
  for (const std::string& h : headings(readPage(), "ENVIRONMENT"))
    for (const std::string& w : words(h)) listed.insert(w);
  EXPECT_EQ(listed, read);
}

TEST(Manual, GroffReadsThePageWithoutAWarning) {
  if (::access("/usr/bin/groff", X_OK) != 0)
    GTEST_SKIP() << "groff is not installed (./x deps installs groff-base)";
  std::string command = "groff -man -Tutf8 -ww -z '" + manPath() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "");
}

// Bash itself completes: the script is sourced, the function `complete -p` names for the
// command is called as bash calls it, and the offers come back one a line.
std::vector<std::string> complete(const std::vector<std::string>& line) {
  TempDir dir;
  std::string words;
  for (const std::string& w : line) words += " '" + w + "'";
  std::string cur = line.back(), prev = line.size() > 1 ? line[line.size() - 2] : "";
  writeFile(dir / "run.sh", "source '" + completionPath() +
                                "'\n"
                                "spec=$(complete -p halvik-setup) || exit 9\n"
                                "fn=${spec#*-F }; fn=${fn%% *}\n"
                                "COMP_WORDS=(" +
                                words +
                                ")\n"
                                "COMP_CWORD=" +
                                std::to_string(line.size() - 1) +
                                "\n"
                                "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
                                "\"$fn\" halvik-setup '" +
                                cur + "' '" + prev +
                                "'\n"
                                "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  std::string command = "bash --norc --noprofile '" + (dir / "run.sh") + "'";
  FILE* p = ::popen(command.c_str(), "r");
  std::vector<std::string> out;
  if (!p) return out;
  std::string all;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bash ended with " << status;
  std::istringstream in(all);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

Flags asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(Completion, OffersEachCommandAndItsFlagsAsTheUsageSays) {
  Usage u = readUsage();
  Flags first;
  for (const auto& [verb, flags] : u.verbs) {
    if (verb == kTop) {
      first.insert(flags.begin(), flags.end());
      continue;
    }
    first.insert(verb);
    EXPECT_EQ(asSet(complete({"halvik-setup", verb, ""})), flags) << verb;
    EXPECT_EQ(asSet(complete({"halvik-setup", verb, "--"})), flags) << verb;
  }
  EXPECT_EQ(asSet(complete({"halvik-setup", ""})), first);
}

TEST(Completion, CompletesWhatWasBegunAndNothingTwice) {
  TempDir dir;
  makeDirs(dir / "Apps");
  writeFile(dir / "Apples", "a file, not a folder");
  struct Case {
    std::vector<std::string> line;
    Flags offered;
  };
  const std::vector<Case> cases = {
      {{"halvik-setup", "un"}, {"uninstall"}},
      {{"halvik-setup", "--v"}, {"--version"}},
      {{"halvik-setup", "uninstall", "--i"}, {"--if-present"}},
      {{"halvik-setup", "install", "--no-"}, {"--no-dock", "--no-login"}},
      // --login rules out --no-login; a flag given is not offered again.
      {{"halvik-setup", "install", "--login", "--no-"}, {"--no-dock"}},
      {{"halvik-setup", "status", "--json", ""}, {"--dir", "--verify"}},
      // After --dir, folders only; after --wait, a number, so nothing.
      {{"halvik-setup", "install", "--dir", dir / "App"}, {dir / "Apps"}},
      {{"halvik-setup", "install", "--wait", ""}, {}},
      {{"halvik-setup", "bogus", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string said;
    for (const auto& w : c.line) said += w + " ";
    EXPECT_EQ(asSet(complete(c.line)), c.offered) << said;
  }
}

}  // namespace
