// Giving back one part of the update helper's work that a hold set aside.
#pragma once

#include <string>

namespace hv {

// Where a part waits while it is held: its own path with ".hv" appended.
std::string heldCopy(const std::string& part);

// Where anything of `part` goes just before it is deleted: its own path with ".hv-gone"
// appended. A deletion cut short (the program killed partway) leaves its rest there,
// never at the part's path or the held copy's, so nothing ever gives back half an update.
// Whatever is found there is only ever deleted.
std::string goneCopy(const std::string& part);

// Puts the held copy of `part` back: nothing when there is no held copy; the held copy
// deleted when the part is there again (what the updater wrote since wins); otherwise
// the held copy moved back to the part's path. Errors are ignored; runs to its end on
// the calling thread.
void giveBack(const std::string& part);

}  // namespace hv
