// Whether a property list's bytes are safe to hand to libplist, judged without building
// anything: nesting no deeper than plistMaxDepth, no array or dictionary reached twice
// (shared or in a cycle), dictionary keys that are strings without a zero character, and
// a binary list whose offsets and references all stay inside the file.
#pragma once

#include <string_view>

namespace hv::platform {

// Far deeper than any Info.plist, job or Dock record, and shallow enough for libplist's
// recursion to stay well inside a thread's stack.
inline constexpr int plistMaxDepth = 64;

bool plistShapeOk(std::string_view bytes);

}  // namespace hv::platform
