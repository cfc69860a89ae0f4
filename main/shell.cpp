// The part of the application shell both programs share: how the program ends, and
// the window shown the first time (a program without a window has nothing to show).
#include <unistd.h>

#include <cstdio>

#include "main/log.h"
#include "main/setup.h"
#include "platform/setup_window.h"

namespace hv {

void Setup::applicationWillTerminate() {
  updateBack();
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
