// Which folders may receive the app, how a typed folder becomes a canonical one, which
// name the app takes there, and whether this account may write or touch a path.
#include "main/location/location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "main/apps/discovery.h"
#include "main/constants.h"
#include "platform/files/files.h"

namespace hv {
namespace {

bool isFolder(const std::optional<platform::FileStatus>& s) { return s && S_ISDIR(s->mode); }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// `path` with every symbolic link resolved. A path that does not exist yet (a folder the
// install is about to create) is resolved through its nearest existing ancestor, with the
// missing names put back unchanged; otherwise nothing that is about to be created inside
// the scratch folder could ever pass `inTest`. A dangling link on the way is followed
// to where it points, as the kernel would when creating through it, so a link inside the
// scratch folder can't vouch for a place outside. Anything else that stops the
// resolution (no permission, a loop, a file used as a folder, a missing name followed
// by "..") leaves the path unresolved: the text alone can't say where it leads.
std::optional<std::string> resolveLoosely(const std::string& path, int hops = 0) {
  if (hops > 40) return std::nullopt;  // the kernel's own limit on links in one lookup
  int error = 0;
  if (auto real = platform::resolveLinks(path, &error)) return real;
  if (error != ENOENT) return std::nullopt;
  std::string parent = parentOf(path);
  if (auto link = platform::readLink(path)) {
    if (link->empty()) return std::nullopt;
    return resolveLoosely((*link)[0] == '/' ? *link : join(parent, *link), hops + 1);
  }
  std::string name = lastComponent(path);
  if (parent.empty() || parent == path || name.empty() || name == "." || name == ".." ||
      name == "/")
    return std::nullopt;
  auto up = resolveLoosely(parent, hops);
  if (!up) return std::nullopt;
  return join(*up, name);
}

}  // namespace

bool exists(const std::string& path) { return platform::fileStatus(path, true).has_value(); }

bool isFolderAt(const std::string& path, bool throughLink) {
  return isFolder(platform::fileStatus(path, throughLink));
}

std::optional<std::string> ancestor(const std::string& path) {
  std::string candidate = standardize(path);
  while (!candidate.empty()) {
    if (isFolder(platform::fileStatus(candidate, true))) return candidate;
    std::string parent = parentOf(candidate);
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = parent;
  }
  return std::nullopt;
}

std::vector<std::string> appRoots() {
  if (Test::on()) return {*Test::apps()};
  // The home folder as the platform gives it; joined so that a home written with a
  // trailing separator still gives one clean root.
  return {"/Applications", join(home(), "Applications")};
}

std::optional<std::string> normalize(const std::string& text) {
  // No file name holds a zero byte, and every system call would cut the path there.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Only horizontal white space is trimmed: a line break is part of what was typed.
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  size_t last = text.find_last_not_of(" \t");
  std::string path = standardize(text.substr(first, last - first + 1));
  if (path.empty() || path[0] != '/') return std::nullopt;

  bool inside = false;
  for (const std::string& root : appRoots()) {
    // An empty scratch folder (test mode switched on with an empty value) holds nothing;
    // read literally it would take in every absolute path.
    if (root.empty()) continue;
    if (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                         path[root.size()] == '/')) {
      inside = true;
      break;
    }
  }
  if (!inside) return std::nullopt;

  // Neither an app bundle nor anything inside one can be an install folder.
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start && endsWith(path.substr(start, slash - start), ".app")) return std::nullopt;
    start = slash + 1;
  }
  return path;
}

std::string defaultDir() {
  if (Test::on() && Test::dir()) return *Test::dir();
  std::vector<std::string> roots = appRoots();
  if (roots.size() == 1 || platform::mayAccess(roots[0], W_OK)) return roots[0];
  return roots[1];
}

bool canWrite(const std::string& path) {
  auto folder = ancestor(path);
  return folder && platform::mayAccess(*folder, W_OK);
}

bool canHold(const std::string& folder) {
  std::string candidate = standardize(folder);
  while (!candidate.empty()) {
    // Something is here, even a dangling link: it must lead to a folder.
    if (platform::fileStatus(candidate)) return isFolder(platform::fileStatus(candidate, true));
    std::string parent = parentOf(candidate);
    if (parent.empty() || parent == candidate) return false;
    candidate = parent;
  }
  return false;
}

std::optional<std::string> target(const std::string& in) {
  std::vector<std::string> candidates;
  for (const std::string& name : names) candidates.push_back(join(in, name));
  // An installed copy is replaced where it is, under whichever name it has.
  for (const std::string& c : candidates) {
    if (exists(c) && isOurs(c)) return c;
  }
  // A fresh copy takes the first free name.
  for (const std::string& c : candidates) {
    if (!exists(c)) return c;
  }
  return std::nullopt;
}

bool denied(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return false;
  return error.value() == EPERM || error.value() == EACCES;
}

bool inTest(const std::string& path) {
  if (!Test::on()) return true;
  if (path.empty()) return false;
  auto folder = resolveLoosely(*Test::apps());
  auto resolved = resolveLoosely(path);
  if (!folder || !resolved) return false;
  std::string prefix = *folder + "/";
  return resolved->compare(0, prefix.size(), prefix) == 0;
}

bool folderInTest(const std::string& folder) {
  if (!Test::on()) return true;
  if (folder.empty()) return false;
  auto root = resolveLoosely(*Test::apps());
  if (!root) return false;
  // A path that can't be followed to its end (through a file, say) can hold no folder,
  // and the placement checks refuse it as such.
  auto resolved = resolveLoosely(folder);
  return !resolved || *resolved == *root || inTest(folder);
}

}  // namespace hv
