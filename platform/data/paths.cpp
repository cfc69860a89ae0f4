#include "platform/data/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/identity.h"

namespace hv {

std::string home() {
  // From the program's snapshot of its environment once it has handed one in; before
  // that, from the environment itself.
  const platform::Identity& me = platform::identity();
  std::string fromEnv;
  if (me.handedIn) {
    fromEnv = me.home.value_or("");
  } else if (const char* h = ::getenv("HOME")) {
    fromEnv = h;
  }
  // A relative value would make "~" depend on the working directory, so it is passed over like an
  // empty one.
  if (!fromEnv.empty() && fromEnv[0] == '/') return fromEnv;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string accountHome() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string standardize(const std::string& path) {
  if (path.empty()) return path;
  std::string p = path;
  // "~other/x" is left alone as an ordinary name.
  if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) p = home() + p.substr(1);
  bool absolute = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(p);
  std::string piece;
  while (std::getline(ss, piece, '/')) {
    if (piece.empty() || piece == ".") continue;
    // At the root ".." is dropped: "/a/../../b" becomes "/b". A relative "a/../b" stays as it is.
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
  // Past this point a relative path has at least one part, which parts[0] below relies on.
  if (out.empty() && !absolute) return ".";
  // A relative path whose first component is a plain "~" (from "./~" or "a/../~") keeps
  // its "./": without it a second pass would read the "~" as the home folder.
  if (!absolute && parts[0] == "~") return "./" + out;
  return out;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  size_t end = a.find_last_not_of('/');
  // An `a` of slashes alone leaves nothing here, so "/" and "x" give "/x", not "//x".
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
  // Steps over a run of slashes: in "/a//b", slash is 3 and keep is 1, giving "/a".
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string lastComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  // For "/a/b/", end is 3 and slash is 2, so one character is taken: "b".
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

std::string bundleOfProgram(const std::string& program) {
  std::string macos = parentOf(program);
  std::string contents = parentOf(macos);
  // A path too short to have these parents yields empty names, which fail here.
  if (lastComponent(macos) != "MacOS" || lastComponent(contents) != "Contents") return "";
  std::string bundle = parentOf(contents);
  // A bundle has a name before its extension.
  if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return "";
  return bundle;
}

}  // namespace hv
