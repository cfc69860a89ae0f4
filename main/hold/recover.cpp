// At start-up: give back what a setup window that ended abruptly still held.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/hold/mark.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/files/files.h"
#include "platform/world.h"

namespace hv {
namespace {

// A mark is a few dozen bytes; anything far larger is not one.
constexpr size_t kMarkLimit = 1 << 20;

HoldMark readMark(const std::string& path) {
  // Read only as a regular file, and without waiting: a pipe put at the mark's name
  // must not hold the start-up.
  std::optional<std::string> text = platform::readRegular(path, kMarkLimit);
  if (!text) return {};
  return readHoldMark(*text);
}

// Whether the exchange the holder recorded has gone through: the new copy it named
// stands at the path, or, when it named none, nothing does.
bool wentThrough(const std::optional<HoldMark::Ends>& ends) {
  if (!ends) return false;
  if (!ends->arriving) return nothingAt(ends->path);
  struct stat st;
  if (::lstat(ends->path.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == ends->dev &&
         static_cast<uint64_t>(st.st_ino) == ends->ino;
}

}  // namespace

void Setup::recoverHold() {
  const std::string path = holdMark();
  if (nothingAt(path)) return;
  const HoldMark mark = readMark(path);

  // The holder still runs as a setup window: its hold is its own business.
  int32_t holder = mark.holder;
  if (holder > 0 && holder != ::getpid() && isSetup(holder)) return;

  std::string outcome = "none";
  int32_t f = mark.frozen;

  // The holder ended after its exchange went through: the update waited on a copy that
  // is replaced or gone. It is discarded, and the helper taken away, as the end of that
  // run would have done; giving it back would let it go over the new copy.
  if (wentThrough(mark.ends)) {
    for (const std::string& part : updateParts()) {
      removeTree(heldCopy(part));
      removeTree(goneCopy(part));
    }
    if (helperJob()) {
      dropHelper(f >= 1 && helperPid() == f ? f : 0);
      outcome = "taken away";
    }
    (void)platform::removeFile(path);
    walk("discarded the update an earlier window held for a copy since replaced or removed "
         "\u00B7 helper " + outcome);
    return;
  }

  for (const std::string& part : updateParts()) {
    giveBack(part);
    // The rest of a deletion the earlier window did not finish.
    removeTree(goneCopy(part));
  }

  // Only the very process the job still names, and only while it is stopped.
  if (f >= 1 && isStopped(f) && helperPid() == f) {
    // A mark without the list of copies it held for names none that could need it gone.
    if (!mark.heldFor || helperMayGoOn(*mark.heldFor)) {
      platform::world().signal(f, SIGCONT);
      outcome = "let go on";
    } else {
      dropHelper(f);
      outcome = "taken away";
    }
  }

  (void)platform::removeFile(path);
  walk("given back what an earlier window held \u00B7 helper " + outcome);
}

}  // namespace hv
