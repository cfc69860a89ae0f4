#include "main/constants.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "main/apps/discovery.h"
#include "platform/files.h"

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
    s.walk = get("HV_SETUP_WALK");
    s.shots = get("HV_SETUP_SHOTS");
    if (auto v = get("HV_SETUP_TEST_DIR"); v && !v->empty()) s.dir = standardize(*v);
    if (s.apps) {
      if (auto v = get("HV_SETUP_TEST_DIE"); v && !v->empty()) s.die = *v;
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

const std::regex& okLink() {
  static const std::regex rule = [] {
    std::string domain;
    for (char c : webDomain) {
      if (c == '.')
        domain += "\\.";
      else
        domain += c;
    }
    return std::regex("https://(www\\.)?" + domain + "(/[^\\s\"<>]*)?|mailto:[a-z.]+@" + domain,
                      std::regex::ECMAScript | std::regex::optimize);
  }();
  return rule;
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

void startProcess(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  startProcess(args);
}

void startProcess(const std::vector<std::string>& argv,
                  const std::optional<std::string>& bundleAt) {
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
  // Step 3: the executable names that count as the app.
  s.programs = {"Halvik"};
  Args a = Args::parse(argv);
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

std::string home() {
  // From the snapshot once process start has taken it; before that, from the environment.
  const std::map<std::string, std::string>& snapshot = state().env;
  std::string fromEnv;
  if (!snapshot.empty()) {
    auto it = snapshot.find("HOME");
    if (it != snapshot.end()) fromEnv = it->second;
  } else if (const char* h = ::getenv("HOME")) {
    fromEnv = h;
  }
  if (!fromEnv.empty() && fromEnv[0] == '/') return fromEnv;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string standardize(const std::string& path) {
  if (path.empty()) return path;
  std::string p = path;
  if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) p = home() + p.substr(1);
  bool absolute = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(p);
  std::string piece;
  while (std::getline(ss, piece, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." && absolute) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty() && !absolute) return ".";
  return out;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  size_t end = a.find_last_not_of('/');
  std::string left = end == std::string::npos ? "" : a.substr(0, end + 1);
  size_t start = b.find_first_not_of('/');
  std::string right = start == std::string::npos ? "" : b.substr(start);
  if (right.empty()) return left.empty() ? "/" : left;
  return left + "/" + right;
}

std::string parentOf(const std::string& path) {
  if (path.empty()) return "";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string lastComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

std::string bundleOfProgram(const std::string& program) {
  std::string macos = parentOf(program);
  std::string contents = parentOf(macos);
  if (lastComponent(macos) != "MacOS" || lastComponent(contents) != "Contents") return "";
  std::string bundle = parentOf(contents);
  // A bundle has a name before its extension.
  if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return "";
  return bundle;
}

}  // namespace hv
