#include "main/hold/give_back.h"

#include "main/uninstall/cleanup.h"
#include "platform/files/files.h"

namespace hv {

std::string heldCopy(const std::string& part) { return part + ".hv"; }

std::string goneCopy(const std::string& part) { return part + ".hv-gone"; }

void giveBack(const std::string& part) {
  const std::string held = heldCopy(part);
  // Presence is judged without following links: a link is a thing in its own right here.
  if (nothingAt(held)) return;
  if (!nothingAt(part)) {
    removeTree(held);
    return;
  }
  // A move, never a replacement: should the updater recreate the part right now, its
  // new work stays and the held copy waits for the next hold to clear it.
  // Back for good before the mark that records the hold is removed.
  if (platform::renameNew(held, part) == 0) (void)platform::flushParent(part);
}

}  // namespace hv
