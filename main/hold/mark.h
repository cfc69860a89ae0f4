// The hold mark as a later setup window reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace hv {

// What a mark says. Anything missing or of the wrong kind reads as 0; a mark that is not
// a JSON object says nothing at all.
struct HoldMark {
  int32_t holder = 0;  // the setup window that held
  int32_t frozen = 0;  // the update helper it stopped
  // The copies of the app it held for; absent when the mark carries no such list.
  std::optional<std::set<int32_t>> heldFor;
  // Where the work stands once the holder's exchange has gone through: the new copy at
  // `path` (its device and inode), or, without `arriving`, nothing at `path`. Absent when
  // the mark names no exchange, or names it in a way that can't be checked.
  struct Ends {
    std::string path;
    bool arriving = false;
    uint64_t dev = 0, ino = 0;
  };
  std::optional<Ends> ends;
};
HoldMark readHoldMark(std::string_view text);

}  // namespace hv
