// HalvikSetup: process start. The constants and hooks are set, one Setup is made, and
// the main loop runs until the program terminates.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "main/apps/copies.h"
#include "main/bridge/desktop.h"
#include "main/constants.h"
#include "main/dock/launcher.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/version.h"
#include "platform/desktop/chooser.h"
#include "platform/desktop/look.h"
#include "platform/files/files.h"
#include "platform/gtk/display.h"
#include "platform/gtk/icon.h"
#include "platform/processes/session_bus.h"
#include "platform/processes/stdio.h"

namespace {

// Where the Resources folder should be: beside MacOS in the bundle's Contents.
std::string expectedResources() {
  const hv::Bundle& b = hv::bundle();
  if (!b.root.empty()) return hv::join(b.root, "Contents/Resources");
  std::string exe = hv::platform::readLink("/proc/self/exe").value_or("HalvikSetup");
  return hv::join(hv::parentOf(hv::parentOf(exe)), "Resources");
}

// A request to end from outside (a signal, the end of the session) is a Quit.
gboolean onQuitSignal(gpointer data) {
  auto* setup = static_cast<hv::Setup*>(data);
  if (setup->applicationShouldTerminate()) setup->terminate();
  return G_SOURCE_CONTINUE;
}

gboolean finishLaunching(gpointer data) {
  static_cast<hv::Setup*>(data)->applicationDidFinishLaunching();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  hv::platform::openStandardDescriptors();
  hv::platform::carryOnWhenOutputCloses();
  // Asked which build this is, the window program answers without a display or a lock.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::string text = hv::versionText("HalvikSetup");
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  hv::startProcess(argc, argv);
  // An uninstall finds its copy as the command line does: the app --dir names, or the
  // folder holding it, or without --dir the copy discovery finds.
  hv::Args args = hv::Args::parse();
  if (args.uninstall) {
    std::optional<std::string> found = args.dir ? hv::appAt(*args.dir) : hv::copyToRemove();
    if (found && found != args.dir) {
      args.dir = found;
      hv::startProcess(argc, argv, args);
    }
  }
  if (std::optional<std::string> trouble = hv::testHomeTrouble()) {
    std::fprintf(stderr, "%s\n", trouble->c_str());
    return 1;
  }
  // The pages are served from the bundle's resources: without them there is nothing to show.
  if (hv::bundle().resources.empty()) {
    std::fprintf(stderr, "HalvikSetup: the setup bundle has no Resources folder (%s)\n",
                 expectedResources().c_str());
    return 1;
  }
  // The session bus is connected, and the desktop portal's colour scheme read on it, while
  // GTK starts, off the path to the first page: the lock's listeners and the desktop's look
  // ask for them next. The web engine's graphics driver is loaded meanwhile too.
  hv::platform::readSchemeAhead();
  hv::platform::loadGraphicsAhead();
  // The window needs an X11 display, on a Wayland session its XWayland; without one there
  // is nothing to open, and the sentence says why.
  std::string note;
  std::string failure = hv::platform::openDisplay(&argc, &argv, &note);
  if (!failure.empty()) {
    hv::logLine("refused: " + failure);
    std::fprintf(stderr, "%s\n", failure.c_str());
    hv::platform::graphicsLoaded();
    return 1;
  }
  if (!note.empty()) {
    hv::logLine("display: XWayland, on a Wayland session");
    std::fprintf(stderr, "%s\n", note.c_str());
  }
  // The name and icon a desktop shows for the program's windows.
  hv::platform::nameProgram("Halvik Setup", hv::join(hv::bundle().resources, "ui/icon.svg"));
  // The folder chooser is a GTK dialog, so this program hands it to the bridge.
  hv::desktop().chooseFolder = hv::chooseFolder;
  // Lives until the process ends.
  auto* setup = new hv::Setup(args);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, onQuitSignal, setup);
  g_idle_add(finishLaunching, setup);
  gtk_main();
  hv::platform::graphicsLoaded();
  hv::platform::iconDrawn();
  return 0;
}
