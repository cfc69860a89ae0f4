/*
 * Predicts how an install or uninstall would end by running a ladder of tests in which the first
 * one to fail picks the Outcome. Both functions begin with the lock, since trouble there or
 * another holder settles the answer before any folder is looked at. When nothing fails, they end
 * in the success builders of command/outcome.cpp with check set to true, which gives a "would-"
 * action.
 */
#include "command/check.h"

#include "main/apps/copies.h"
#include "main/apps/discovery.h"
#include "main/location/location.h"
#include "main/log.h"
#include "platform/processes/lock_probe.h"

namespace hv::command {
namespace {

constexpr const char* kRunning =
    "Halvik is running: the real run would ask it to quit first, and wait for it.";

bool held(const Setup& setup) { return platform::flockHolder(setup.lockPath()).has_value(); }

}  // namespace

Outcome checkInstall(const Setup& setup, const Command& c, Terminal& terminal) {
  if (std::optional<std::string> trouble = setup.lockTroubleAhead()) return outcome::failed(*trouble);
  if (held(setup)) return outcome::busy(setup.busyText);
  if (setup.payload.empty() || !exists(setup.payload)) return outcome::failed(kIncomplete);
  // Without --dir the default folder goes through the same tests as a typed one. Refusals quote
  // this text, because a path that fails to normalize leaves nothing else to show.
  const std::string given = c.dir.value_or(defaultDir());
  std::optional<std::string> folder = normalize(given);
  if (!folder) return outcome::refused(forLog(refusal::notAppFolder, given, appRoots()), {}, {});
  // In test mode the install judges the folder by where it really is.
  if (!folderInTest(*folder))
    return outcome::refused(forLog(refusal::notAppFolder, given, appRoots()), {}, {});
  std::optional<std::string> dest = target(*folder);
  if (!dest) return outcome::refused(forLog(refusal::namesTaken, *folder, appRoots()), {}, {});
  const bool there = isCopy(*dest);
  // Stays empty when what is at dest is not a copy, even though something may exist there.
  const std::optional<std::string> previous = there ? versionOf(*dest) : std::nullopt;
  const std::optional<std::string> version = versionOf(setup.payload);
  // Tested ahead of room and write access, so a current copy counts as success even on a full
  // disk.
  if (c.ifNeeded && there && current(setup.payload, *dest, !c.noDock))
    return outcome::alreadyCurrent(*dest, previous);
  // The floor of 1 makes a payload measured as 0 bytes still ask for some room.
  if (!room(std::max<int64_t>(dirBytes(setup.payload), 1), freeBytes(*folder)))
    return outcome::refused(refusal::noRoom, dest, previous);
  if (!canWrite(*folder) || !canHold(*folder))
    return outcome::refused(forLog(refusal::cannotPlace, *folder, appRoots()), dest, previous);
  // Asks exists rather than `there`, so an item that isCopy rejects is still tested for a block.
  if (exists(*dest)) {
    if (std::optional<Block> block = blocked(*dest)) {
      return outcome::refused(*block == Block::locked
                                  ? std::string(refusal::lockedInstall)
                                  : forLog(refusal::theirsInstall, *dest, appRoots()),
                              dest, previous);
    }
  }
  // Reached only after every refusal, and a note leaves the exit code at 0.
  if (!halvikPids().empty()) terminal.note(kRunning);
  Outcome o = outcome::installed(*dest, version, exists(*dest), previous, true);
  return o;
}

Outcome checkUninstall(const Setup& setup, const Command& c, Terminal& terminal) {
  if (std::optional<std::string> trouble = setup.lockTroubleAhead()) return outcome::failed(*trouble);
  if (held(setup)) return outcome::busy(setup.busyText);
  const std::optional<std::string>& target = setup.A.dir;
  // The empty target is tested first because the later tests dereference it. The outcome names
  // --dir as typed, not the resolved target.
  if (!target || !inTest(*target) || !isFolderAt(*target, false) || !isOurs(*target))
    return outcome::absent(c.dir ? std::optional<std::string>(*c.dir) : std::nullopt, c.ifPresent);
  const std::optional<std::string> version = versionOf(*target);
  if (std::optional<Block> block = blocked(*target)) {
    return outcome::refused(
        *block == Block::locked ? refusal::lockedUninstall : refusal::theirsUninstall, target,
        version);
  }
  if (!halvikPids().empty()) terminal.note(kRunning);
  return outcome::removed(*target, version, true);
}

}  // namespace hv::command
