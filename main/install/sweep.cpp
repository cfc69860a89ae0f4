// Leftovers of setup runs that ended abruptly: the working copies they kept next to the
// app under hidden names carrying their process id.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <regex>
#include <set>
#include <thread>

#include <system_error>

#include "main/apps/discovery.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/files.h"
#include "platform/files/working_copy.h"

namespace hv {
namespace {

const std::regex& leftoverName() {
  static const std::regex pattern("^\\.halvik-(setup|old|remove)-([0-9]+)\\.app$",
                                  std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

// Every name in the folder, hidden ones included; an unreadable folder holds none.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// The null signal reaches it, or it belongs to another user: either way it lives. The
// kernel is asked directly: these names come from real processes, and 0 (our own process
// group) must count as alive, which the world's guard against stray ids would not say.
bool ownerAlive(int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool isRealFolder(const std::string& path) {
  auto st = platform::fileStatus(path);
  return st && S_ISDIR(st->mode);
}

// A copy of the app stands under one of the app's names in the folder.
bool appIn(const std::string& folder) {
  for (const std::string& name : names) {
    std::string there = join(folder, name);
    if (exists(there) && isOurs(there)) return true;
  }
  return false;
}

// Moves an old copy back under the first of the app's names that is free; false when
// none is (it then waits for a later sweep). The copy is held open while it is checked and
// moved, so that in a folder other accounts may rename in, the folder put back is the one
// checked to be the app.
bool putBack(const std::string& folder, const std::string& path) {
  std::shared_ptr<platform::HeldFolder> copy = platform::HeldFolder::open(path);
  if (!copy || copy->owner() != ::geteuid() || !isOurs(copy->reach())) return false;
  for (const std::string& name : names) {
    if (!nothingAt(join(folder, name))) continue;
    // Never over something that appeared there meanwhile. Back under the app's name it
    // is the installed copy, no working copy any more.
    if (sweepTesting::beforePutBack) sweepTesting::beforePutBack(join(folder, name));
    if (copy->moveTo(name) != platform::Moved::moved) return false;
    copy->unmark();
    // Back for good before the sweep deletes anything beside it.
    (void)platform::flushFolder(folder);
    return true;
  }
  return false;
}

}  // namespace

void Setup::sweepLeft() {
  std::vector<std::string> folders = appRoots();
  // An uninstall also sweeps the folder that holds the bundle it removes, wherever it is.
  if (A.uninstall && A.dir && inTest(*A.dir)) folders.push_back(parentOf(*A.dir));
  sweep(folders);
}

void Setup::sweep(const std::vector<std::string>& folders) {
  const pid_t self = ::getpid();
  const std::set<std::string> unique(folders.begin(), folders.end());
  struct Stale {
    std::string path, mark;
  };
  std::vector<Stale> stale;
  for (const std::string& folder : unique) {
    for (const std::string& name : namesIn(folder)) {
      std::smatch match;
      if (!std::regex_match(name, match, leftoverName())) continue;
      // Leading zeros count for nothing; digits beyond 32 bits name no process.
      std::string digits = match[2].str();
      int32_t owner = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
      if (error != std::errc() || end != digits.data() + digits.size()) continue;
      if (owner == self) continue;
      if (ownerAlive(owner)) continue;

      std::string path = join(folder, name);
      // A copy cut off before its Info.plist arrived is ours to clear; a complete one
      // only when it is the app.
      bool complete = !nothingAt(join(path, "Contents/Info.plist"));
      if (complete && !isOurs(path)) continue;
      // An old copy whose setup ended between the two renames of a swap is the only
      // copy of the app left when none stands under the app's names. Deleting it would
      // lose the app: it goes back under the app's name, or, when no name is free, stays
      // for a later sweep. Beside an installed copy it is surplus and goes as usual.
      if (match[1].str() == "old" && complete && isRealFolder(path) && !appIn(folder)) {
        putBack(folder, path);
        continue;
      }
      // Only a folder of this account that carries the mark of the process named in it
      // is deleted: anything else under such a name (another account's folder renamed
      // there, say) is left alone.
      std::string mark = workMark(owner);
      if (auto doubt = platform::workingCopyDoubt(path, mark)) {
        saidLeftAlone(path, *doubt);
        continue;
      }
      stale.push_back({std::move(path), std::move(mark)});
    }
  }
  if (stale.empty()) return;
  // Start-up and the install go on while the leftovers go; the program waits for the
  // deletion only at its end. Each is checked again on the descriptor its deletion goes
  // through.
  auto removeAll = [stale = std::move(stale)] {
    for (const Stale& s : stale) (void)platform::removeWorkingCopy(s.path, s.mark);
  };
  try {
    sweepers.emplace_back(removeAll);
  } catch (const std::system_error&) {
    // No thread to be had: the leftovers go now, before the run goes on.
    removeAll();
  }
}

void Setup::sweepEnded() {
  for (std::thread& t : sweepers) {
    if (t.joinable()) t.join();
  }
  sweepers.clear();
}

}  // namespace hv
