// The middle of an install: a complete, checked copy of the payload is made next to the
// destination under a hidden name, and only then exchanged for the installed copy by two
// renames in the same folder. The slow, stoppable work never touches the destination.
#include "main/install/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "main/apps/copies.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/data/text.h"
#include "platform/files/files.h"
#include "platform/files/quarantine.h"
#include "platform/files/reuse.h"
#include "platform/files/seal.h"
#include "platform/files/tree_copy.h"
#include "platform/files/tree_flush.h"
#include "platform/files/working_copy.h"
#include "platform/processes/child.h"

namespace hv {
namespace {

constexpr const char* stopped = "Something stopped the installation before it finished.";
// The disk took the new copy but would not say it is kept: a power cut could leave it
// empty, so it is never put in place.
constexpr const char* unsaved =
    "Halvik couldn\u2019t be saved safely on that disk, so nothing was changed. Check the "
    "disk or choose another location, then try again.";
// Where the test-mode crash point inside a copy made in process is taken: some files in.
constexpr int kCrashAfterFiles = 100;

// Waits for the copy on a background thread, then ends the sampling loop's pause, so the
// end of the copy is seen at once rather than at the next look. The copy is work that
// will come back to the main thread, so a test's virtual clock stands still until it has
// ended.
Task<void> watchCopy(std::shared_ptr<platform::Stoppable> tool, PauseCancel ended) {
  auto waitForIt = [tool] { (void)tool->wait(); };
  co_await offMain(std::move(waitForIt));
  ended.cancel();
}

// The log line for a rename that found something else under the name it renamed.
void logSwap(const std::string& at, int undo) {
  if (undo)
    logFailure(
        "something else took a name of the exchange meanwhile, and could not be given its "
        "name back from " +
            platform::printable(at),
        undo);
  else
    logLine("something else took a name of the exchange meanwhile; it has its name back");
}

// What of the installed copy at `dest` an update from `payload` may keep as it is, worked
// out on a background thread: nothing unless the payload is sealed and the installed copy
// is the app itself (no link) and this account's.
Task<std::shared_ptr<const platform::Earlier>> reusableAway(std::string dest, std::string payload) {
  if (!isCopy(dest)) co_return nullptr;
  auto plan = [dest, payload, record = installRecord(dest)] {
    std::optional<platform::Seal> seal = platform::readSeal(payload);
    return seal ? platform::planReuse(*seal, payload, dest, record, ::geteuid())
                : platform::ReusePlan{};
  };
  platform::ReusePlan found = co_await offMain(std::move(plan));
  if (found.earlier.files.empty()) co_return nullptr;
  logLine("the installed copy lends the update " + std::to_string(found.earlier.files.size()) +
          " unchanged files (" + std::to_string(found.byRecord) + " known from its record, " +
          std::to_string(found.byReading) + " read)");
  co_return std::make_shared<const platform::Earlier>(std::move(found.earlier));
}

// Keeps the record of the copy just installed at `dest` from `payload`; any earlier
// record of that place goes first, so that a copy without a seal is never vouched for.
Task<void> recordInstall(std::string dest, std::string payload) {
  auto keep = [dest, payload, record = installRecord(dest)] {
    (void)platform::removeFile(record);
    std::optional<platform::Seal> seal = platform::readSeal(payload);
    return !seal || platform::writeInstallRecord(record, dest, *seal);
  };
  if (!co_await offMain(std::move(keep)))
    logLine("the record of the installed files could not be kept: the next update reads them");
}

}  // namespace

std::string copyTool() {
  if (!stageTesting::copyTool.empty()) return stageTesting::copyTool;
  return Test::copyTool().value_or("");
}

std::string installRecord(const std::string& dest) {
  return join(libraryRoot(),
              "Caches/ai.halvik.setup/Installed/" + platform::digestOfBytes(dest) + ".record");
}

std::optional<std::string> sealMismatch(
    const std::string& payload, const std::string& copy,
    const std::map<std::string, platform::FileIdentity>& known) {
  bool present = false;
  std::optional<platform::Seal> seal = platform::readSeal(payload, &present);
  if (!present) return std::nullopt;
  if (!seal) return std::string("the payload\u2019s seal can\u2019t be read");
  const std::string sealFile = std::string("/") + platform::sealPath;
  std::optional<std::string> carried = platform::readRegular(payload + sealFile, 64u << 20);
  std::optional<platform::FileStatus> own = platform::fileStatus(copy + sealFile);
  if (!own || !S_ISREG(own->mode) || own->uid != ::geteuid() ||
      platform::readRegular(copy + sealFile, 64u << 20) != carried)
    return std::string("the seal itself differs: ") + platform::sealPath;
  platform::CheckRules rules;
  rules.owner = ::geteuid();
  rules.firstOnly = true;
  rules.known = known;
  std::optional<std::vector<platform::Difference>> found = platform::checkSeal(*seal, copy, rules);
  if (!found) return std::string("the copy can\u2019t be read");
  if (found->empty()) return std::nullopt;
  const platform::Difference& d = found->front();
  std::string what;
  for (const std::string& w : d.what) what += (what.empty() ? "" : ", ") + w;
  return std::string(d.kind == platform::Difference::Kind::missing ? "missing"
                     : d.kind == platform::Difference::Kind::extra ? "extra"
                                                                   : "changed") +
         (what.empty() ? "" : " (" + what + ")") + ": " + d.path;
}

std::string stagedName(int32_t pid) { return ".halvik-setup-" + std::to_string(pid) + ".app"; }
std::string oldName(int32_t pid) { return ".halvik-old-" + std::to_string(pid) + ".app"; }

double copyFraction(int64_t copied, int64_t size) {
  if (copied <= 0) return 0;
  double fraction = static_cast<double>(copied) / static_cast<double>(std::max<int64_t>(size, 1));
  return std::min(fraction, 1.0);
}

int64_t copyEstimate(int64_t size, int64_t copied, double elapsed) {
  if (!(elapsed > warmUp)) return defaultEstimate;
  double rate = static_cast<double>(copied) / elapsed;
  if (!(rate > 0)) return defaultEstimate;
  double left = std::ceil(static_cast<double>(size - copied) / rate);
  // Far beyond any real copy, but kept inside what the integer holds.
  left = std::clamp(left, -1e15, 1e15);
  return static_cast<int64_t>(left) + estimateMargin;
}

Task<std::optional<nlohmann::json>> Setup::stageAndSwap(std::string folder, std::string dest,
                                                        int64_t size, int64_t id) {
  const int32_t self = static_cast<int32_t>(::getpid());
  const std::string staged = join(folder, stagedName(self));

  // Preparing. A working copy of ours can be at the staged path only from an earlier
  // process that had our id; anything else there is left alone, and then the name is
  // not ours to use.
  (void)co_await removeWorkingAway(staged, self);
  if (cancelAsked) co_return cancelledResult();
  // A payload that is a link is copied as the folder it leads to: copied as it is, the
  // "installed" app would be a link into this bundle.
  std::optional<std::string> source = platform::resolveLinks(payload);
  if (!source || !isFolderAt(*source, false)) co_return fail(stopped);
  // The staged folder is made here, marked as our working copy before anything goes in,
  // so that whatever a crash leaves of it is known for ours. Made anew, never taken over.
  if (::mkdir(staged.c_str(), 0700) != 0) co_return fail(stopped);
  // Held open from here on: in a folder other accounts may rename in, the folder checked
  // and put in place at the end is this very one, whatever the names say by then.
  std::shared_ptr<platform::HeldFolder> staging = platform::HeldFolder::open(staged);
  if (!staging || staging->owner() != ::geteuid()) co_return fail(stopped);
  const std::string mark = workMark(self);
  (void)staging->mark(mark);

  // Copying: in process, or with the copy program a test asked for; either fills the
  // folder made above (-T: the payload's contents go into it, as the system's copy tool
  // does with a folder that exists).
  const std::string program = copyTool();
  std::shared_ptr<platform::Stoppable> tool;
  std::shared_ptr<platform::TreeCopy> ours;
  if (program.empty()) {
    platform::CopyOptions options;
    options.intoFolder = true;
    // An update writes only what changed: the installed copy's files that are the
    // payload's, byte for byte, go into the staged copy as they are.
    options.earlier = co_await reusableAway(dest, *source);
    if (cancelAsked) {
      (void)co_await removeWorkingAway(staged, self);
      co_return cancelledResult();
    }
    options.beforeFile = stageTesting::beforeFile;
    // A copy made in process may be done before its first sample: the crash point
    // inside it is then taken part way through its files instead.
    if (!options.beforeFile && Test::die() == "copy") {
      auto files = std::make_shared<std::atomic<int>>(0);
      options.beforeFile = [files] {
        if (files->fetch_add(1) == kCrashAfterFiles)
          crashPoint("copy", "the staged copy partly made");
      };
    }
    ours = platform::TreeCopy::start(*source, staged, nullptr, options);
    tool = ours;
  } else {
    tool = platform::Child::start(program, {"-aT", "--", *source, staged});
  }
  if (!tool) {
    logLine("the copy tool could not be started");
    (void)co_await removeWorkingAway(staged, self);
    co_return fail(std::string(stopped) + " (ditto)");
  }
  inner = tool;
  PauseCancel ended;
  spawn(watchCopy(tool, ended));
  const double copyStart = now();
  double lastPercent = percentFrom;

  if (tool->running()) {
    for (;;) {
      (void)co_await pause(sampleInterval, ended);
      if (!tool->running()) break;
      // The copy made in process counts what it has written; a copy tool run as a child
      // is measured by the size of what it has made so far.
      int64_t bytes = 0;
      if (ours) {
        bytes = ours->bytesCopied();
      } else {
        bytes = co_await dirBytesAway(staged);
      }
      const double fraction = copyFraction(bytes, size);
      const bool placing = fraction >= splitPoint;
      // From here on a cancel is refused: the copy is mostly done.
      if (placing) copied = true;
      const double percent = std::max(percentFrom + percentSpan * fraction, lastPercent);
      const int64_t eta = copyEstimate(size, bytes, now() - copyStart);
      progress(id, placing ? "place" : "unpack", percent, bytes, size, eta);
      crashPoint("copy", "the staged copy partly made");
      if (!tool->running()) break;
      lastPercent = percent;
    }
  }
  // The loop left only once the tool had ended and been reaped, so its status is known;
  // a status nobody saw counts as a failure.
  const int status = tool->exitStatus().value_or(-1);
  inner.reset();
  std::map<std::string, platform::FileIdentity> taken;
  if (ours) {
    for (const std::string& item : ours->leftOut())
      walk("left out of the copy, no file, folder or link: " + platform::printable(item));
    taken = ours->takenOver();
    // The other files' lengths: what was copied, a second name of a payload file counted
    // again as a file of the app is.
    if (!taken.empty() && status == 0)
      walk("taken from the installed copy: " + std::to_string(taken.size()) + " files, " +
           std::to_string(ours->bytesTakenOver()) + " bytes; the other files hold " +
           std::to_string(ours->bytesCopied() - ours->bytesTakenOver()) + " bytes");
  }

  // The copy carries the payload folder's own attributes over: the mark goes on again.
  (void)staging->mark(mark);
  if (cancelAsked) {
    (void)co_await removeWorkingAway(staged, self);
    co_return cancelledResult();
  }
  // The cancel point, for a copy that ended before reaching the split.
  copied = true;

  // Verifying. The mark goes also from a failed copy: whatever is left of it is removed
  // next, but never with the mark on. The copy made in process never writes the mark, so
  // for it there is nothing to take off and the walk is saved.
  if (!program.empty()) {
    auto unmark = [staged] { return platform::removeQuarantine(staged); };
    (void)co_await offMain(std::move(unmark));
  }
  // Durable before anything can expose it: the copy made in process flushed every file
  // and folder as it went; what a copy program wrote is flushed now, in parallel.
  std::optional<platform::CopyFailure> unflushed;
  if (ours) {
    if (auto failure = ours->failure(); failure && failure->unflushed) unflushed = failure;
  } else if (status == 0) {
    auto flush = [staged] { return platform::flushTree(staged); };
    unflushed = co_await offMain(std::move(flush));
  }
  if (unflushed) {
    logFailure("the new copy could not be flushed to the disk (at " +
                   platform::printable(unflushed->where.empty() ? "its top" : unflushed->where) +
                   ")",
               unflushed->error);
    (void)co_await removeWorkingAway(staged, self);
    co_return fail(unflushed->unflushed ? unsaved : stopped);
  }
  // A real folder holding the app, not a link to one.
  if (status != 0 || !isOurs(staging->reach())) {
    logLine(status != 0 ? "the copy tool ended with status " + std::to_string(status)
                        : "the copy is not a whole app");
    (void)co_await removeWorkingAway(staged, self);
    co_return fail(stopped);
  }
  // Checked against the payload's seal before anything is exchanged: every item there,
  // nothing more, each with its kind, mode, size, link and bytes. The copy is read
  // through the folder held, whatever its name is by now.
  auto check = [source = *source, reach = staging->reach() + "/.", taken = std::move(taken)] {
    return sealMismatch(source, reach, taken);
  };
  if (std::optional<std::string> mismatch = co_await offMain(std::move(check))) {
    logLine("the staged copy differs from the payload\u2019s seal, " + platform::printable(*mismatch));
    (void)co_await removeWorkingAway(staged, self);
    co_return fail(damagedSetup);
  }
  progress(id, "place", std::max(93.0, lastPercent), size, size, 2);
  crashPoint("staged", "the staged copy made and checked, nothing exchanged yet");

  // Exchanging. What stands under the app's name is held open when it is a folder, so
  // that the copy checked to be the app is the one set aside and deleted.
  const std::string old = join(folder, oldName(self));
  const std::string destName = lastComponent(dest);
  if (!nothingAt(old)) (void)co_await removeWorkingAway(old, self);
  std::shared_ptr<platform::HeldFolder> oldCopy = platform::HeldFolder::open(dest);
  if (oldCopy ? !isOurs(oldCopy->reach()) : exists(dest) && !isOurs(dest)) {
    // The update the helper waits on belongs to an app that is no longer here.
    lostPlace();
    (void)co_await removeWorkingAway(staged, self);
    co_return fail(refusal::namesTaken);
  }
  if (!halvikPids().empty()) {
    (void)co_await removeWorkingAway(staged, self);
    co_return fail(refusal::stillOpen);
  }
  // Anything at the name is set aside, a dangling link included: it would stop the new
  // copy's rename, and setting it aside loses nothing.
  struct stat aside;
  const bool hadOld = ::lstat(dest.c_str(), &aside) == 0;
  if (oldCopy) {
    aside.st_dev = oldCopy->id().dev;
    aside.st_ino = oldCopy->id().ino;
    aside.st_mode = S_IFDIR;
  }
  const bool oldFolder = hadOld && oldCopy;
  const platform::ItemId asideId{aside.st_dev, aside.st_ino};
  // Should this window end from here on, the next one tells by the copy at the
  // destination whether the held update was for the copy the exchange replaced.
  markEnds(dest, staged);
  if (stageTesting::beforeExchange) stageTesting::beforeExchange();
  // The two renames follow each other with nothing in between. Each is checked to have
  // moved the item looked at; one that moved something else is undone, and the install
  // stops there.
  if (hadOld) {
    int error = 0;
    platform::Moved moved = oldFolder ? oldCopy->moveTo(oldName(self), &error)
                                      : platform::moveChecked(AT_FDCWD, dest, old, asideId, &error);
    if (moved != platform::Moved::moved) {
      if (moved == platform::Moved::failed)
        logFailure("setting the installed copy aside failed", error);
      else
        logSwap(old, error);
      (void)co_await removeWorkingAway(staged, self);
      bool refused = moved == platform::Moved::failed &&
                     denied(std::error_code(error, std::generic_category()));
      co_return fail(refused ? refusal::theirsInstall : stopped);
    }
  }
  if (oldFolder) (void)oldCopy->mark(mark);
  if (hadOld) crashPoint("swap-aside", "the old copy just set aside, the new one not yet in");
  if (stageTesting::betweenRenames) stageTesting::betweenRenames();
  int error = 0;
  platform::Moved placed = staging->moveTo(destName, &error);
  if (placed != platform::Moved::moved) {
    if (placed == platform::Moved::failed)
      logFailure("putting the new copy in place failed", error);
    else
      logSwap(staged, error);
    if (oldFolder && oldCopy->moveTo(destName) == platform::Moved::moved) oldCopy->unmark();
    if (hadOld && !oldFolder) (void)platform::moveChecked(AT_FDCWD, old, dest, asideId);
    // The new copy goes through its own descriptor, wherever a swap put it.
    auto removal = [staging, mark] {
      if (!staging->remove(mark)) staging->unmark();
    };
    co_await offMain(std::move(removal));
    co_return fail(stopped);
  }
  // The installed copy is no working copy any more.
  staging->unmark();
  // The exchange reaches the disk before anything relies on it: the hold ends, the old
  // copy goes and done is said only once a power cut can no longer undo the renames.
  if (int error = platform::flushFolder(folder)) {
    logFailure("the exchange could not be flushed to the disk", error);
    // The old copy stays set aside, marked as ours: a later start puts it back should
    // the new copy not have survived, or clears it beside the new one. The hold ends as
    // for any exchange that went through, which the hold mark records. Nothing is built
    // on a copy a power cut may still take away: no Dock tile, settings or registration
    // that would point at nothing.
    installed = dest;
    co_await updateGone();
    co_return placedUnsavedResult();
  }
  installed = dest;
  crashPoint("swap-placed", "the new copy just put in place, the hold not yet ended");
  co_await updateGone();
  if (hadOld) crashPoint("swap-done", "the hold ended, the old copy not yet removed");
  if (oldFolder) {
    // Named before the await: GCC 12 destroys a lambda written inside co_await twice.
    struct Outcome {
      bool gone;
      std::optional<std::string> doubt;
    };
    auto removal = [oldCopy, mark] {
      Outcome o;
      o.gone = oldCopy->remove(mark, &o.doubt);
      return o;
    };
    Outcome o = co_await offMain(std::move(removal));
    if (o.doubt) saidLeftAlone(old, *o.doubt);
  } else if (hadOld) {
    // A file or a link carries no mark; it goes when it is still the very item this
    // process set aside.
    struct stat there;
    if (::lstat(old.c_str(), &there) == 0 && there.st_dev == aside.st_dev &&
        there.st_ino == aside.st_ino && !S_ISDIR(there.st_mode))
      ::unlink(old.c_str());
  }
  // Taken once the copy it replaced has gone: its files' change times are final.
  co_await recordInstall(dest, *source);
  co_return std::nullopt;
}

}  // namespace hv
