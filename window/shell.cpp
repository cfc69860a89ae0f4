// The window program's shell: start-up, the main menu, quitting and the failure alert.
#include "main/apps/discovery.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/desktop/page_view.h"
#include "platform/desktop/setup_window.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/web_view.h"

namespace hv {
namespace {

// Measures the payload once, off the main thread, so that the page's first "info"
// finds the size ready.
Task<void> measurePayload(Setup* setup) {
  setup->payloadBytes = co_await dirBytesAway(setup->payload);
}

// The alert's second line where the setup bundle itself falls short.
std::string downloadAgain() { return "Download Halvik again from " + webDomain + "."; }

// A page that never finishes loading still gets its window.
Task<void> revealLater(Setup* setup) {
  co_await pause(4.0);
  setup->reveal();
}

}  // namespace

void Setup::applicationDidFinishLaunching() {
  logLine(std::string("start: window, ") +
          (A.uninstall ? "uninstall " + A.dir.value_or("(no folder)") : std::string("install")));
  if (!takeWindow(0)) {
    if (lockTrouble) {
      // The sentence says what stands at the lock's name and what to do about it; a new
      // download would not change that file.
      failureAlert(*lockTrouble, "");
      return;
    }
    logLine("refused: another setup is running");
    // A run of the command line has no window to bring forward: say why nothing opens.
    if (lockHolder > 0 && isSetupCommand(lockHolder)) {
      walk("another setup runs from the command line: this window says so and ends");
      platform::runAlert(A.uninstall ? "Halvik Uninstall" : "Halvik Setup", busyText, "",
                         Test::on() && !Test::seen());
      terminate();
      return;
    }
    spawn(otherForward());
    return;
  }
  listenFrontNote();
  if (A.uninstall) {
    if (!A.dir) {
      recoverHold();
      sweepLeft();
      failureAlert("Halvik couldn\u2019t be found on this Mac.", downloadAgain());
      return;
    }
  } else if (payload.empty() || !isFolderAt(payload, true)) {
    // The payload is a folder, or a link to one; anything else could only be copied as
    // something that is not the app.
    recoverHold();
    sweepLeft();
    failureAlert("This copy of Halvik Setup is incomplete.", downloadAgain());
    return;
  }
  // The web engine's processes start and the page loads while the rest is done here: the
  // recovery and the sweep are finished before this returns, so before the page can ask
  // anything, and the window shows nothing before the page has loaded.
  makeWindow();
  recoverHold();
  sweepLeft();
  menus();
  if (!A.uninstall) spawn(measurePayload(this));
  spawn(revealLater(this));
}

void Setup::windowDidBecomeKey() {
  ++keyTurns;
  post({{"t", "focus"}, {"v", true}});
}

void Setup::windowDidResignKey() { post({{"t", "focus"}, {"v", false}}); }

void Setup::menus() {
  auto page = [this]() { return dynamic_cast<platform::WebPageView*>(web.get()); };
  // Hide, Quit and Close act on the program, so their keys work in every window of it,
  // the folder chooser included; the others act on the page.
  platform::setMainMenu({
      // Hide Halvik Setup
      {GDK_KEY_h, platform::hideProgram, true},
      // Quit Halvik Setup
      {GDK_KEY_q,
       [this] {
         if (applicationShouldTerminate()) terminate();
       },
       true},
      // Edit: Copy, Select All
      {GDK_KEY_c,
       [page] {
         if (auto* p = page()) p->copy();
       }},
      {GDK_KEY_a,
       [page] {
         if (auto* p = page()) p->selectAll();
       }},
      // Window: Minimize, Close
      {GDK_KEY_m,
       [this] {
         if (win) win->miniaturize();
       }},
      {GDK_KEY_w, [this] { closeKey(); }, true},
  });
}

void Setup::failureAlert(const std::string& message, const std::string& advice) {
  logLine("refused: " + message);
  // The alert comes before the main menu is built; its keys still work. The program ends
  // once the alert is answered, so Quit and Close both answer it.
  platform::setMainMenu({
      {GDK_KEY_h, platform::hideProgram, true},
      {GDK_KEY_q, platform::endAlert, true},
      {GDK_KEY_w, platform::endAlert, true},
  });
  platform::runAlert(A.uninstall ? "Halvik Uninstall" : "Halvik Setup", message, advice,
                     Test::on() && !Test::seen());
  terminate();
}

}  // namespace hv
