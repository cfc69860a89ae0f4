/*
 * Passes each event to the log, then in test mode to one shared receiver, with standard output as
 * the fallback.
 */
#include "main/walk.h"

#include <signal.h>
#include <unistd.h>

#include "main/constants.h"
#include "main/log.h"

namespace hv {
namespace {

// Built on first use, so callers need no set-up order; starts out empty.
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> to;
  return to;
}

}  // namespace

void walk(const std::string& text) {
  logLine(text);
  if (!Test::on()) return;
  if (sink()) {
    sink()(text);
    return;
  }
  writeStandard(STDOUT_FILENO, "walk: " + text + "\n");
}

// The line goes out first, since nothing can run after SIGKILL.
void crashPoint(const char* point, const std::string& where) {
  if (!Test::on() || Test::die() != point) return;
  walk("ended here, as a crash ends a window (" + where + ")");
  // The process itself, not the world the program may be looking at.
  ::kill(::getpid(), SIGKILL);
}

// An empty function brings standard output back.
void walkTo(std::function<void(const std::string&)> to) { sink() = std::move(to); }

}  // namespace hv
