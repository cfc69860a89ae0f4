// How many bytes of file data lie below a folder, and how many the volume can still take.
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "main/location/location.h"
#include "platform/files/files.h"

namespace hv {

int64_t dirBytes(const std::string& path) {
  // One sum per thread of the walk, each on its own cache line, added up at the end.
  struct alignas(64) Sum {
    int64_t bytes = 0;
  };
  std::array<Sum, platform::kMostWalkThreads> sums{};
  // The top is followed when it is a link: the caller names the folder to measure.
  // Below it nothing is followed, so a link to a large file adds nothing.
  platform::walkTree(
      path, true,
      [&](platform::WalkEntry& e) {
        if (e.type == DT_REG || e.type == DT_UNKNOWN) {
          if (auto s = platform::quickStatusAt(e.dir, e.name, true)) {
            if (S_ISREG(s->mode)) sums[e.worker].bytes += s->size;
            if (e.type == DT_UNKNOWN) e.type = S_ISDIR(s->mode) ? DT_DIR : DT_REG;
          } else {
            return platform::WalkStep::skip;  // unreadable: left out of the sum
          }
        }
        return platform::WalkStep::go;
      },
      {}, 0);
  int64_t sum = 0;
  for (const Sum& s : sums) sum += s.bytes;
  return sum;
}

Task<int64_t> dirBytesAway(std::string path) {
  // Named before the await: GCC 12 destroys a lambda written inside co_await twice.
  auto measure = [path = std::move(path)] { return dirBytes(path); };
  co_return co_await offMain(std::move(measure));
}

std::optional<int64_t> freeBytes(const std::string& path) {
  std::string at = path;
  if (at.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    at = tmp && *tmp ? tmp : "/tmp";
  }
  auto folder = ancestor(at);
  if (!folder) return std::nullopt;
  // There is no separate figure for space the system could free on request, so the
  // plain available capacity serves alone.
  return platform::volumeFree(*folder);
}

bool room(int64_t size, const std::optional<int64_t>& free) {
  if (!free) return true;  // an unknown free space never stops an install
  return size + roomMargin < *free;
}

}  // namespace hv
