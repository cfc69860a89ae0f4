// The command line under a real fleet tool: ansible-playbook runs the play kept beside
// this test (the one the README shows) against localhost: it puts the release archive
// (packed from this build) on the machine, checked against its .sha256, and runs the
// halvik-setup unpacked from it in test mode against a scratch folder. Ansible writes only
// under the scratch folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/processes/lock_probe.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kPlay = 300;  // seconds one play may take on a busy machine
constexpr const char* kPlaybook = "/usr/bin/ansible-playbook";
// The play's tasks that put the archive on the machine: once it is there, each is "ok".
constexpr int kArchiveTasks = 3;

// The release archive the build's tests unpack (packed by the dist_pack test), or "".
std::string releaseArchive() {
  const std::string folder = buildDir() + "/dist-test";
  if (!fs::is_directory(folder)) return "";
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".tar.zst") == 0 &&
        name.find("-debug") == std::string::npos)
      return e.path();
  }
  return "";
}

// The counts from the play's closing summary. They stay at -1 when no summary line was found, so a
// play that broke off early is not mistaken for one with 0 changes or 0 failures.
struct Recap {
  int ok = -1, changed = -1, failed = -1;
};

struct Played {
  std::optional<int> status;
  std::string out, err;
  Recap recap;
  // The task's last result as Ansible printed it (-v): rc, stdout_lines, attempts...
  nlohmann::json result;
  std::string said() const { return "stdout:\n" + out + "\nstderr:\n" + err; }
};

class AnsibleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPlaybook))
      GTEST_SKIP() << "ansible-core is not installed (./x deps installs it)";
    archive = releaseArchive();
    ASSERT_FALSE(archive.empty()) << "no release archive in " << buildDir()
                                  << "/dist-test: the dist_pack test packs it";
    opt = scratch / "opt";
    makeDirs(opt);
    command = opt + "/HalvikSetup/HalvikSetup.app/Contents/MacOS/halvik-setup";
    apps = scratch / "Applications";
    makeDirs(apps);
    dest = apps + "/Halvik.app";
    writeFile(scratch / "inventory",
              "[studio_macs]\nlocalhost ansible_connection=local "
              "ansible_python_interpreter=/usr/bin/python3\n");
    writeFile(scratch / "ansible.cfg", "");
    makeDirs(scratch / "ansible/tmp");
    // The archive goes on the machine first, as the play's own first tasks put it there.
    Played placed = play({}, {"--tags", "halvik_archive"});
    ASSERT_EQ(placed.status, 0) << placed.said();
    ASSERT_TRUE(fs::exists(command)) << placed.said();
  }

  // One run of the play, with these variables and ansible-playbook options.
  Played play(std::map<std::string, std::string> vars, std::vector<std::string> more = {},
              std::function<void(SetupRun&)> meanwhile = {}) {
    vars.emplace("halvik_archive", archive);
    vars.emplace("halvik_home", opt);
    vars.emplace("halvik_delay", "2");
    nlohmann::json extra = vars;
    RunOptions o;
    o.program = kPlaybook;
    o.args = {"-v", "-i", scratch / "inventory", "-e", extra.dump()};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.args.push_back(sourceDir() + "/tests/e2e/ansible/halvik.yml");
    o.apps = apps;
    o.home = home.path();
    o.env = {{"HV_SETUP_TEST_DIR", apps},
             {"ANSIBLE_CONFIG", scratch / "ansible.cfg"},
             {"ANSIBLE_HOME", scratch / "ansible"},
             {"ANSIBLE_LOCAL_TEMP", scratch / "ansible/tmp"},
             {"ANSIBLE_REMOTE_TEMP", scratch / "ansible/tmp"},
             {"ANSIBLE_RETRY_FILES_ENABLED", "false"},
             {"ANSIBLE_NOCOLOR", "1"},
             {"ANSIBLE_FORCE_COLOR", std::nullopt},
             {"ANSIBLE_STDOUT_CALLBACK", "default"},
             {"ANSIBLE_LOAD_CALLBACK_PLUGINS", "false"}};
    SetupRun run(o);
    EXPECT_TRUE(run.started());
    if (meanwhile) meanwhile(run);
    Played p;
    p.status = run.wait(kPlay);
    for (const std::string& l : run.lines()) p.out += l + "\n";
    p.err = run.err();
    std::smatch m;
    static const std::regex recap(
        R"(localhost\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+))");
    if (std::regex_search(p.out, m, recap))
      p.recap = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    // "changed: [localhost] => {...}", "ok: ...", "fatal: [localhost]: FAILED! => {...}"
    for (const std::string& l : run.lines()) {
      size_t at = l.find("=> {");
      if (at == std::string::npos || l.find("[localhost]") == std::string::npos) continue;
      nlohmann::json j = nlohmann::json::parse(l.substr(at + 3), nullptr, false);
      if (j.is_object()) p.result = j;
    }
    return p;
  }

  // The result object halvik-setup ended the task's last attempt with.
  static nlohmann::json resultOf(const Played& p) {
    // Without any output lines this gives a JSON null, on which value() throws, so a test that
    // goes on to read a field fails instead of passing on a default.
    if (!p.result.contains("stdout_lines") || p.result["stdout_lines"].empty()) return nullptr;
    return nlohmann::json::parse(p.result["stdout_lines"].back().get<std::string>(), nullptr,
                                 false);
  }

  std::string lockPath() const { return apps + "/.library/Caches/ai.halvik.desktop.setup-window"; }

  // Processes of halvik-setup started for this test's scratch folder.
  std::vector<pid_t> setupsHere() const {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (ec || exe != command) continue;
      std::string env = readFile(e.path() / "environ");
      if (env.find("HV_SETUP_TEST_APPS=" + apps + std::string(1, '\0')) != std::string::npos)
        found.push_back(std::stoi(name));
    }
    return found;
  }

  TempDir scratch, home;
  std::string apps, dest;
  std::string archive, opt, command;  // the archive, where it unpacks, the program in it
};

TEST_F(AnsibleE2E, TheReadmeShowsThePlayThatIsTested) {
  const std::string readme = readFile(sourceDir() + "/README.md");
  const std::string tested = readFile(sourceDir() + "/tests/e2e/ansible/halvik.yml");
  // An empty text is found in every string, so without this check an empty play file would pass
  // the comparison below.
  ASSERT_FALSE(tested.empty());
  EXPECT_NE(readme.find(tested), std::string::npos)
      << "README.md must show tests/e2e/ansible/halvik.yml as it is";
}

TEST_F(AnsibleE2E, TheArchiveIsUnpackedOnceAndOnlyWhenItsChecksumIsRight) {
  // A machine without it: copied and unpacked, and the program in it runs.
  const std::string fresh = scratch / "fresh";
  makeDirs(fresh);
  const std::string program = fresh + "/HalvikSetup/HalvikSetup.app/Contents/MacOS/halvik-setup";
  Played first = play({{"halvik_home", fresh}}, {"--tags", "halvik_archive"});
  ASSERT_EQ(first.status, 0) << first.said();
  EXPECT_EQ(first.recap.changed, 2) << first.said();  // copied, unpacked
  ASSERT_TRUE(fs::exists(program)) << first.said();
  RunOptions o;
  o.program = program;
  o.args = {"--version"};
  SetupRun version(o);
  EXPECT_EQ(version.wait(60), 0);
  ASSERT_FALSE(version.lines().empty());
  EXPECT_EQ(version.lines()[0].rfind("halvik-setup ", 0), 0u) << version.lines()[0];
  // Again: nothing to do.
  Played again = play({{"halvik_home", fresh}}, {"--tags", "halvik_archive"});
  ASSERT_EQ(again.status, 0) << again.said();
  EXPECT_EQ(again.recap.changed, 0) << again.said();
  EXPECT_EQ(again.recap.ok, kArchiveTasks) << again.said();

  // An archive whose .sha256 names other bytes is never unpacked.
  const std::string bad = scratch / "bad/" + fs::path(archive).filename().string();
  makeDirs(scratch / "bad");
  fs::copy_file(archive, bad);
  writeFile(bad + ".sha256",
            std::string(64, '0') + "  " + fs::path(archive).filename().string() + "\n");
  const std::string elsewhere = scratch / "elsewhere";
  makeDirs(elsewhere);
  Played refused = play({{"halvik_home", elsewhere}, {"halvik_archive", bad}});
  EXPECT_NE(refused.status, 0) << refused.said();
  EXPECT_EQ(refused.recap.failed, 1) << refused.said();
  EXPECT_FALSE(fs::exists(elsewhere + "/HalvikSetup")) << refused.said();
  EXPECT_FALSE(fs::exists(dest)) << "the install ran after the failed check";
}

TEST_F(AnsibleE2E, ASecondRunChangesNothingAndCheckModePredicts) {
  // Check mode first: a change is predicted, and nothing is made.
  Played predicted = play({}, {"--check"});
  ASSERT_EQ(predicted.status, 0) << predicted.said();
  EXPECT_EQ(predicted.recap.changed, 1) << predicted.said();
  EXPECT_EQ(resultOf(predicted).value("action", ""), "would-install") << predicted.said();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(apps + "/.library/Caches/ai.halvik.desktop.setup-window"));

  Played first = play({});
  ASSERT_EQ(first.status, 0) << first.said();
  EXPECT_EQ(first.recap.changed, 1) << first.said();
  EXPECT_EQ(resultOf(first).value("action", ""), "installed") << first.said();
  ASSERT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  struct stat before;
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);

  Played second = play({});
  ASSERT_EQ(second.status, 0) << second.said();
  EXPECT_EQ(second.recap.changed, 0) << second.said();
  EXPECT_EQ(second.recap.ok, 1 + kArchiveTasks) << second.said();
  nlohmann::json r = resultOf(second);
  EXPECT_EQ(r.value("action", ""), "already-current") << second.said();
  EXPECT_EQ(r.value("path", ""), dest);
  // Nothing was copied again: the same bundle stands there.
  struct stat after;
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Check mode for the removal: predicted, not made.
  Played wouldRemove = play({{"halvik_state", "absent"}}, {"--check"});
  ASSERT_EQ(wouldRemove.status, 0) << wouldRemove.said();
  EXPECT_EQ(wouldRemove.recap.changed, 1) << wouldRemove.said();
  EXPECT_TRUE(fs::exists(dest));

  Played removed = play({{"halvik_state", "absent"}});
  ASSERT_EQ(removed.status, 0) << removed.said();
  EXPECT_EQ(removed.recap.changed, 1) << removed.said();
  EXPECT_EQ(resultOf(removed).value("action", ""), "removed") << removed.said();
  EXPECT_FALSE(fs::exists(dest));

  Played again = play({{"halvik_state", "absent"}});
  ASSERT_EQ(again.status, 0) << again.said();
  EXPECT_EQ(again.recap.changed, 0) << again.said();
  EXPECT_EQ(again.recap.failed, 0) << again.said();
  EXPECT_EQ(resultOf(again).value("action", ""), "absent") << again.said();
}

TEST_F(AnsibleE2E, APlayHeldOffBySetupWindowRetriesThenSucceeds) {
  RunOptions w;
  w.apps = apps;
  w.home = home.path();
  w.walk = "window.webkit.messageHandlers.hv.postMessage({id: 1, op: 'log', args: ['ready']});";
  auto window = std::make_unique<SetupRun>(w);
  ASSERT_TRUE(window->waitForWalk("ready", 60)) << window->err();
  // The window must hold the lock before the play starts; otherwise the first try could succeed
  // and no retry would be tested.
  ASSERT_TRUE(hv::platform::flockHolder(lockPath()).has_value());

  Played p = play({{"halvik_retries", "10"}}, {}, [&](SetupRun& ansible) {
    // Once the play has been turned away, the window goes.
    const std::string log = apps + "/.library/Logs/HalvikSetup.log";
    EXPECT_TRUE(waitUntil(
        [&] {
          ansible.read(0.05);
          return fs::exists(log) &&
                 readFile(log).find("refused: another setup is running") != std::string::npos;
        },
        kPlay))
        << "waited for the play's first try to be refused";
    ::kill(window->pid(), SIGTERM);
    // The window has to be gone before the callback returns, so that a later try finds the lock
    // free.
    EXPECT_TRUE(window->wait(60).has_value());
  });
  ASSERT_EQ(p.status, 0) << p.said();
  EXPECT_NE(p.out.find("FAILED - RETRYING"), std::string::npos) << p.said();
  EXPECT_EQ(p.recap.changed, 1) << p.said();
  EXPECT_EQ(p.recap.failed, 0) << p.said();
  // One refused try and one that succeeds make at least 2. A result without the field reads as 0
  // and fails.
  EXPECT_GE(p.result.value("attempts", 0), 2) << p.said();
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
}

TEST_F(AnsibleE2E, ABoundedWaitForAnAppThatAsksFailsWithFiveAndLeavesNothing) {
  // An older copy, open, that answers a quit request with a question.
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  // This marker exists only in the old copy, so reading it back at the end shows that the bundle
  // was not replaced.
  writeFile(dest + "/Contents/Resources/old-marker", "old");
  std::unique_ptr<Child> app = startApp(dest, true);
  // A file of the payload changed: the copy is not current, so --if-needed acts.
  ASSERT_EQ(::truncate((dest + "/Contents/Resources/AppIcon.icns").c_str(), 1), 0);

  Played p = play({{"halvik_wait", "2"}});
  EXPECT_NE(p.status, 0) << p.said();
  EXPECT_EQ(p.recap.failed, 1) << p.said();
  // The default of -1 makes a result without an exit code fail here. The same goes for the default
  // of true for "changed" below: the program must state false itself.
  EXPECT_EQ(p.result.value("rc", -1), 5) << p.said();
  nlohmann::json r = resultOf(p);
  EXPECT_EQ(r.value("action", ""), "timed-out") << p.said();
  EXPECT_EQ(r.value("changed", true), false) << p.said();
  // Nothing changed, the app left to its user, no setup process and no lock left.
  EXPECT_EQ(readFile(dest + "/Contents/Resources/old-marker"), "old");
  // Signal 0 delivers nothing; kill only reports whether the process exists.
  EXPECT_EQ(::kill(app->pid(), 0), 0) << "the app was forced to quit";
  EXPECT_TRUE(setupsHere().empty());
  EXPECT_FALSE(hv::platform::flockHolder(lockPath()).has_value());
  // rfind from position 0 matches only at the start of the name, so this fails on any entry
  // beginning with ".halvik-" that was left beside the app.
  for (const auto& entry : fs::directory_iterator(apps))
    EXPECT_EQ(entry.path().filename().string().rfind(".halvik-", 0), std::string::npos)
        << entry.path();
}

}  // namespace
