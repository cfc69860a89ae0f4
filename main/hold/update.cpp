// Holding the update helper for the length of one install or uninstall: its process
// stopped, its work set aside, the hold recorded in the mark; and the three ways a hold
// ends (the update discarded, the helper taken away, or everything given back).
#include <unistd.h>

#include <csignal>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/files/files.h"
#include "platform/world.h"

namespace hv {
namespace {

constexpr int kFreezeAttempts = 3;
constexpr int kStateReads = 25;
constexpr double kStateSleep = 0.02;
constexpr int kJobReads = 30;
constexpr double kJobSleep = 0.1;

// Only once what the mark guards is on the disk (given back, or discarded: the changes
// of names before it); the removal is flushed in turn.
void dropMark(const std::string& path) { (void)platform::removeFile(path); }

// Deletes `what` (the part of the updater's work `part`, or its held copy) so that a kill
// at any moment leaves it whole or gone: it is first renamed to the part's throwaway
// name beside it, and only that is deleted.
Task<void> discard(std::string what, std::string part) {
  const std::string gone = goneCopy(part);
  if (!nothingAt(gone)) co_await removeAway(gone);
  if (platform::renameNew(what, gone) == 0) {
    co_await removeAway(gone);
  } else if (!nothingAt(what)) {
    // It cannot be moved in its own folder: deleting it where it is is all that is left.
    co_await removeAway(what);
  }
}

}  // namespace

Task<void> Setup::holdUpdate() {
  if (holding) co_return;
  holding = true;
  heldFor = halvikPids();
  holdEnds.reset();

  if (helperJob()) {
    frozen = co_await freezeHelper();
    // Registered but not stoppable: without its job it cannot start an update either.
    if (frozen == 0) co_await removeHelper(0);
  }

  std::vector<std::string> present;
  for (const std::string& part : updateParts())
    if (!nothingAt(part)) present.push_back(part);
  if (frozen == 0 && present.empty()) co_return;

  // The mark comes before anything is moved, so a crash in between leaves a trace.
  markHold();
  for (const std::string& part : present) {
    const std::string held = heldCopy(part);
    // A held copy still here is from a hold that could not give it back; it is stale.
    // Deleted where it is: while the part is there, nothing ever gives it back.
    if (!nothingAt(held)) co_await removeAway(held);
    // Never over something that appeared at the held copy's name meanwhile.
    if (platform::renameNew(part, held) == 0) {
      heldParts.push_back(part);
      crashPoint("held-part", "a part of the update's work just set aside, the rest not yet");
    } else {
      // What cannot be set aside must not be put into place either.
      co_await discard(part, part);
    }
  }
  crashPoint("held", "the update's work just set aside");
}

Task<int32_t> Setup::freezeHelper() {
  platform::World& w = platform::world();
  for (int attempt = 1; attempt <= kFreezeAttempts; ++attempt) {
    int32_t pid = helperPid();
    if (pid < 1) {
      frozen = 0;
      if (attempt > 1) dropMark(holdMark());
      co_return 0;
    }
    // The mark names the helper before it is stopped: a crash right after the stop
    // must leave enough for a later window to let it go on.
    frozen = pid;
    markHold();
    if (w.signal(pid, SIGSTOP) != 0) {
      frozen = 0;
      dropMark(holdMark());
      co_return 0;
    }
    crashPoint("freeze", "the helper just held stopped");
    for (int read = 0; read < kStateReads; ++read) {
      auto record = w.procRecord(pid);
      if (!record || !record->stopped) co_await pause(kStateSleep);
    }
    // Stopped, and still the job's own process (not one that replaced it meanwhile).
    if (isStopped(pid) && helperPid() == pid) co_return pid;
    w.signal(pid, SIGCONT);
  }
  frozen = 0;
  dropMark(holdMark());
  co_return 0;
}

Task<void> Setup::removeHelper(int32_t pid) {
  dropHelper(pid);
  for (int read = 0; read < kJobReads; ++read)
    if (helperJob()) co_await pause(kJobSleep);
}

Task<void> Setup::updateGone() {
  if (!holding) co_return;
  holding = false;
  if (helperJob()) {
    int32_t pid = frozen >= 1 && helperPid() == frozen ? frozen : 0;
    co_await removeHelper(pid);
  }
  crashPoint("gone-helper", "the helper just taken away, the held update not yet discarded");
  frozen = 0;
  heldFor.clear();
  // What the updater wrote at the parts' own paths since the hold began stays.
  const std::vector<std::string> parts = heldParts;
  for (const std::string& part : parts) co_await discard(heldCopy(part), part);
  heldParts.clear();
  holdEnds.reset();
  dropMark(holdMark());
}

void Setup::lostPlace() {
  if (!holding) return;
  if (frozen > 0 && helperPid() == frozen) {
    dropHelper(frozen);
    walk("the update's helper is taken away: the app it waits on is no longer in its place");
  }
  // The mark keeps naming the killed helper until updateBack; recovery would find it gone.
  frozen = 0;
}

void Setup::updateBack() {
  if (!holding) return;
  holding = false;
  for (const std::string& part : heldParts) giveBack(part);
  heldParts.clear();
  crashPoint("give-back", "the update's work just given back, the helper still stopped");
  if (frozen > 0 && helperPid() == frozen) {
    if (helperMayGoOn(heldFor)) {
      platform::world().signal(frozen, SIGCONT);
      walk("the update's helper goes on waiting");
    } else {
      dropHelper(frozen);
      walk("the update's helper is taken away: a Halvik opened since it was held");
    }
  }
  frozen = 0;
  heldFor.clear();
  holdEnds.reset();
  dropMark(holdMark());
}

}  // namespace hv
