// The install operation: from the page's "install" request to its one reply. It checks
// the folder and the room, paces a short checking phase, closes the app, puts the new
// copy in place through the staged copy and swap, and finishes with the Dock tile, the
// first-run settings, the launcher entry and a paced finishing phase. Every way out after the start
// runs the same ending steps, so a refused or cancelled install leaves the program ready for the
// next one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "main/dock/dock.h"
#include "main/install/stage.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/async/stoppable.h"
#include "platform/files/files.h"

namespace hv {
namespace {

constexpr double checkingSeconds = 1.3;
constexpr double checkingStep = 0.060;
constexpr double finishingSeconds = 0.9;
constexpr double finishingStep = 0.080;

const char* const alreadyRunning = "Setup is already running.";

// A Boolean option: the default when the key is missing or holds anything but a Boolean.
bool flag(const nlohmann::json& options, const char* key, bool fallback) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The folder exists now and the nearest existing folder at or above it may be written.
bool placeable(const std::string& folder) { return exists(folder) && canWrite(folder); }

}  // namespace

InstallOptions InstallOptions::read(const nlohmann::json& given) {
  const nlohmann::json options = given.is_object() ? given : nlohmann::json::object();
  InstallOptions o;
  auto dir = options.find("dir");
  if (dir != options.end() && dir->is_string()) o.dir = dir->get<std::string>();
  o.desktop = flag(options, "desktop", true);
  o.login = flag(options, "login", false);
  o.noLogin = !o.login && flag(options, "noLogin", false);
  return o;
}

bool Setup::cancel() {
  if (!busy || A.uninstall || copied) return false;
  cancelAsked = true;
  if (inner) inner->terminate();
  return true;
}

Task<nlohmann::json> Setup::install(nlohmann::json given, int64_t id) {
  // Entry checks: nothing has started yet, so a refusal here touches nothing.
  if (busy) co_return fail(alreadyRunning);
  const InstallOptions options = InstallOptions::read(given);
  std::optional<std::string> folder = normalize(options.dir.value_or(defaultDir()));
  if (!folder) co_return fail(refusal::notAppFolder);
  // In test mode the copy stays inside the scratch folder, also where a link inside it
  // leads elsewhere: the folder is judged by where it really is, as the uninstall judges
  // its target.
  if (!folderInTest(*folder)) co_return fail(refusal::notAppFolder);
  std::optional<std::string> dest = target(*folder);
  if (!dest) co_return fail(refusal::namesTaken);

  busy = true;
  cancelAsked = false;
  copied = false;
  notes.clear();
  std::optional<nlohmann::json> result = co_await installRun(*folder, *dest, options, id);

  // The ending steps, on every way out after the start.
  busy = false;
  inner.reset();
  updateBack();
  if (pageGone) terminate();
  if (result) co_return *result;
  nlohmann::json done = {{"ok", true}, {"code", 0}};
  if (!notes.empty()) done["notes"] = notes;
  co_return done;
}

std::optional<std::string> Setup::installRefusal(const std::string& chosen) {
  // The install's own checks, in its order and with its sentences, as far as they can be
  // judged before it starts; what they cannot foresee (the app still open, a copy that
  // fails) is said by the install.
  std::optional<std::string> folder = normalize(chosen);
  if (!folder) return std::string(refusal::notAppFolder);
  std::optional<std::string> dest = target(*folder);
  if (!dest) return std::string(refusal::namesTaken);
  if (payloadBytes > 0 && !room(payloadBytes, freeBytes(*folder)))
    return std::string(refusal::noRoom);
  if (!canWrite(*folder) || !canHold(*folder)) return std::string(refusal::cannotPlace);
  if (exists(*dest)) {
    std::optional<Block> block = blocked(*dest);
    if (block == Block::locked) return std::string(refusal::lockedInstall);
    if (block == Block::theirs) return std::string(refusal::theirsInstall);
  }
  return std::nullopt;
}

// The install after its start: absent on success, otherwise the result to reply with.
Task<std::optional<nlohmann::json>> Setup::installRun(std::string folder, std::string dest,
                                                      InstallOptions options, int64_t id) {
  if (payloadBytes <= 0) payloadBytes = co_await dirBytesAway(payload);
  const int64_t size = std::max<int64_t>(payloadBytes, 1);

  const double checkStart = now();
  // Decided once, before the checking phase: the copy itself will not be measured
  // against a volume whose free space moves while we pace.
  const bool hasRoom = room(size, freeBytes(folder));

  // The checking phase lasts at least 1.3 s, so the page's first step is seen even when
  // every check is instant.
  for (double t = now() - checkStart; t < checkingSeconds; t = now() - checkStart) {
    if (cancelAsked) co_return cancelledResult();
    progress(id, "check", 5 * t / checkingSeconds, 0, size, 14);
    co_await pause(checkingStep);
  }
  if (cancelAsked) co_return cancelledResult();
  if (!hasRoom) co_return fail(refusal::noRoom);
  if (!canWrite(folder) || !canHold(folder)) co_return fail(refusal::cannotPlace);
  if (exists(dest)) {
    auto judge = [dest] { return blocked(dest); };
    std::optional<Block> block = co_await offMain(judge);
    if (cancelAsked) co_return cancelledResult();
    if (block == Block::locked) co_return fail(refusal::lockedInstall);
    if (block == Block::theirs) co_return fail(refusal::theirsInstall);
  } else if (cancelAsked) {
    co_return cancelledResult();
  }

  // Closing the app. The page shows an "ask" state while the app has a question up.
  auto stopped = [this] { return cancelAsked; };
  auto asking = [this, id, size](bool question) {
    if (question) {
      progress(id, "ask", 5, 0, size, 0);
    } else {
      progress(id, "check", 5, 0, size, 14);
    }
  };
  Closed closed = co_await closeHalvik(stopped, asking, {});
  if (cancelAsked) co_return cancelledResult();
  if (closed == Closed::open) co_return fail(refusal::stillOpen);
  if (closed == Closed::busy) co_return fail(busyText);

  // Preparing the folder. A failed creation is judged by looking afterwards.
  if (!exists(folder)) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  if (!placeable(folder)) co_return fail(refusal::cannotPlace);
  const std::vector<std::string> roots = appRoots();
  // The application folders themselves were swept at start-up.
  if (std::find(roots.begin(), roots.end(), folder) == roots.end()) sweep({folder});

  if (std::optional<nlohmann::json> ended = co_await stageAndSwap(folder, dest, size, id))
    co_return ended;

  // Finishing: past the point of no return, nothing here can fail the install.
  const double finishStart = now();
  progress(id, "finish", 94, size, size, 1);
  if (options.desktop) {
    dockAdd(dest);
  } else {
    dockRemove(dest);
  }
  if (options.login) {
    writeSettings(true);
  } else if (options.noLogin) {
    writeSettings(false);
  }
  // The registration: the app's launcher entry and icon, and its favourite beside the
  // Dock tile.
  co_await registerApp(dest, options.desktop);
  for (double t = now() - finishStart; t < finishingSeconds; t = now() - finishStart) {
    progress(id, "finish", 94 + 5 * t / finishingSeconds, size, size, 1);
    co_await pause(finishingStep);
  }
  progress(id, "finish", 100, size, size, 0);
  walk("installed " + dest);
  co_return std::nullopt;
}

void Setup::writeSettings(bool openAtLogin) {
  const std::string settings =
      std::string("{\"openAtLogin\":") + (openAtLogin ? "true" : "false") + "}\n";
  std::error_code ignored;
  std::filesystem::create_directories(supportDir(), ignored);
  // A new file renamed into place: whatever stood at the name (a link included) is
  // replaced, never written through. The app reads it once, at its first start.
  (void)platform::replaceFile(settingsFile(), settings, 0644);
}

}  // namespace hv
