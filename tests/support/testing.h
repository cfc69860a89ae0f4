// Small helpers shared by the tests: scratch folders, running a check as an
// unprivileged user, and setting up the process hooks as a given run would see them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::testing {

// A fresh folder under /tmp, deleted with everything in it when the object goes.
// Its permissions let any user reach it, so unprivileged checks can get inside.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file, creating its parent folders.
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
// The names of the entries of `folder` (hidden ones included) that hold `file` with
// exactly `text`: where something went, whatever it is called now.
std::vector<std::string> entriesHolding(const std::string& folder, const std::string& file,
                                        const std::string& text);
void makeDirs(const std::string& path);
// Lays out an app bundle: Contents/Info.plist with the given identifier and executable
// name (a key is left out when its value is empty), and Contents/MacOS/.
void makeBundle(const std::string& path, const std::string& bundleId,
                const std::string& executable = "Halvik");

// Marks the folder at `path` as the working copy a setup process `pid` made.
bool markWorking(const std::string& path, int32_t pid);

// Sets or clears file flags the way chattr does ("+i", "-i -a"...): false when the file
// system or the account can't.
bool setFlags(const std::string& flags, const std::string& path);
// Gives `path` and everything below it (links themselves, not their targets) to uid:gid;
// false when any of it could not be given.
bool giveTree(const std::string& path, uid_t uid, gid_t gid);

// Whether the file system of `folder` takes user extended attributes (tried on a file
// made and removed there).
bool userAttrsHere(const std::string& folder);
// Whether `path` itself (a link not followed) carries the extended attribute `name`.
bool hasAttr(const std::string& path, const char* name);

// The unprivileged account tests run refusals as ("nobody").
inline constexpr uid_t kNobody = 65534;
// Runs `check` in a child process as that account and answers its exit status
// (0 when the check returned true, 1 when false, other values for a crash).
// Answers nullopt when the switch of account is not possible (not root), and when the
// check was still running after a minute (the test then fails saying so).
std::optional<int> asNobody(const std::function<bool()>& check);
bool isRoot();

// Sets (or, for nullopt, removes) environment variables, then redoes process start as
// a run with these arguments would, so constants and test hooks are read afresh.
void startAs(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& vars = {},
             const std::optional<std::string>& bundleAt = std::nullopt);

// Paths of things the build made.
std::string buildDir();
std::string sourceDir();
std::string sampleApp();  // the built sample Halvik.app

}  // namespace hv::testing
