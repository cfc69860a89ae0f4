#include "platform/desktop/workspace.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/data/paths.h"
#include "platform/data/plist.h"
#include "platform/files/files.h"
#include "platform/world.h"

namespace hv::platform {
namespace {

// The executable is named by the bundle, which anyone may have written: it must be a
// plain file name, so it can only ever name something inside Contents/MacOS.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Where a path leads, links resolved, so that two ways of naming one bundle compare equal.
std::string placeOf(const std::string& path) {
  if (auto real = resolveLinks(path)) return *real;
  return standardize(path);
}

// In the started program, before it runs: a session of its own, so that it outlives this
// program and no signal meant for this program's terminal or group reaches it.
void ownSession(gpointer) { ::setsid(); }

// Starts the program detached: stdio on /dev/null, no descriptor of ours passed on, and
// reaped by the system rather than by us (GLib starts it through an intermediate child
// that ends at once). True when the program was started; a failed exec reports false.
bool startDetached(const std::string& program) {
  std::string arg0 = program;
  gchar* argv[] = {arg0.data(), nullptr};
  GError* error = nullptr;
  gboolean ok = g_spawn_async(
      "/", argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), ownSession,
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

void openReal(const std::string& bundlePath, OpenDone done) {
  Plist info = Plist::readFile(join(bundlePath, "Contents/Info.plist"), plistLimit::bundleInfo);
  std::optional<std::string> executable =
      info.isDict() ? info.textAt("CFBundleExecutable") : std::nullopt;
  if (!executable || !plainName(*executable)) {
    done(false);
    return;
  }

  // A copy of this very bundle that runs already is brought forward, not started again.
  if (auto id = info.textAt("CFBundleIdentifier")) {
    std::string here = placeOf(bundlePath);
    World& w = world();
    for (const RunningApp& app : w.appsWithBundleId(*id)) {
      if (app.terminated || !app.bundlePath || placeOf(*app.bundlePath) != here) continue;
      w.unhide(app.pid);
      w.activate(app.pid);
      done(true);
      return;
    }
  }

  std::string program = join(join(bundlePath, "Contents/MacOS"), *executable);
  std::optional<FileStatus> status = fileStatus(program, true);
  if (!status || !S_ISREG(status->mode)) {
    done(false);
    return;
  }
  done(startDetached(program));
}

workspaceTesting::Opener& opener() {
  static workspaceTesting::Opener current;
  return current;
}

}  // namespace

void openApplication(const std::string& bundlePath, OpenDone done) {
  if (opener()) {
    // A copy, so that the opener may replace itself while it runs.
    workspaceTesting::Opener replaced = opener();
    replaced(bundlePath, std::move(done));
    return;
  }
  openReal(bundlePath, std::move(done));
}

namespace workspaceTesting {
void replaceOpener(Opener opener) { platform::opener() = std::move(opener); }
}  // namespace workspaceTesting

}  // namespace hv::platform
