#include "main/constants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "main/apps/discovery.h"
#include "platform/files/files.h"
#include "platform/identity.h"

extern char** environ;

namespace hv {
namespace {

struct ProcessState {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string frontNote;
  std::set<std::string> programs;
  Bundle bundle;
  // Test hooks; read on first use.
  bool testRead = false;
  std::optional<std::string> apps, walk, shots, dir, die, copyTool;
  bool seen = false;
  bool frontRefused = false;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

const ProcessState& testState() {
  ProcessState& s = state();
  if (!s.testRead) {
    s.testRead = true;
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = s.env.find(name);
      if (it == s.env.end()) return std::nullopt;
      return it->second;
    };
    // An empty scratch folder still turns test mode on.
    if (auto v = get("HV_SETUP_TEST_APPS")) s.apps = standardize(*v);
    // The walk script drives the page with every bridge operation: a hook for unattended
    // test runs, never something a plain start picks up from its environment.
    if (s.apps) s.walk = get("HV_SETUP_WALK");
    s.shots = get("HV_SETUP_SHOTS");
    if (auto v = get("HV_SETUP_TEST_DIR"); v && !v->empty()) s.dir = standardize(*v);
    if (s.apps) {
      if (auto v = get("HV_SETUP_TEST_DIE"); v && !v->empty()) s.die = *v;
      if (auto v = get("HV_SETUP_TEST_SEEN"); v && !v->empty()) s.seen = true;
      if (auto v = get("HV_SETUP_TEST_REFUSE_FRONT"); v && !v->empty()) s.frontRefused = true;
      if (auto v = get("HV_SETUP_TEST_COPY"); v && !v->empty()) s.copyTool = *v;
    }
  }
  return s;
}

Bundle findBundle(const std::string& root) {
  Bundle b;
  if (root.empty()) return b;
  b.root = root;
  auto isDir = [](const std::string& p) {
    auto st = platform::fileStatus(p, true);
    return st && S_ISDIR(st->mode);
  };
  std::string res = join(root, "Contents/Resources");
  if (isDir(res)) b.resources = res;
  std::string shared = join(root, "Contents/SharedSupport");
  if (isDir(shared)) b.sharedSupport = shared;
  return b;
}

// The bundle around the executable: .../X.app/Contents/MacOS/HalvikSetup.
std::string bundleOfExecutable() {
  std::optional<std::string> exe = platform::readLink("/proc/self/exe");
  if (!exe || exe->empty()) return {};
  std::string macos = parentOf(*exe);
  std::string contents = parentOf(macos);
  if (lastComponent(macos) != "MacOS" || lastComponent(contents) != "Contents") return {};
  return parentOf(contents);
}

}  // namespace

bool okLink(std::string_view link) {
  const std::string_view domain = webDomain;
  auto startsWith = [](std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
  };
  constexpr std::string_view web = "https://", mail = "mailto:";
  if (startsWith(link, web)) {
    std::string_view rest = link.substr(web.size());
    // The host is the domain itself, or "www." and the domain: both are tried, as the
    // domain may itself begin with "www.".
    auto pathOk = [&](std::string_view afterHost) {
      if (afterHost.empty()) return true;
      if (afterHost[0] != '/') return false;
      for (char c : afterHost) {
        switch (c) {
          case ' ':
          case '\t':
          case '\n':
          case '\v':
          case '\f':
          case '\r':
          case '"':
          case '<':
          case '>':
            return false;
          default:
            break;
        }
      }
      return true;
    };
    if (startsWith(rest, domain) && pathOk(rest.substr(domain.size()))) return true;
    constexpr std::string_view www = "www.";
    if (!startsWith(rest, www)) return false;
    rest = rest.substr(www.size());
    return startsWith(rest, domain) && pathOk(rest.substr(domain.size()));
  }
  if (startsWith(link, mail)) {
    std::string_view rest = link.substr(mail.size());
    // The name holds no "@", so the first one ends it.
    size_t at = rest.find('@');
    if (at == 0 || at == std::string_view::npos) return false;
    for (char c : rest.substr(0, at)) {
      if (!((c >= 'a' && c <= 'z') || c == '.')) return false;
    }
    return rest.substr(at + 1) == domain;
  }
  return false;
}

const std::map<std::string, std::string>& env() { return state().env; }
const std::string& frontNote() { return state().frontNote; }
const std::set<std::string>& programs() { return state().programs; }
const Bundle& bundle() { return state().bundle; }

namespace Test {
const std::optional<std::string>& apps() { return testState().apps; }
const std::optional<std::string>& walk() { return testState().walk; }
const std::optional<std::string>& shots() { return testState().shots; }
const std::optional<std::string>& copyTool() { return testState().copyTool; }
const std::optional<std::string>& dir() { return testState().dir; }
const std::optional<std::string>& die() { return testState().die; }
bool on() { return testState().apps.has_value(); }
bool seen() { return testState().seen; }
bool frontRefused() { return testState().frontRefused; }
}  // namespace Test

Args Args::parse(const std::vector<std::string>& argv) {
  Args a;
  if (argv.size() < 2) return a;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    bool last = i + 1 >= argv.size();
    if (arg == "--mode") {
      a.uninstall = !last && argv[i + 1] == "uninstall";
      if (!last) ++i;
    } else if (arg == "--dir") {
      if (last) {
        a.dir.reset();
      } else {
        a.dir = standardize(argv[++i]);
      }
    }
  }
  return a;
}

Args Args::parse() { return parse(state().argv); }

void startProcess(int argc, char** argv, const std::optional<Args>& as) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  startProcess(args, std::nullopt, as);
}

void startProcess(const std::vector<std::string>& argv, const std::optional<std::string>& bundleAt,
                  const std::optional<Args>& as) {
  ProcessState& s = state();
  s = ProcessState{};
  s.argv = argv;
  // Step 1: the environment snapshot; later changes to the environment are not seen.
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    s.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  s.bundle = findBundle(bundleAt ? *bundleAt : bundleOfExecutable());
  // Step 2: the test hooks, then the notification name that depends on them.
  s.frontNote = Test::on() ? "ai.halvik.setup.front.test" : "ai.halvik.setup.front";
  // What the platform layer needs of all this, handed down once.
  platform::Identity who;
  if (auto it = s.env.find("HOME"); it != s.env.end()) who.home = it->second;
  // A test run shown as a person sees it has its dialogs for a person too.
  who.unattended = Test::on() && !Test::seen();
  platform::identify(std::move(who));
  // Step 3: the executable names that count as the app.
  s.programs = {"Halvik"};
  Args a = as ? *as : Args::parse(argv);
  std::optional<std::string> from;
  if (a.uninstall) {
    from = a.dir;
  } else if (std::string payload = payloadPath(); !payload.empty()) {
    from = payload;
  }
  if (from) {
    if (auto exe = plistValue(*from, "CFBundleExecutable")) s.programs.insert(*exe);
  }
}

std::string payloadPath() {
  const Bundle& b = bundle();
  return b.sharedSupport.empty() ? std::string() : join(b.sharedSupport, "Halvik.app");
}

}  // namespace hv
