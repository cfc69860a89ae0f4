// Whether an existing copy can be replaced or removed from this account. The tests run
// in a fixed order and the first that decides gives the answer; a lock flag on the item
// itself is told apart (the user can lift it) from everything else that stands in the way.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "main/constants.h"
#include "main/location/location.h"
#include "platform/files/files.h"

namespace hv {

std::optional<Block> blocked(const std::string& path) {
  auto item = platform::fileStatus(path);
  if (!item) return std::nullopt;  // nothing there: nothing blocks
  std::string parent = parentOf(path);
  auto folder = platform::fileStatus(parent);
  if (!folder) return std::nullopt;

  if (item->locked) return Block::locked;
  if (folder->locked) return Block::theirs;
  if (!platform::mayAccess(parent, W_OK | X_OK)) return Block::theirs;
  uid_t me = ::geteuid();
  if ((folder->mode & S_ISVTX) && me != item->uid && me != folder->uid) return Block::theirs;
  // A file or a link goes with a rename or an unlink once the folder allows it.
  if (!S_ISDIR(item->mode)) return std::nullopt;
  if (!platform::mayAccess(path, R_OK | W_OK | X_OK)) return Block::theirs;

  // Everything inside has to go too: one locked entry, or one folder this account can't
  // fully open, would stop a removal half way.
  // The walk is shared among the cores, so what it finds is set from several threads;
  // whatever stands in the way gives the same answer.
  std::atomic<bool> found{false};
  bool walked = platform::walkTree(path, false, [&](platform::WalkEntry& e) {
    auto s = platform::quickStatusAt(e.dir, e.name, false);
    if (!s) return platform::WalkStep::skip;
    if (s->locked) {
      found = true;
      return platform::WalkStep::stop;
    }
    if (S_ISDIR(s->mode)) {
      if (!platform::mayAccessAt(e.dir, e.name, R_OK | W_OK | X_OK)) {
        found = true;
        return platform::WalkStep::stop;
      }
      e.type = DT_DIR;
    } else if (e.type == DT_UNKNOWN) {
      e.type = DT_REG;  // anything but a folder: the walk needn't look again
    }
    return platform::WalkStep::go;
  }, [&](const platform::WalkEntry&, int) {
    // A folder inside that cannot be opened or listed, for whatever reason, would stop
    // a removal half way just the same: the answer comes before anything is deleted.
    found = true;
    return platform::WalkStep::stop;
  }, 0);
  if (!walked || found) return Block::theirs;
  return std::nullopt;
}

}  // namespace hv
