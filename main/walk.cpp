#include "main/walk.h"

#include <signal.h>
#include <unistd.h>

#include "main/constants.h"
#include "platform/files.h"

namespace hv {

void walk(const std::string& text) {
  if (!Test::on()) return;
  platform::writeAll(STDOUT_FILENO, "walk: " + text + "\n");
}

void crashPoint(const char* point, const std::string& where) {
  if (!Test::on() || Test::die() != point) return;
  walk("ended here, as a crash ends a window (" + where + ")");
  // The process itself, not the world the program may be looking at.
  ::kill(::getpid(), SIGKILL);
}

}  // namespace hv
