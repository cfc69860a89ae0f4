// Seals an app bundle as the build lays it out: `halvik-seal PATH.app` writes the seal
// every install checks its copy against. It is the program's own code that reads it.
#include <cstdio>
#include <string>

#include "platform/files/seal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: halvik-seal PATH.app\n");
    return 2;
  }
  std::string why;
  if (!hv::platform::writeSeal(argv[1], &why)) {
    std::fprintf(stderr, "halvik-seal: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
