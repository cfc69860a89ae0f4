#include "main/apps/copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/dock/launcher.h"
#include "main/location/location.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/files/files.h"
#include "platform/files/seal.h"
#include "platform/files/tree_compare.h"

namespace hv {
namespace {

constexpr size_t kEntryLimit = 65536;

bool endsWithApp(const std::string& path) {
  // The strict size test needs something before the extension: ".app" alone, four characters, does
  // not count.
  static const std::string ext = ".app";
  return path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

bool ourCopy(const std::string& path) { return isCopy(path) && inTest(path); }

}  // namespace

bool isCopy(const std::string& path) { return isFolderAt(path, false) && isOurs(path); }

std::vector<std::string> linksAtNames() {
  std::vector<std::string> links;
  for (const std::string& root : appRoots()) {
    if (root.empty()) continue;
    for (const std::string& name : names) {
      std::string path = join(root, name);
      std::optional<platform::FileStatus> s = platform::fileStatus(path);
      if (s && S_ISLNK(s->mode)) links.push_back(path);
    }
  }
  return links;
}

std::optional<std::string> launcherCopy() {
  const std::string entry = platform::entryPathFor(dataHome(), appId);
  std::optional<std::string> text = platform::readRegular(entry, kEntryLimit);
  if (!text) return std::nullopt;
  std::optional<std::string> program = platform::entryTryExec(*text);
  // A relative program path would depend on the working directory, so only an absolute one is
  // followed to its bundle.
  if (!program || program->empty() || (*program)[0] != '/') return std::nullopt;
  std::string bundle = bundleOfProgram(*program);
  if (bundle.empty()) return std::nullopt;
  bundle = standardize(bundle);
  if (!ourCopy(bundle)) return std::nullopt;
  return bundle;
}

std::vector<std::string> installedCopies() {
  std::vector<std::string> copies;
  for (const std::string& root : appRoots()) {
    if (root.empty()) continue;
    for (const std::string& name : names) {
      std::string path = join(root, name);
      if (isCopy(path)) copies.push_back(path);
    }
  }
  if (std::optional<std::string> recorded = launcherCopy();
      recorded && std::find(copies.begin(), copies.end(), *recorded) == copies.end())
    copies.push_back(*recorded);
  return copies;
}

std::optional<std::string> copyToRemove() {
  if (std::optional<std::string> there = target(defaultDir()); there && isCopy(*there))
    return there;
  std::vector<std::string> copies = installedCopies();
  if (copies.empty()) return std::nullopt;
  return copies.front();
}

std::optional<std::string> appAt(const std::string& place) {
  const std::string path = standardize(place);
  if (path.empty()) return std::nullopt;
  if (endsWithApp(path)) return path;
  if (!isFolderAt(path, true)) return std::nullopt;
  for (const std::string& name : names) {
    std::string candidate = join(path, name);
    if (isCopy(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> copiesAt(const std::string& place) {
  std::optional<std::string> app = appAt(place);
  if (!app || !isCopy(*app)) return {};
  return {*app};
}

std::optional<std::string> versionOf(const std::string& path) {
  return plistValue(path, "CFBundleShortVersionString");
}

bool sameAsPayload(const std::string& payload, const std::string& path) {
  const uid_t self = ::geteuid();
  // The copy and the folder that holds it are what they seem: neither is a link.
  struct stat st;
  if (::lstat(parentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!isCopy(path)) return false;
  bool sealed = false;
  std::optional<platform::Seal> seal = platform::readSeal(payload, &sealed);
  if (!sealed) return platform::sameTree(payload, path, self);
  // A seal that can't be read vouches for nothing.
  if (!seal) return false;
  // The copy carries the payload's very seal, as its own, so that it can be checked later.
  const std::string ownSeal = join(path, platform::sealPath);
  std::optional<platform::FileStatus> mine = platform::fileStatus(ownSeal);
  std::optional<platform::FileStatus> theirs = platform::fileStatus(join(payload, platform::sealPath), true);
  if (!mine || !theirs || !S_ISREG(mine->mode) || mine->uid != self ||
      (mine->mode & 07777) != (theirs->mode & 07777 & ~(S_ISUID | S_ISGID)))
    return false;
  std::optional<std::string> copied = platform::readRegular(ownSeal, 64u << 20);
  if (!copied || copied != platform::readRegular(join(payload, platform::sealPath), 64u << 20))
    return false;
  platform::CheckRules rules;
  rules.owner = self;
  rules.firstOnly = true;
  std::optional<std::vector<platform::Difference>> differences = platform::checkSeal(*seal, path, rules);
  return differences && differences->empty();
}

bool current(const std::string& payload, const std::string& path, bool keepInDock) {
  return sameAsPayload(payload, path) && registered(path, keepInDock);
}

}  // namespace hv
