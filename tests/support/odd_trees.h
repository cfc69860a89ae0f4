// Trees with the odd things an app bundle may hold: modes and times, closed folders,
// special files, names no text encoding allows, deep nesting, link loops, holes, hard
// links, other owners and extended attributes. The copy and the removal are both tried
// on every one of them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hv::testing {

struct OddTree {
  const char* what;
  std::function<void(const std::string&)> make;  // lays the tree out in this folder
};

std::vector<OddTree> oddTrees();

// Sets a path's modification time (and an access time before it), not following a link.
void setTimes(const std::string& path, long long mtime, long nanos);
// Sets an extended attribute on a path, not following a link.
void mark(const std::string& path, const char* name, const std::string& value);
// An access list in the kernel's own form, naming `user`.
std::string accessList(uid_t user);
// A large file with data at the start, in the middle and (unless `endInHole`) the end.
void sparseFile(const std::string& path, off_t size, bool endInHole);

}  // namespace hv::testing
