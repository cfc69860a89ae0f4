// halvik-setup: the command-line program, the same flows as the window without one.
#include <signal.h>

#include "command/run.h"
#include "platform/processes/stdio.h"

namespace {

// A closed pipe on the output must not end the run half-way: the writes fail with EPIPE
// instead, and the terminal takes that as nobody listening. A handler rather than
// ignoring the signal, since an ignored signal stays ignored in the programs started
// from here, and a handler does not survive their exec.
void onBrokenPipe(int) {}

}  // namespace

int main(int argc, char** argv) {
  hv::platform::openStandardDescriptors();
  struct sigaction quiet = {};
  quiet.sa_handler = onBrokenPipe;
  quiet.sa_flags = SA_RESTART;
  sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGPIPE, &quiet, nullptr);
  return hv::command::run(argc, argv);
}
