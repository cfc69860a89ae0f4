// The command line against a hostile start: its output closed under it (a reader that
// went away, standard output or error not open at all) and a link where its lock file
// goes. Every case runs the real halvik-setup in test mode and reads the exit status,
// the disk and the run log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 150;  // seconds a whole install may take on a busy machine

class CommandHostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
    dest = apps + "/Halvik.app";
  }

  // Runs `script` in bash with the command line's path as $0, in test mode.
  struct Ended {
    std::optional<int> status;
    std::vector<std::string> out;
    std::string err;
  };
  Ended shell(const std::string& script) {
    RunOptions o;
    o.program = "/bin/bash";
    o.apps = apps;
    o.home = home.path();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.args = {"-c", script, builtCommand()};
    SetupRun run(o);
    EXPECT_TRUE(run.started());
    std::optional<int> status = run.wait(kRun);
    return {status, run.lines(), run.err()};
  }

  std::string logText() const {
    const std::string path = apps + "/.library/Logs/HalvikSetup.log";
    return fs::exists(path) ? readFile(path) : std::string();
  }

  // Names beside the app that a run left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path().filename().string().rfind(".halvik-", 0) == 0) out.push_back(e.path());
    return out;
  }

  std::string lockPath() const { return apps + "/.library/Caches/ai.halvik.desktop.setup-window"; }

  TempDir scratch, home;
  std::string apps, dest;
};

struct PipeCase {
  const char* verb;
  // The pipe the command writes to, with "$0" for the command line.
  const char* pipe;
  bool installedBefore;
  bool installedAfter;
  // Whether the run writes a log: `status` looks and writes nothing, the log included.
  bool logs = true;
};

class ClosedPipe : public CommandHostileE2E, public ::testing::WithParamInterface<PipeCase> {};

// `halvik-setup VERB | head -c1`: the reader leaves after one byte. The run goes on to its
// end all the same, exits 0, leaves nothing aside, and the log has its end.
TEST_P(ClosedPipe, TheRunGoesOnToItsEndAndTheLogSaysSo) {
  const PipeCase& c = GetParam();
  if (c.installedBefore)
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  Ended e = shell(std::string(c.pipe) + " >/dev/null; echo \"status=${PIPESTATUS[0]}\"");
  ASSERT_EQ(e.status, 0) << e.err;
  ASSERT_FALSE(e.out.empty()) << e.err;
  EXPECT_EQ(e.out.back(), "status=0") << e.err << "\nlog:\n" << logText();
  EXPECT_EQ(fs::exists(dest + "/Contents/MacOS/Halvik"), c.installedAfter);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  const std::string log = logText();
  if (!c.logs) {
    EXPECT_EQ(log, "") << "a run that only looks wrote its log";
    return;
  }
  EXPECT_NE(log.find("standard output is closed: nobody is listening, the run goes on"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] end: exit status 0\n"), std::string::npos) << log;
}

const PipeCase kPipeCases[] = {
    {"install", "\"$0\" install | head -c1", false, true},
    {"uninstall", "\"$0\" uninstall | head -c1", true, false},
    // Its few lines could all fit in the pipe before a reader leaves: this reader has
    // left before the command starts.
    {"status", "{ sleep 1; exec \"$0\" status; } | true", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Verbs, ClosedPipe, ::testing::ValuesIn(kPipeCases),
                         [](const auto& info) { return std::string(info.param.verb); });

// Started with standard output and error closed: the lock file must not take descriptor
// 1 or 2, or the progress text would be written into it.
TEST_F(CommandHostileE2E, WithStdoutAndStderrClosedTheLockFileHoldsOnlyTheId) {
  Ended e = shell("\"$0\" install >&- 2>&-; echo \"status=$?\"");
  ASSERT_FALSE(e.out.empty()) << e.err;
  EXPECT_EQ(e.out.back(), "status=0") << e.err;
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  EXPECT_TRUE(std::regex_match(readFile(lockPath()), std::regex("[0-9]+\n")))
      << "the lock file holds: " << readFile(lockPath());
}

// A link where the lock file goes, dangling or not: the run refuses with a sentence and
// writes nothing through the link; it never runs without the lock.
TEST_F(CommandHostileE2E, ALinkAtTheLocksNameIsARefusalNotAPass) {
  const std::string victim = scratch / "victim.txt";
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    fs::remove(victim);
    if (!dangling) writeFile(victim, "precious\n");
    makeDirs(apps + "/.library/Caches");
    fs::remove(lockPath());
    fs::create_symlink(victim, lockPath());
    Ended e = shell("\"$0\" install; echo \"status=$?\"");
    ASSERT_FALSE(e.out.empty()) << e.err;
    EXPECT_EQ(e.out.back(), "status=1") << e.err;
    EXPECT_EQ(e.err,
              "Halvik Setup can\u2019t make sure it is the only one running: its lock file " +
                  lockPath() + " is a link; remove it and try again.\n");
    EXPECT_FALSE(fs::exists(dest));
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(readFile(victim), "precious\n");
    }
  }
}

}  // namespace
