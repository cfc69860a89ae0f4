#include "main/version.h"

// HV_COMMIT, written at build time; HV_VERSION comes from the bundle's Info.plist.
#include "hv_commit.h"

namespace hv {

std::string versionText(const std::string& program) {
  return program + " " HV_VERSION "\ncommit " HV_COMMIT "\n";
}

}  // namespace hv
