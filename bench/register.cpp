// What the registration and dock steps add to an install and an uninstall: the Dock
// record, the launcher entry with its icon (and the desktop's cache tools when installed)
// and the favourite, for the sample app in a scratch home with a private settings store.
//   bench_register ROUNDS SCRATCH
// Target: under 50 ms for the steps of each, install and uninstall.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "main/constants.h"
#include "main/dock/dock.h"
#include "main/dock/launcher.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/favorites.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string scratch = argc > 2 ? argv[2] : "/tmp/hv-bench-register";
  namespace fs = std::filesystem;
  const std::string apps = scratch + "/Applications", home = scratch + "/home";
  fs::create_directories(apps);
  fs::create_directories(home);
  const std::string dest = apps + "/Halvik.app";
  fs::copy(std::string(HV_BUILD_DIR) + "/fixtures/Halvik.app", dest,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The settings store must be chosen before GLib first looks.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("HV_SETUP_TEST_APPS", apps.c_str(), 1);
  hv::startProcess({"HalvikSetup"});

  std::vector<double> adds, removes, dock, launcher, favourite, unDock, unLauncher, unFavourite;
  for (int i = 0; i < rounds; ++i) {
    double d = 0, l = 0, f = 0;
    adds.push_back(bench::timed([&] {
      d = bench::timed([&] { hv::dockAdd(dest); });
      l = bench::timed(
          [&] { (void)hv::platform::addLauncherEntry(hv::dataHome(), hv::launcherApp(dest)); });
      f = bench::timed([&] { (void)hv::platform::addFavorite(hv::launcherEntryName()); });
    }));
    dock.push_back(d);
    launcher.push_back(l);
    favourite.push_back(f);
    d = l = f = 0;
    removes.push_back(bench::timed([&] {
      d = bench::timed([&] { hv::dockRemove(dest); });
      bool gone = false;
      l = bench::timed([&] {
        (void)hv::platform::removeLauncherEntry(hv::dataHome(), hv::appId, dest, &gone);
      });
      if (gone) f = bench::timed([&] { (void)hv::platform::removeFavorite(hv::launcherEntryName()); });
    }));
    unDock.push_back(d);
    unLauncher.push_back(l);
    unFavourite.push_back(f);
  }
  const double add = bench::median(adds), remove = bench::median(removes);
  std::printf("registration and dock steps, median of %d rounds:\n", rounds);
  std::printf("  install    %6.1f ms  (target under 50 ms)  %s\n", add, add < 50 ? "met" : "MISSED");
  std::printf("    Dock record %.1f ms, launcher entry and icons with both cache tools %.1f ms, "
              "favourite %.1f ms\n",
              bench::median(dock), bench::median(launcher), bench::median(favourite));
  std::printf("  uninstall  %6.1f ms  (target under 50 ms)  %s\n", remove,
              remove < 50 ? "met" : "MISSED");
  std::printf("    Dock record %.1f ms, launcher entry and icons with both cache tools %.1f ms, "
              "favourite %.1f ms\n",
              bench::median(unDock), bench::median(unLauncher), bench::median(unFavourite));
  return 0;
}
