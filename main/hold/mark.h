// The hold mark as a later setup window reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace hv {

// What a mark says. Anything missing or of the wrong kind reads as 0; a mark that is not
// a JSON object says nothing at all.
struct HoldMark {
  int32_t holder = 0;  // the setup window that held
  int32_t frozen = 0;  // the update helper it stopped
  // The copies of the app it held for; absent when the mark carries no such list.
  std::optional<std::set<int32_t>> heldFor;
};
HoldMark readHoldMark(std::string_view text);

}  // namespace hv
