// What the walks over a tree share among themselves (not for use outside platform/files/tree*):
// how many descriptors and threads a walk over every core may take, and the bounded
// one-thread walk started on a folder met deep inside a larger walk.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/files/tree.h"

namespace hv::platform::treeParts {

// Units alive at once, each holding one descriptor: enough to keep every core busy on
// a bundle's folders.
constexpr int kMostUnits = 64;
constexpr unsigned kMostThreads = kMostWalkThreads;
// The descriptors one thread's one-thread walk may hold: its sixteen open levels, the
// folder it works on, and one being opened.
constexpr int kWalkDescriptors = 18;

// The units and threads a walk over every core may use: together they hold at most half
// the descriptors the process may have, leaving the rest to the program around them.
struct Budget {
  int units;
  unsigned threads;
};

inline Budget budgetFor(unsigned asked) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = std::clamp(asked == 0 ? cores : asked, 1u, kMostThreads);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return {kMostUnits, threads};
  const int half = static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, 4096));
  const int units = std::clamp(half / 4, 1, kMostUnits);
  const int room = std::max(1, (half - units) / kWalkDescriptors);
  return {units, std::min(threads, static_cast<unsigned>(room))};
}

// Whether the entry is a folder, with one stat when the listing did not say (the type
// learnt is filled in).
bool isFolder(WalkEntry& e);

// Opens the folder the entry names, to walk into it: never through a link, never onto
// another file system. Answers its descriptor, with its status in `st`, or -1 with the
// reason in `error` (EXDEV for a mount inside the tree).
int enterFolder(const WalkEntry& e, dev_t device, struct stat& st, int& error);

// Walks everything below the open folder `fd`, which is the folder `as` met by a larger
// walk: depths go on from its depth, entries carry its worker, and a failure to list
// `fd` itself is told to `hooks.trouble` about `as` (the walk is then done, or stopped).
// It ends, stopped, at the next entry once `halted` is set.
WalkEnd walkFolderMet(int fd, const WalkHooks& hooks, const WalkEntry& as,
                      const std::atomic<bool>& halted);

}  // namespace hv::platform::treeParts
