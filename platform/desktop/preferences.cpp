#include "platform/desktop/preferences.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/data/paths.h"
#include "platform/files/files.h"

namespace hv::platform {
namespace {

// Changes set and not yet on disk, by file (not by domain name, so that a change of home
// never carries a change over to another user's file). An empty value removes its key.
struct Pending {
  std::mutex lock;
  std::map<std::string, std::map<std::string, Plist>> changes;
};

Pending& pending() {
  static Pending p;
  return p;
}

// The file's dictionary as it is on disk, with its format: an absent or empty file is an
// empty dictionary (a new file is binary, as the Mac writes them); a file that cannot be
// read as a dictionary gives nothing, so that it is never written over.
Plist storedDict(const std::string& file, PlistFormat& format) {
  format = PlistFormat::binary;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? Plist::dict() : Plist();
  if (S_ISREG(st.st_mode) && st.st_size == 0) return Plist::dict();
  Plist root = Plist::readFile(file, plistLimit::preferences, &format);
  return root.isDict() ? std::move(root) : Plist();
}

// Makes the preferences folder (and the Library above it) inside an existing home.
void makeFolder(const std::string& folder) {
  std::string library = parentOf(folder);
  if (::mkdir(library.c_str(), 0700) != 0 && errno != EEXIST) return;
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

std::string preferencesFile(const std::string& domain) {
  if (!plainEntryName(domain)) return {};
  return join(join(home(), "Library/Preferences"), domain + ".plist");
}

Plist copyAppValue(const std::string& key, const std::string& domain) {
  std::string file = preferencesFile(domain);
  if (file.empty()) return {};
  {
    Pending& p = pending();
    std::lock_guard<std::mutex> guard(p.lock);
    auto f = p.changes.find(file);
    if (f != p.changes.end()) {
      auto k = f->second.find(key);
      if (k != f->second.end()) return k->second;
    }
  }
  Plist root = Plist::readFile(file, plistLimit::preferences);
  return copyOf(root.at(key));
}

void setAppValue(const std::string& key, const Plist& value, const std::string& domain) {
  std::string file = preferencesFile(domain);
  if (file.empty()) return;
  Pending& p = pending();
  std::lock_guard<std::mutex> guard(p.lock);
  p.changes[file][key] = value;
}

bool appSynchronize(const std::string& domain) {
  std::string file = preferencesFile(domain);
  if (file.empty()) return false;
  Pending& p = pending();
  std::lock_guard<std::mutex> guard(p.lock);
  auto f = p.changes.find(file);
  if (f == p.changes.end()) return true;
  PlistFormat format;
  Plist root = storedDict(file, format);
  if (!root) return false;
  for (const auto& [key, value] : f->second) {
    if (value) {
      root.set(key, value);
    } else {
      root.remove(key);
    }
  }
  makeFolder(parentOf(file));
  if (!root.writeFile(file, format)) return false;
  p.changes.erase(f);
  return true;
}

}  // namespace hv::platform
