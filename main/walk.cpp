#include "main/walk.h"

#include <unistd.h>

#include "main/constants.h"
#include "platform/files.h"

namespace hv {

void walk(const std::string& text) {
  if (!Test::on()) return;
  platform::writeAll(STDOUT_FILENO, "walk: " + text + "\n");
}

}  // namespace hv
