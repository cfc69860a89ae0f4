// Which HalvikSetup this is: its version and the commit it was built from.
#pragma once

#include <string>

namespace hv {

// What `--version` prints: "<program> <version>" and a line naming the commit (or saying
// the build was made outside a git checkout).
std::string versionText(const std::string& program);

}  // namespace hv
