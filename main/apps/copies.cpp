/*
 * Finds copies of the app on disk and tells whether one is complete or matches a payload. A bundle
 * counts as a copy by its identifier, not by its file name alone. The searches go through the
 * application folders and the launcher entry, while a place given by the caller is resolved by
 * appAt() and then checked by copiesAt(). Nothing is cached, so each call reads the disk again.
 */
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

bool ourCopy(const std::string& path) { return exists(path) && isOurs(path) && inTest(path); }

// A regular file this account can read.
bool readableFile(const std::string& path) {
  std::optional<platform::FileStatus> s = platform::fileStatus(path, true);
  return s && S_ISREG(s->mode) && platform::mayAccess(path, R_OK);
}

}  // namespace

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
      if (exists(path) && isOurs(path)) copies.push_back(path);
    }
  }
  // Duplicates are found by comparing path text, so the same bundle spelled in two ways would be
  // listed twice.
  if (std::optional<std::string> recorded = launcherCopy();
      recorded && std::find(copies.begin(), copies.end(), *recorded) == copies.end())
    copies.push_back(*recorded);
  return copies;
}

std::optional<std::string> copyToRemove() {
  if (std::optional<std::string> there = target(defaultDir());
      there && exists(*there) && isOurs(*there))
    return there;
  std::vector<std::string> copies = installedCopies();
  if (copies.empty()) return std::nullopt;
  return copies.front();
}

std::optional<std::string> appAt(const std::string& place) {
  const std::string path = standardize(place);
  if (path.empty()) return std::nullopt;
  // Returned without a look at the disk: the bundle may be missing or belong to another app, which
  // copiesAt() checks afterwards.
  if (endsWithApp(path)) return path;
  if (!isFolderAt(path, true)) return std::nullopt;
  for (const std::string& name : names) {
    std::string candidate = join(path, name);
    if (exists(candidate) && isOurs(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> copiesAt(const std::string& place) {
  std::optional<std::string> app = appAt(place);
  if (!app || !exists(*app) || !isOurs(*app)) return {};
  return {*app};
}

std::optional<std::string> versionOf(const std::string& path) {
  return plistValue(path, "CFBundleShortVersionString");
}

bool whole(const std::string& path) {
  if (!readableFile(join(path, "Contents/Info.plist"))) return false;
  std::optional<std::string> program = plistValue(path, "CFBundleExecutable");
  // The name must stay a single component, since a slash could lead the check below out of
  // Contents/MacOS.
  if (!program || program->empty() || program->find('/') != std::string::npos) return false;
  return readableFile(join(path, "Contents/MacOS/" + *program));
}

bool current(const std::string& payload, const std::string& path) {
  if (!exists(path) || !isOurs(path) || !whole(path)) return false;
  std::optional<std::string> want = plistValue(payload, "CFBundleShortVersionString");
  // A payload without a version is refused first; otherwise two absent versions would compare as
  // equal. The tree comparison comes last because it has the most to read.
  if (!want || plistValue(path, "CFBundleShortVersionString") != want) return false;
  return platform::sameTree(payload, path);
}

}  // namespace hv
