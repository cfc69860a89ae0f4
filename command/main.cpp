// halvik-setup: the command-line program, the same flows as the window without one.
#include "command/run.h"
#include "main/version.h"
#include "platform/processes/stdio.h"

int main(int argc, char** argv) {
  hv::platform::openStandardDescriptors();
  hv::platform::carryOnWhenOutputCloses();
  return hv::command::run(argc, argv, hv::versionText("halvik-setup"));
}
