// The uninstall operation, from the page's request to its reply. The bundle is never
// deleted where it stands: it is renamed, inside its own folder, to a name that belongs
// to this process, and only that copy is deleted, in the background. What a deletion
// that stops partway leaves is moved back, so the user can still take it to the Trash.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/dock/dock.h"
#include "main/install/stage.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/data/text.h"
#include "platform/files/files.h"
#include "platform/files/working_copy.h"

namespace hv {
namespace {

using nlohmann::json;

namespace says {
constexpr const char* alreadyRunning = "Halvik is already being removed.";
constexpr const char* notFound =
    "Halvik couldn\u2019t be found on this Mac, so nothing was removed.";
constexpr const char* moveFailed = "Halvik couldn\u2019t be removed from its folder. Try again.";
constexpr const char* cameBack = "Something stopped the removal before it finished.";
constexpr const char* partial =
    "Halvik couldn\u2019t be removed: some of its files can\u2019t be deleted from this "
    "account. Move it to the Trash in Finder instead.";
}  // namespace says

// The closing phase creeps towards this share and never reaches it; the deletion
// starts there and takes the next 66 points.
constexpr double kCloseShare = 12;
constexpr double kFilesShare = 66;
constexpr double kCloseLength = 1.0;  // the closing phase is seen for at least this long
constexpr double kCloseTick = 0.12;
constexpr double kFilesTick = 0.15;

// The app's bundle itself at `path`: a folder, not a link to one (removing a link would
// remove only the link and leave the app where it is), carrying the app's identifier.
bool isTheApp(const std::string& path) {
  if (!isFolderAt(path, false)) return false;
  std::optional<std::string> id = bundleId(path);
  return id && platform::canonicallyEqual(*id, appId);
}

// The same for a folder held open: read through its descriptor.
bool isTheAppHeld(const platform::HeldFolder& app) {
  std::optional<std::string> id = bundleId(app.reach());
  return id && platform::canonicallyEqual(*id, appId);
}

bool endsWithApp(const std::string& path) {
  static const std::string ext = ".app";
  return path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

// What one run shares with its deletion reporter.
struct Deletion {
  std::string aside;
  int64_t total = 1;
  int64_t id = 0;
  PauseCancel stop;   // the deletion has answered: the reporter ends
  PauseCancel ended;  // the reporter has ended
};

// Tells the page how much of the set-aside copy is gone, until the run stops it. The
// share only grows: a tree that grows meanwhile does not move the bar back.
Task<void> reportDeletion(Setup& setup, std::shared_ptr<Deletion> d) {
  double p = kCloseShare;
  while (!d->stop.cancelled() && !nothingAt(d->aside)) {
    int64_t left = co_await dirBytesAway(d->aside);
    double f = 1 - std::min(static_cast<double>(left) / static_cast<double>(d->total), 1.0);
    p = std::max(p, kCloseShare + kFilesShare * f);
    setup.progress(d->id, "files", p, static_cast<int64_t>(f * static_cast<double>(d->total)),
                   d->total, 3);
    if (!co_await pause(kFilesTick, d->stop)) break;
  }
  d->ended.cancel();
}

// Steps 5 to 21: everything that runs while `busy` is held.
Task<json> removeApp(Setup& setup, std::string target, bool removeData, int64_t id) {
  auto check = [target] { return blocked(target); };
  if (std::optional<Block> block = co_await offMain(check)) {
    co_return Setup::fail(*block == Block::locked ? refusal::lockedUninstall
                                                  : refusal::theirsUninstall);
  }

  const int64_t total = std::max<int64_t>(co_await dirBytesAway(target), 1);

  const double start = now();
  auto closing = [&setup, id, total, start] {
    double t = now() - start;
    setup.progress(id, "close", kCloseShare * (1 - std::exp(-t / 1.2)), 0, total, 6);
  };
  setup.progress(id, "close", 2, 0, total, 6);

  // Nothing on the page can call an uninstall off once it runs. Named before the await:
  // GCC 12 destroys a lambda written inside co_await twice.
  std::function<bool()> stopped = [] { return false; };
  std::function<void(bool)> asking = [&setup, id, total, closing](bool question) {
    if (question) {
      setup.progress(id, "ask", 2, 0, total, 0);
    } else {
      closing();
    }
  };
  std::function<void()> tick = closing;
  Setup::Closed closed = co_await setup.closeHalvik(stopped, asking, tick);
  if (closed == Setup::Closed::busy) co_return Setup::fail(setup.busyRemove);
  if (closed == Setup::Closed::open) co_return Setup::fail(refusal::stillOpen);

  while (now() - start < kCloseLength) {
    closing();
    co_await pause(kCloseTick);
  }

  // From here on the app is held open: what is checked is the folder on that descriptor,
  // and that very folder is the one set aside and deleted, whatever another account
  // renames in a folder it may write meanwhile.
  std::shared_ptr<platform::HeldFolder> app = platform::HeldFolder::open(target);
  if (!app || !isTheAppHeld(*app)) co_return Setup::fail(says::notFound);
  // Only a folder of this account is deleted: anything else would be left half way.
  if (app->owner() != ::geteuid()) co_return Setup::fail(refusal::theirsUninstall);

  auto d = std::make_shared<Deletion>();
  const std::string asideName = ".halvik-remove-" + std::to_string(::getpid()) + ".app";
  d->aside = join(parentOf(target), asideName);
  d->total = total;
  d->id = id;
  const int32_t self = static_cast<int32_t>(::getpid());
  if (!nothingAt(d->aside)) (void)co_await removeWorkingAway(d->aside, self);

  if (!halvikPids().empty()) co_return Setup::fail(refusal::stillOpen);

  // From the rename on, the app is no longer at its place: should this window end, the
  // next one discards the held update as the end of this run would.
  setup.markEnds(target, std::nullopt);
  if (uninstallTesting::beforeSetAside) uninstallTesting::beforeSetAside();
  int error = 0;
  platform::Moved moved = app->moveTo(asideName, &error);
  if (moved == platform::Moved::failed) {
    logFailure("setting the app aside for removal failed", error);
    bool refused = denied(std::error_code(error, std::generic_category()));
    co_return Setup::fail(refused ? refusal::theirsUninstall : says::moveFailed);
  }
  if (moved == platform::Moved::swapped) {
    // Another item took the app's name between the checks and the rename: nothing is
    // deleted, and the item renamed by mistake has its name back.
    if (error)
      logFailure(
          "something else took the app\u2019s name as it was set aside, and could not "
          "be given its name back from " +
              platform::printable(d->aside),
          error);
    else
      logLine("something else took the app\u2019s name as it was set aside; nothing was removed");
    co_return Setup::fail(says::moveFailed);
  }
  const std::string mark = workMark(self);
  (void)app->mark(mark);
  // The set-aside reaches the disk before any of it is deleted: a power cut during the
  // deletion must never find the app back at its name with half its files gone.
  if (int error = platform::flushFolder(parentOf(target))) {
    logFailure("setting the app aside for removal could not be flushed to the disk", error);
    if (app->moveTo(lastComponent(target)) == platform::Moved::moved) {
      app->unmark();
      (void)platform::flushFolder(parentOf(target));
    }
    co_return Setup::fail(says::moveFailed);
  }
  if (uninstallTesting::afterSetAside) uninstallTesting::afterSetAside();

  crashPoint("set-aside", "the app just set aside for deletion");
  // The reporter takes its first look before the deletion begins, so even a small
  // bundle shows the deletion phase once.
  spawn(reportDeletion(setup, d));
  // Named before the await: GCC 12 destroys a lambda written inside co_await twice.
  auto removal = [app, mark] { return app->remove(mark); };
  bool gone = co_await offMain(std::move(removal));
  d->stop.cancel();
  // Its last measurement may still be running: wait it out, so that no "files" event
  // comes after the ones below.
  while (!d->ended.cancelled()) (void)co_await pause(60, d->ended);

  if (gone) {
    if (!nothingAt(target)) co_return Setup::fail(says::cameBack);
    crashPoint("removed", "the app just deleted, the hold not yet ended");
    co_await setup.updateGone();
    // The record of its files vouches for nothing any more.
    (void)platform::removeFile(installRecord(target));
  } else {
    // Back where the user can find it; never over something that took the place.
    // Taken away from its working name by someone else, it is no working copy to sweep.
    if (app->moveTo(lastComponent(target)) == platform::Moved::moved || !app->inPlace())
      app->unmark();
    co_return Setup::fail(says::partial);
  }

  setup.progress(id, "links", 80, total, total, 2);
  dockRemove(target);
  co_await setup.unregisterApp(target);
  co_await pause(0.5);
  setup.progress(id, "links", 90, total, total, 1);
  setup.progress(id, "clean", 93, total, total, 1);
  co_await setup.clean(removeData);
  co_await pause(0.4);
  setup.progress(id, "clean", 100, total, total, 0);
  co_return json{{"ok", true}, {"code", 0}};
}

}  // namespace

Task<json> Setup::uninstall(json options, int64_t id) {
  if (busy) co_return fail(says::alreadyRunning);
  // Anything but a Boolean counts as false.
  bool removeData = false;
  if (options.is_object()) {
    auto flag = options.find("removeData");
    if (flag != options.end() && flag->is_boolean()) removeData = flag->get<bool>();
  }

  if (!A.dir) co_return fail(says::notFound);
  const std::string target = *A.dir;
  if (!endsWithApp(target) || !inTest(target) || !isTheApp(target)) co_return fail(says::notFound);

  busy = true;
  notes.clear();
  json result = co_await removeApp(*this, target, removeData, id);
  if (result.value("ok", false) && !notes.empty()) result["notes"] = notes;

  // However it ended: the hold goes back, and a helper waiting for a bundle that is no
  // longer this app has nothing left to wait for.
  busy = false;
  if (!isTheApp(target)) lostPlace();
  updateBack();
  if (pageGone) terminate();
  co_return result;
}

}  // namespace hv
