#include "main/walk.h"

#include <unistd.h>

#include "main/constants.h"
#include "main/log.h"
#include "platform/files.h"

namespace hv {
namespace {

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
  platform::writeAll(STDOUT_FILENO, "walk: " + text + "\n");
}

void walkTo(std::function<void(const std::string&)> to) { sink() = std::move(to); }

}  // namespace hv
