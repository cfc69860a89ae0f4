// The hold mark: what a hold stopped and on whose behalf, on disk, so that a later
// setup window can give it back if this one ends abruptly.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "main/setup.h"
#include "platform/files.h"

namespace hv {

std::vector<std::string> Setup::updateParts() const {
  return {join(caches, "halvik-desktop-updater/pending"), join(caches, appId + ".ShipIt")};
}

void Setup::markHold() {
  nlohmann::json ids = nlohmann::json::array();
  for (int32_t pid : heldFor) ids.push_back(pid);  // a std::set: already ascending
  nlohmann::json mark = {
      {"holder", static_cast<int32_t>(::getpid())}, {"frozen", frozen}, {"for", std::move(ids)}};
  std::error_code ec;
  std::filesystem::create_directories(caches, ec);
  // Without a mark the hold still goes on; only a crash would then leave it behind.
  (void)platform::replaceFile(holdMark(), mark.dump());
}

}  // namespace hv
