// The download-quarantine mark, kept as the extended attribute "user.com.apple.quarantine"
// here. A copy of the app must not carry it into place, or its first start would be
// treated as that of a download.
#pragma once

#include <string>

namespace hv::platform {

inline constexpr const char* quarantineAttribute = "user.com.apple.quarantine";

// Takes the mark off `top` and off every item below it. Symbolic links are never
// followed, at the top or inside the tree: a link is treated as itself, so nothing outside
// the tree is touched. Blocking; callers run it off the main thread. Answers true when no
// item is left carrying the mark as far as the walk could see (an item that never had it
// is fine, as is a file system without extended attributes), false when a removal failed
// or `top` is missing.
bool removeQuarantine(const std::string& top);

}  // namespace hv::platform
