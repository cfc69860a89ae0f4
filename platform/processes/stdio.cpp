#include "platform/processes/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace hv::platform {
namespace {

void onBrokenPipe(int) {}

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd` itself: the ones below are open.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void carryOnWhenOutputCloses() {
  struct sigaction quiet = {};
  quiet.sa_handler = onBrokenPipe;
  quiet.sa_flags = SA_RESTART;
  sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGPIPE, &quiet, nullptr);
}

}  // namespace hv::platform
