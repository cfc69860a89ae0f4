// The part of the application shell both programs share: the quit rule, how the program
// ends, and the window shown the first time (a program without a window has nothing to
// show).
#include <unistd.h>

#include <cstdio>

#include "main/log.h"
#include "main/setup.h"
#include "platform/desktop/page_view.h"
#include "platform/desktop/setup_window.h"

namespace hv {
namespace {

// The page's own close key: it decides what closing means at this moment.
constexpr const char* kCloseClick = "document.querySelector('[data-win=\"close\"]').click()";

}  // namespace

// The quit rule, the same whichever way the request comes (the Quit key, a signal, the
// test-mode "quit"): while busy, the page decides.
bool Setup::applicationShouldTerminate() {
  if (!busy) return true;
  if (web) web->runScript(kCloseClick);
  return false;
}

void Setup::closeKey() {
  if (web) web->runScript(kCloseClick);
}

void Setup::applicationWillTerminate() {
  updateBack();
  sweepEnded();
  if (forgot && windowLock >= 0) ::unlink(lockPath().c_str());
}

bool Setup::applicationShouldHandleReopen() {
  comeForward("opened again");
  return false;
}

void Setup::terminate() {
  applicationWillTerminate();
  logLine("end");
  if (onTerminate) {
    onTerminate();
    return;
  }
  // Ends here, as the application's termination does: nothing after it runs.
  std::fflush(nullptr);
  ::_exit(0);
}

void Setup::reveal() {
  if (shown) return;
  shown = true;
  if (!win) return;
  if (Test::on() && !Test::seen()) {
    win->showWithoutFocus();
  } else {
    win->present();
  }
}

}  // namespace hv
