/*
 * Gives the tests their disk fixtures and process set-up: scratch folders, small files and
 * bundles, attribute and ownership helpers, and a check run under an unprivileged account. Most
 * file helpers swallow errors, so a fixture that could not be made shows up only in what a test
 * then finds. Ownership changes and asNobody depend on the rights the tests run with, and asNobody
 * answers nothing when not root. startAs changes the environment of the whole test program, which
 * lasts until something sets it again.
 */
#include "support/testing.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/constants.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/working_copy.h"
#include "support/child.h"

namespace fs = std::filesystem;

namespace hv::testing {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "hvtest-XXXXXX").string();
  // mkdtemp writes the chosen name into its argument, so it needs a writable buffer that ends with
  // a zero byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  char* made = ::mkdtemp(buf.data());
  path_ = made ? made : "";
  // mkdtemp makes the folder 0700. Opening it to 0755 lets a check run by asNobody reach what lies
  // inside.
  if (!path_.empty()) ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Take away lock flags a test may have left, so that the folder can go.
  setFlags("-R -i -a", path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void makeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

void writeFile(const std::string& path, const std::string& text) {
  makeDirs(fs::path(path).parent_path().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entriesHolding(const std::string& folder, const std::string& file,
                                        const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string path = e.path().string() + "/" + file;
    if (fs::is_regular_file(path) && readFile(path) == text) out.push_back(e.path().filename());
  }
  return out;
}

void makeBundle(const std::string& path, const std::string& bundleId,
                const std::string& executable) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  // An empty id or executable leaves its key out, which makes a bundle with an incomplete
  // Info.plist. The executable itself is not written, only its folder.
  if (!bundleId.empty())
    plist += "\t<key>CFBundleIdentifier</key>\n\t<string>" + bundleId + "</string>\n";
  if (!executable.empty())
    plist += "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n";
  plist += "</dict>\n</plist>\n";
  writeFile(path + "/Contents/Info.plist", plist);
  makeDirs(path + "/Contents/MacOS");
}

// Support depends on the file system, so it is tried on a real file in that folder, which is
// removed again.
bool userAttrsHere(const std::string& folder) {
  std::string probe = folder + "/.xattr-probe";
  writeFile(probe, "");
  bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

bool hasAttr(const std::string& path, const char* name) {
  // Size 0 asks only for the length, so an attribute with an empty value gives 0 and still counts
  // as there. A link is asked about itself, not its target.
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

bool setFlags(const std::string& flags, const std::string& path) {
  std::string cmd = "chattr " + flags + " '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Changes the top first, then everything below. Links are changed themselves and not followed, so
// nothing outside the tree gets a new owner. The first failure stops the walk and leaves the rest
// as it was.
bool giveTree(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return false;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return true;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
  return !ec;
}

bool isRoot() { return ::geteuid() == 0; }

bool markWorking(const std::string& path, int32_t pid) {
  return platform::markWorkingCopy(path, workMark(pid));
}

// Answers 0 when the check held, 1 when it did not, 3 when the rights could not be dropped, and
// 128 plus the signal number when the child was killed, for example 137 for signal 9.
std::optional<int> asNobody(const std::function<bool()>& check) {
  if (!isRoot()) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Groups go first and the user id last, because a process that has given up root may no longer
    // change its groups. _exit keeps the child from running the test program's exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  std::optional<int> ended = waitForChild(pid, 60, "a check run as the unprivileged account");
  if (!ended) return std::nullopt;
  int status = *ended;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void startAs(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& vars,
             const std::optional<std::string>& bundleAt) {
  // A variable without a value is removed rather than set to empty. All are in place before
  // startProcess runs, so it sees the new environment.
  for (const auto& [name, value] : vars) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  hv::startProcess(argv, bundleAt);
}

std::string buildDir() { return HV_BUILD_DIR; }
std::string sourceDir() { return HV_SOURCE_DIR; }
std::string sampleApp() { return std::string(HV_BUILD_DIR) + "/fixtures/Halvik.app"; }

}  // namespace hv::testing
