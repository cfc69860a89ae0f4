#include "platform/files/tree_flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/flusher.h"
#include "platform/files/tree.h"

namespace hv::platform {
namespace {

std::string joined(const std::vector<std::string>& chain, size_t depth, const char* name) {
  std::string out;
  for (size_t i = 0; i < depth && i < chain.size(); ++i) out += chain[i] + "/";
  return out + name;
}

}  // namespace

std::optional<CopyFailure> flushTree(const std::string& top, unsigned threads) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return CopyFailure{errno, "", false};
  Flusher flusher(threads == 0 ? 64 : threads);
  bool wholeVolume = false;  // something could not be opened: flush the file system too
  bool refused = false;

  // Opened here, one at a time (an open costs little), and flushed on the flusher's
  // threads, many at once.
  auto add = [&](int dir, const char* name, std::string rel) {
    int item = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (item < 0) {
      // A link holds nothing to flush, and its name is its folder's; a socket can't be
      // opened and has nothing to flush either.
      if (errno != ELOOP && errno != ENXIO) wholeVolume = true;
      return;
    }
    if (!flusher.add(item, std::move(rel))) refused = true;
  };

  // The names of the folders on the way down to the entry being visited.
  std::vector<std::string> chain;
  WalkHooks hooks;
  hooks.visit = [&](WalkEntry& e) {
    const size_t depth = static_cast<size_t>(e.depth);
    chain.resize(depth - 1);
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(e.dir, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = IFTODT(st.st_mode);
    }
    if (e.type == DT_DIR) {
      chain.push_back(e.name);  // flushed on the way back up, after what is inside
    } else if (e.type == DT_REG) {
      add(e.dir, e.name, joined(chain, depth - 1, e.name));
    }
    return refused ? WalkStep::stop : WalkStep::go;
  };
  hooks.trouble = [&](const WalkEntry&, int) {
    wholeVolume = true;
    return WalkStep::skip;
  };
  hooks.leave = [&](const WalkEntry& e) {
    if (!refused) add(e.dir, e.name, joined(chain, static_cast<size_t>(e.depth) - 1, e.name));
  };
  const WalkEnd end = walkOpenFolder(fd, hooks);
  if (!refused) {
    // The top, last.
    int self = ::dup(fd);
    if (self < 0) {
      wholeVolume = true;
    } else {
      (void)flusher.add(self, "");
    }
  }
  std::optional<CopyFailure> out = flusher.finish();
  if (!out && end == WalkEnd::lost) out = CopyFailure{ESTALE, "", false};
  if (!out && wholeVolume) {
    if (int error = flushVolume(fd)) out = CopyFailure{error, "", true};
  }
  ::close(fd);
  return out;
}

}  // namespace hv::platform
