// Walking and deleting folder trees of any depth with a bounded number of descriptors and
// a bounded listing buffer.
//
// Only the deepest few folders of the current path are held open. A folder above them is
// reached again through ".." of the one below and accepted only when its device and inode
// are the ones met on the way down, so a tree moved while it is walked ends the walk
// instead of leading it elsewhere. Every folder is entered by openat relative to its
// parent with O_NOFOLLOW and O_DIRECTORY: a link is never followed, and a folder on
// another file system (a mount inside the tree) is never entered. What is kept per level
// of the current path is its device, inode, listing position and name, so memory grows
// with the path's length only, never with a buffer per level.
//
// The unit of work is one folder named by (open parent, name, device, inode); a second
// thread can be handed such a unit and re-open it the same way.
#pragma once

#include <sys/types.h>

#include <functional>

namespace hv::platform {

// One entry met by a walk.
struct WalkEntry {
  int dir = -1;            // the open folder holding the entry
  const char* name = "";   // its name there
  unsigned char type = 0;  // DT_* from the listing; DT_UNKNOWN when the file system is silent
  int depth = 1;           // 1 for entries directly below the top
  unsigned worker = 0;     // which thread of a walk over every core met it (0 to threads - 1),
                           // for tallies kept per thread; 0 on a one-thread walk
};

// What the visitor wants next.
enum class WalkStep {
  go,    // carry on, descending into the entry when it is a folder
  skip,  // carry on, but do not descend into this entry
  stop,  // end the walk now
};

// Called once per entry, before what lies inside it. A visitor that learns the entry's
// type itself (after a stat) may fill in `type` when the listing left it DT_UNKNOWN, so
// the walk does not stat again.
using WalkVisit = std::function<WalkStep(WalkEntry&)>;
// Called when a folder below the top cannot be entered or listed, with the error number;
// the folder is then passed over unless the answer is stop.
using WalkTrouble = std::function<WalkStep(const WalkEntry&, int error)>;
// Called after everything inside a folder entry was visited, with the entry again.
using WalkLeave = std::function<void(const WalkEntry&)>;

struct WalkHooks {
  WalkVisit visit;
  WalkTrouble trouble;  // optional
  WalkLeave leave;      // optional
};

// How a walk ended.
enum class WalkEnd {
  done,     // every entry was visited (folders passed over were told to `trouble`)
  stopped,  // a hook said stop
  lost,     // the tree moved under the walk (a folder above was no longer the same one),
            // or the listing buffer could not be had: the rest was not visited
};

// Walks everything below the open folder `top` (which stays open and is not closed),
// hidden entries included, in pre-order. Folders on another device than `top` are not
// entered.
WalkEnd walkOpenFolder(int top, const WalkHooks& hooks);

// The most threads a walk or deletion over every core uses: WalkEntry::worker stays below.
constexpr unsigned kMostWalkThreads = 8;

// Walks everything below the open folder `top` as walkOpenFolder does, with the work
// shared among up to `threads` threads (0: one per core), the caller's included. `visit`
// and `trouble` may then be called from several threads at once (WalkEntry::worker tells
// them apart), in no order but a folder before what lies inside it; `leave` is not
// called. A hook's stop ends the walk on every thread. The guarantees are those of
// walkOpenFolder: no link followed, no other file system entered, a bounded number of
// descriptors. Folders near the top are held open while descriptors allow, and each is
// listed once from start to end; deeper ones are walked by the thread that met them.
WalkEnd walkOpenFolderShared(int top, const WalkHooks& hooks, unsigned threads = 0);

// Deletes everything inside the open folder `top` (not `top` itself), never following a
// link and never leaving the file system of `top`. Errors are passed over; a listing
// that fails part way is read once more. False when something could not be deleted or
// the tree moved under the deletion.
//
// The work is shared among up to `threads` threads (0: one per core), the caller's
// included: folders near the top are handed out whole while descriptors allow, deeper
// ones are emptied by the thread that met them. Unlinking in one folder is serialised by
// the kernel, so spreading works across folders, not across the entries of one.
bool emptyOpenFolder(int top, unsigned threads = 0);
// The same on the calling thread alone.
bool emptyOpenFolderOnOneThread(int top);

// Opens the folder `name` below the open folder `dir` for listing, never through a link
// and without touching its access time where that is allowed: a descriptor, or -1 with
// errno.
int openFolderBelow(int dir, const char* name);
// "." or "..".
bool isDot(const char* name);
// The error of opening a folder that is a link or no folder at all.
bool linkOrNotDir(int error);

namespace treeTesting {
// Runs after a folder was listed and before one of its sub-folders is opened, with the
// folder's descriptor and the sub-folder's name: a test swaps the sub-folder for a link
// there. Set only by tests, before any walk runs.
inline std::function<void(int dir, const char* name)> beforeEntering;
}  // namespace treeTesting

}  // namespace hv::platform
