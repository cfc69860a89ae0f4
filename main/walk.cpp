#include "main/walk.h"

#include <unistd.h>

#include <cerrno>

#include "main/constants.h"

namespace hv {

void walk(const std::string& text) {
  if (!Test::on()) return;
  std::string line = "walk: " + text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace hv
