// The pieces of one item's copy that the tree copy puts together: moving a file's data
// inside the kernel with its holes kept, and giving the new item the owner, extended
// attributes, mode and times of the old one.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace hv::platform::copying {

// What the file systems of one copy turned out not to offer, learnt once and then not
// asked again for the rest of the copy.
struct Movers {
  std::atomic<bool> noClone{false};
  std::atomic<bool> noRange{false};
  std::atomic<bool> noSendfile{false};
};

// Copies the first `size` bytes of `in` into the empty file `out`, keeping holes as holes,
// and gives `out` that length. 0, or the error number; ECANCELED once `stop` is set.
// `buffer` is used (and sized) only when the kernel cannot move the data itself. The bytes
// written are added to `counted` as they go, and the rest of the length once it is given.
int copyData(int in, int out, int64_t size, const std::atomic<bool>& stop, Movers& movers,
             std::vector<char>& buffer, std::atomic<int64_t>& counted);

// Makes the empty file `out` share every block of `in`, where the file system can: 0, or
// the error number. A file system that can't is remembered in `movers`, and not asked again.
int cloneWhole(int in, int out, Movers& movers);

// Gives the open item `out` what `st` and the open item `in` say, as far as an app bundle
// needs it: the group when it is one of this account's (the owner stays this account),
// the extended attributes but the quarantine mark and the `security.*` and `trusted.*`
// ones, the mode without set-id bits, then the times, last, so that nothing after them
// changes them. A failure to keep a group or an attribute is passed over, as the plain
// copy tool does; 0, or the error number of a mode or times that would not take.
int copyAttributes(int in, int out, const struct stat& st, std::vector<char>& scratch);

// The same for the entry `name` of the open folders `fromDir` and `toDir`, which is not
// opened: a symbolic link (whose mode no one can set) or a special file.
int copyAttributesAt(int fromDir, int toDir, const char* name, const struct stat& st,
                     std::vector<char>& scratch);

// The mode a copy of an item described by `st` ends with: its own, without set-id bits.
mode_t keptMode(const struct stat& st);

}  // namespace hv::platform::copying
