#include "main/dock/launcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "main/apps/copies.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/dock/dock.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/desktop/favorites.h"
#include "platform/files/beneath.h"
#include "platform/files/files.h"

namespace hv {
namespace {

std::optional<std::string> envValue(const char* name) {
  auto it = env().find(name);
  if (it == env().end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The image CFBundleIconFile names in Contents/Resources; the key may leave out the
// extension, as Mac bundles usually do for their .icns. Only a plain file inside the
// bundle counts: a link is followed while it stays inside. The first name that is
// anything at all is the one named, so that a refusal to read it can be told.
std::string iconFileOf(const std::string& path) {
  std::optional<std::string> named = plistValue(path, "CFBundleIconFile");
  if (!named || !platform::plainEntryName(*named)) return {};
  const std::string resources = "Contents/Resources/";
  for (const char* ext : {"", ".icns", ".png"}) {
    if (platform::regularBeneath(path, resources + *named + ext))
      return join(path, resources + *named + ext);
  }
  for (const char* ext : {"", ".icns", ".png"}) {
    if (platform::fileStatus(join(path, resources + *named + ext)))
      return join(path, resources + *named + ext);
  }
  return {};
}

void walkAll(const platform::Said& said) {
  for (const std::string& line : said) walk(line);
}

}  // namespace

std::string dataHome() {
  if (!Test::on()) {
    if (std::optional<std::string> given = envValue("XDG_DATA_HOME"); given && (*given)[0] == '/')
      return standardize(*given);
  }
  return join(home(), ".local/share");
}

std::string launcherEntryName() { return appId + ".desktop"; }

platform::LauncherApp launcherApp(const std::string& path) {
  platform::LauncherApp app;
  app.id = appId;
  std::string file = lastComponent(path);
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".app") == 0)
    file.resize(file.size() - 4);
  app.name = plistValue(path, "CFBundleDisplayName")
                 .value_or(plistValue(path, "CFBundleName").value_or(file));
  if (std::optional<std::string> program = plistValue(path, "CFBundleExecutable");
      program && !program->empty() && program->find('/') == std::string::npos) {
    app.program = join(path, "Contents/MacOS/" + *program);
    app.wmClass = *program;
  }
  app.iconFile = iconFileOf(path);
  app.bundle = path;
  return app;
}

std::optional<std::string> testHomeTrouble() {
  if (!Test::on()) return std::nullopt;
  const std::string given = home();
  const std::string own = standardize(accountHome());
  const std::string prefix =
      "Test mode writes the desktop\u2019s files only under a home folder of its own: ";
  if (given.empty() || given[0] != '/') return prefix + "HOME is not set to one.";
  const std::string mine = standardize(given);
  if (!own.empty() && (mine == own || mine == "/" || own.rfind(mine + "/", 0) == 0))
    return prefix + "HOME is this account\u2019s own home folder (" + mine + ").";
  // The favourites' keyfile store is read where XDG_CONFIG_HOME says.
  if (envValue("GSETTINGS_BACKEND") == "keyfile") {
    if (std::optional<std::string> config = envValue("XDG_CONFIG_HOME");
        config && standardize(*config) != mine && standardize(*config).rfind(mine + "/", 0) != 0)
      return prefix + "the settings store (" + *config + ") lies outside HOME (" + mine + ").";
  }
  return std::nullopt;
}

bool favoritesReachable() {
  if (!Test::on()) return true;
  std::optional<std::string> backend = envValue("GSETTINGS_BACKEND");
  return backend == "keyfile" || backend == "memory";
}

bool registered(const std::string& path, bool keepInDock) {
  const platform::LauncherApp app = launcherApp(path);
  const std::string home = dataHome();
  if (!app.program.empty()) {
    // The entry is the one an install would write now: a stale one (another copy, an icon
    // line whose icons are gone) is no registration of this copy.
    const std::string smallest = std::to_string(platform::iconSizes.front());
    const std::string icon =
        home + "/icons/hicolor/" + smallest + "x" + smallest + "/apps/" + app.id + ".png";
    std::optional<platform::FileStatus> drawn = platform::fileStatus(icon);
    const bool withIcon = !app.iconFile.empty() && drawn && S_ISREG(drawn->mode);
    std::optional<std::string> want = platform::desktopEntryText(app, withIcon);
    if (want && platform::entryLoadTrouble(*want, app).empty() &&
        platform::readRegular(platform::entryPathFor(home, app.id), 1 << 20) != want)
      return false;
  }
  if (!keepInDock) return true;
  bool tile = false;
  platform::Plist tiles = dockEntries();
  for (uint32_t i = 0; i < tiles.size(); ++i) tile |= entryPath(tiles.item(i)) == path;
  if (!tile) return false;
  if (!favoritesReachable() || !exists(platform::entryPathFor(home, app.id))) return true;
  std::optional<std::vector<std::string>> favourites = platform::favorites();
  return !favourites || std::find(favourites->begin(), favourites->end(),
                                  launcherEntryName()) != favourites->end();
}

// Says the favourites' change, and tells the user when it didn't stay.
void Setup::favoritesSaid(const platform::FavoritesChange& change) {
  walk(change.said);
  if (change.why) notes.push_back(std::string(kDockUnchanged) + *change.why + ".");
}

Task<void> Setup::registerApp(std::string path, bool keepInDock) {
  const platform::LauncherApp app = launcherApp(path);
  const std::string home = dataHome();
  if (app.program.empty()) {
    walk("launcher entry skipped: the app names no executable");
    notes.push_back(std::string(kNotListed) + "it names no program to start.");
  } else {
    auto work = [home, app] {
      std::string notListed;
      platform::Said said = platform::addLauncherEntry(home, app, &notListed);
      return std::make_pair(said, notListed);
    };
    auto [said, notListed] = co_await offMain(work);
    walkAll(said);
    if (!notListed.empty()) notes.push_back(std::string(kNotListed) + notListed + ".");
  }
  if (!favoritesReachable()) {
    walk("favourites skipped: test mode leaves the desktop's own settings alone");
  } else if (keepInDock && exists(platform::entryPathFor(home, app.id))) {
    favoritesSaid(platform::addFavorite(launcherEntryName()));
  } else {
    favoritesSaid(platform::removeFavorite(launcherEntryName()));
  }
}

Task<void> Setup::unregisterApp(std::string path) {
  auto work = [home = dataHome(), path] {
    bool gone = false;
    platform::Said said = platform::removeLauncherEntry(home, appId, path, &gone);
    return std::make_pair(said, gone);
  };
  auto [said, gone] = co_await offMain(work);
  walkAll(said);
  // Another copy still listed in the launcher keeps its favourite.
  if (!gone) co_return;
  // The entry started the copy just removed. Another copy still installed takes the
  // entry, the icons and the favourite over, the favourite as its Dock tile has it: the
  // desktop must not forget an app that is still there.
  for (const std::string& other : installedCopies()) {
    if (other == path || !isCopy(other)) continue;
    walk("launcher entry handed to " + other);
    co_await registerApp(other, dockHolds(other));
    co_return;
  }
  if (!favoritesReachable()) {
    walk("favourites skipped: test mode leaves the desktop's own settings alone");
  } else {
    favoritesSaid(platform::removeFavorite(launcherEntryName()));
  }
}

}  // namespace hv
