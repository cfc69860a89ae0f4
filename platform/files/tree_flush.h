// Flushing a whole tree that another program wrote (the copy tool run as a child), so
// that it is as durable as the copy made in process before anything exposes it.
#pragma once

#include <optional>
#include <string>

#include "platform/files/tree_copy.h"

namespace hv::platform {

// Flushes every file and folder of the folder `top` (never following a link below it),
// each folder after what is inside it, up to `threads` at once (0: the Flusher's many) so
// that the journal commits their flushes together. An item this account
// cannot open is covered by a flush of the whole file system instead. Nothing when all
// is on the disk; else why not (`unflushed` set for a flush the disk refused, with the
// item's path below `top`).
std::optional<CopyFailure> flushTree(const std::string& top, unsigned threads = 0);

}  // namespace hv::platform
