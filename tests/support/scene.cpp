/*
 * Lays out what an end-to-end run of the setup program needs and reads back what the run left. The
 * first use of the shared bundle builds a payload and an older installed copy once per test
 * program, and each Scene then copies that older copy into its own Applications folder. Options
 * and walk scripts built here drive the run, while the app and the update helper run beside it as
 * child processes. Afterwards the same folders are judged by comparing trees, counting items and
 * reading process states from /proc.
 */
#include "support/scene.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/files/seal.h"
#include "support/child.h"

namespace fs = std::filesystem;

namespace hv::testing {
namespace {

// The payload is made large enough in files that a copy or a deletion lasts long enough
// to be caught in the middle from outside, and small enough that a few dozen runs stay
// quick on a small machine.
constexpr int kBulkFolders = 16;
// With 16 folders this makes 1600 files of 4096 bytes, about 6.5 MB in each copy of the app.
constexpr int kBulkFiles = 100;  // per folder
constexpr size_t kBulkBytes = 4096;

// Names both the job handed to the helper fixture and the plist in jobFile; startHelper waits for
// that file, so the two must agree.
constexpr const char* kLabel = "hvsetuptest.ShipIt";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The copy keeps modes, times and links, which treeOf later compares. `to` must not exist yet,
// though its parent must: given an existing folder, cp would put the copy inside it instead of
// under that name.
bool copyTree(const std::string& from, const std::string& to) {
  return std::system(("cp -a -- " + quoted(from) + " " + quoted(to)).c_str()) == 0;
}

// Fills `app` with bulk files, every other one carrying `tag`, so two copies differ in
// half their files while their layout stays the same.
void addBulk(const std::string& app, const std::string& tag) {
  for (int d = 0; d < kBulkFolders; ++d) {
    const std::string folder = app + "/Contents/Resources/bulk/d" + std::to_string(d);
    makeDirs(folder);
    for (int f = 0; f < kBulkFiles; ++f) {
      // Every other file is the same in both versions: an update takes those over from
      // the installed copy rather than copying them.
      std::string text = (f % 2 ? tag : std::string("both")) + " " + std::to_string(d) + "/" +
                         std::to_string(f) + "\n";
      // Pads every file to the same size with a letter chosen by its number. With tag "new",
      // folder 3 and file 7, the 8 bytes "new 3/7" and a newline are followed by "h" up to 4096.
      // File 8 begins with "both" whatever the tag, so it is identical in both copies.
      text.resize(kBulkBytes, static_cast<char>('a' + (f % 26)));
      std::ofstream(folder + "/f" + std::to_string(f), std::ios::binary) << text;
    }
  }
}

// The folder lives as long as this object, and both paths lie inside it.
struct Made {
  TempDir dir;
  std::string bundle, oldApp;
  Tree newTree, oldTree;
};

// The static is filled on the first call and shared by every scene afterwards, so tests must treat
// the bundle and the old copy as read-only. The trees are read last, after the bulk files, the
// seal and the extra file are in place; a change made after that would make later comparisons
// fail.
const Made& made() {
  // Removed with its folder when the test program ends.
  static std::unique_ptr<Made> m = [] {
    auto out = std::make_unique<Made>();
    out->bundle = out->dir.path() + "/HalvikSetup.app";
    copyTree(buildDir() + "/HalvikSetup.app", out->bundle);
    const std::string payload = out->bundle + "/Contents/SharedSupport/Halvik.app";
    addBulk(payload, "new");
    // A payload laid out anew is sealed anew, as a release would be.
    EXPECT_TRUE(platform::writeSeal(payload));
    out->oldApp = out->dir.path() + "/old/Halvik.app";
    makeDirs(out->dir.path() + "/old");
    copyTree(sampleApp(), out->oldApp);
    addBulk(out->oldApp, "old");
    // The bulk files have the same names in both copies, so this adds a name that the bulk step
    // gives to neither.
    writeFile(out->oldApp + "/Contents/Resources/old-only.txt", "the old copy");
    out->newTree = treeOf(payload);
    out->oldTree = treeOf(out->oldApp);
    return out;
  }();
  return *m;
}

// Answers an empty line when the process is gone; callers notice by finding no parenthesis in it.
std::string statLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// ---- a private display ---------------------------------------------------------------------

PrivateDisplay::PrivateDisplay() {
  // Each early return leaves display_ empty, which tells the caller that there is no private
  // server. The pipe is made without close-on-exec, since Xvfb has to inherit the write end to
  // report its number.
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd,    "-screen", "0",
                                   "1280x800x24",   "-nolisten",  "tcp", "-noreset"};
  if (::access(argv[0].c_str(), X_OK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  // The parent gives up its own write end right after the start. While it held that end, a server
  // that died early would never show as end of file, and the loop below would wait out its full 20
  // seconds.
  server_ = std::make_unique<Child>(argv);
  ::close(fds[1]);
  if (server_->pid() <= 0) {
    ::close(fds[0]);
    return;
  }
  // Xvfb writes the display number it took once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
    // A timeout or an interrupted poll only goes round again, so the deadline is looked at about
    // every 200 ms.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Without the newline the number may be cut short, "1" of "12" for instance, so it is dropped. A
  // complete "12" and newline gives ":12".
  if (number.find('\n') == std::string::npos) return;
  display_ = ":" + number.substr(0, number.find('\n'));
}

// The check on the process id matters: kill with 0 or -1 would signal the test's own process group
// or every process it may reach.
PrivateDisplay::~PrivateDisplay() {
  // Asked first, so that it takes its lock file and socket with it.
  if (server_ && server_->pid() > 0 && ::kill(server_->pid(), SIGTERM) == 0) server_->wait(5);
}

// ---- trees ---------------------------------------------------------------------------------

Tree treeOf(const std::string& top) {
  // A missing top gives an empty tree, while a top that is a dangling link still counts as
  // present. The top itself is never an entry.
  Tree out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(top, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Lexically: relative() resolves links, and would file a link under its target's name.
    const std::string rel = it->path().lexically_relative(top).string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The mode number holds the kind as well as the permissions: a regular file with 0644 starts
    // with "33188:", a folder with 0755 is just "16877:". Owners and times are not recorded, so
    // trees differing only in those compare equal.
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      what += readFile(it->path().string());
    }
    out[rel] = what;
  }
  return out;
}

// ---- the scene -----------------------------------------------------------------------------

const std::string& Scene::setupBundle() { return made().bundle; }
const Tree& Scene::newTree() { return made().newTree; }
const Tree& Scene::oldTree() { return made().oldTree; }

// With `under` given, both the Applications folder and the home lie inside it. Only the parent of
// dest is made before the copy, so that the app lands at dest itself. mark and jobFile are merely
// named here; nothing is written at either path.
Scene::Scene(const std::string& display_, const std::string& under) : display(display_) {
  apps = (under.empty() ? scratch.path() : under) + "/Applications";
  homeDir = under.empty() ? home.path() : under + "/home";
  makeDirs(homeDir);
  dest = apps + "/Halvik.app";
  caches = apps + "/.library/Caches";
  pending = caches + "/halvik-desktop-updater/pending";
  mark = caches + "/ai.halvik.desktop.setup-hold";
  data = apps + "/.library/Caches/ai.halvik.desktop/cache.db";
  jobFile = homeDir + "/Library/LaunchJobs/" + kLabel + ".plist";
  makeDirs(apps);
  copyTree(made().oldApp, dest);
  writeFile(pending + "/update.zip", "the update");
  writeFile(caches + "/ai.halvik.desktop.ShipIt/state", "waiting");
  writeFile(data, "the app's cache");
}

Scene::~Scene() = default;

std::string Scene::program() const { return setupBundle() + "/Contents/MacOS/HalvikSetup"; }

RunOptions Scene::options(const std::string& walk) const {
  RunOptions o;
  o.program = program();
  o.apps = apps;
  o.home = homeDir;
  o.walk = walk;
  o.env["HV_SETUP_TEST_DIR"] = apps;
  if (!display.empty()) o.env["DISPLAY"] = display;
  return o;
}

// True means only that the process was started, not that it is ready to answer a quit request.
bool Scene::startApp(const std::string& quit) {
  // An app that asks takes SIGTERM as the kernel does, so only the quit request reaches
  // it and it answers with its question; one that quits also ends cleanly on SIGTERM.
  std::map<std::string, std::string> vars = {
      {"HV_FIXTURE_QUIT", quit}, {"HV_FIXTURE_TERM", quit == "ask" ? "default" : "catch"}};
  if (!display.empty()) vars["DISPLAY"] = display;
  app = std::make_unique<Child>(std::vector<std::string>{dest + "/Contents/MacOS/Halvik"}, vars);
  return app->pid() > 0;
}

// The job folder has to exist before the fixture is pointed at it. Success needs the job file too,
// so a caller that gets true can rely on the registration being visible.
bool Scene::startHelper() {
  makeDirs(homeDir + "/Library/LaunchJobs");
  helper = std::make_unique<Child>(std::vector<std::string>{
      buildDir() + "/fixtures/shipit_fixture", homeDir + "/Library/LaunchJobs", kLabel});
  return helper->pid() > 0 && waitUntil([&] { return fs::exists(jobFile); }, 10);
}

// The command name in the stat line may itself contain parentheses, so the last one is sought. In
// "812 (shipit_fixture) T 1" the state stands two characters after it.
char Scene::helperState() const {
  if (!helper) return 0;
  std::string line = statLine(helper->pid());
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

bool Scene::helperJobThere() const { return fs::exists(jobFile); }

void Scene::endProcesses() {
  // Killed and reaped; a stopped process takes SIGKILL all the same.
  app.reset();
  helper.reset();
}

// ---- the walks -----------------------------------------------------------------------------

std::string pressWalk(bool uninstall, bool cancelOnAsk, bool stay) {
  // CANCEL, UNINSTALL and STAY are placeholders filled in below. The script waits in two steps:
  // first for a screen that shows the press took effect, then for an end screen. "ready" counts
  // only in the second step, as it can be where a cancelled install ends; accepted earlier, it
  // could end the walk before the press had any effect.
  std::string script = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const log = (t) => hv.postMessage({id: 0, op: 'log', args: [String(t)]});
  const body = document.body;
  const until = (attr, values) => new Promise((resolve) => {
    const look = () => values.includes(body.dataset[attr]) ? resolve(body.dataset[attr])
                                                           : setTimeout(look, 20);
    look();
  });
  let phase = '';
  new MutationObserver(() => {
    const p = body.dataset.phase || '';
    if (!p || p === phase) return;
    phase = p;
    log('phase ' + p);
    if (p === 'ask' && CANCEL) window.halvikSetup.cancelInstall();
  }).observe(body, {attributes: true, attributeFilter: ['data-phase']});
  until('info', ['loaded']).then(() => {
    log('ready');
    if (UNINSTALL) {
      document.getElementById('opt-remove-data').checked = false;
      document.getElementById('remove-button').click();
    } else {
      document.getElementById('install-button').click();
    }
    return until('screen', ['working', 'asking', 'done', 'failed']);
  }).then(() => until('screen', ['done', 'failed', 'ready'])).then((screen) => {
    log('screen ' + screen + ' ' + document.getElementById('failed-message').textContent);
    if (STAY) {
      hv.postMessage({id: 0, op: 'snap', args: [screen]});
    } else {
      hv.postMessage({id: 0, op: 'quit', args: []});
    }
  });
})();)JS";
  // Replaces the first occurrence only, so each placeholder must stand exactly once in the script,
  // comments included. A name that is missing makes replace throw.
  auto set = [&](const std::string& name, bool value) {
    script.replace(script.find(name), name.size(), value ? "true" : "false");
  };
  set("CANCEL", cancelOnAsk);
  set("UNINSTALL", uninstall);
  set("STAY", stay);
  return script;
}

// ---- looking -------------------------------------------------------------------------------

const char* const kComeUpWalk = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  hv.postMessage({id: 0, op: 'log', args: ['ready']});
})();)JS";

// Only the start of a line is compared: from "ready", "phase a" and "phase b", the prefix "phase "
// gives "phase a; phase b".
std::string walkLinesStarting(const SetupRun& run, const std::string& prefix) {
  std::string out;
  for (const std::string& l : run.walk())
    if (l.rfind(prefix, 0) == 0) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// Names come in whatever order the folder lists them, so a comparison with several names should
// sort first.
std::vector<std::string> workingNames(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".halvik-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Folders count as well as files, and links count without being followed: a folder holding two
// files adds 3.
int itemsUnder(const std::string& top) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

// The kernel keeps only the first 15 characters of a command name, so `comm` must be given in that
// shortened form. When several children match, the first one listed is answered.
pid_t childNamed(pid_t parent, const std::string& comm) {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" are not wholly numeric and are passed over.
    if (!end || *end || pid <= 0) continue;
    std::string line = statLine(static_cast<pid_t>(pid));
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != comm) continue;
    // The parent's id follows the state letter: in "900 (cp) S 871" it starts four characters
    // after the closing parenthesis.
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid == parent) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace hv::testing
