// The hold mark: what a hold stopped and on whose behalf, on disk, so that a later
// setup window can give it back if this one ends abruptly.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "main/apps/discovery.h"
#include "main/hold/mark.h"
#include "main/setup.h"
#include "platform/files.h"

namespace hv {
namespace {

const nlohmann::json* field(const nlohmann::json& mark, const char* key) {
  auto it = mark.find(key);
  return it == mark.end() ? nullptr : &*it;
}

}  // namespace

HoldMark readHoldMark(std::string_view text) {
  HoldMark m;
  auto mark = nlohmann::json::parse(text, nullptr, false);
  if (mark.is_discarded() || !mark.is_object()) return m;
  m.holder = pidValue(field(mark, "holder"));
  m.frozen = pidValue(field(mark, "frozen"));
  if (const nlohmann::json* ids = field(mark, "for"); ids && ids->is_array()) {
    m.heldFor.emplace();
    for (const auto& id : *ids) m.heldFor->insert(pidValue(&id));
  }
  return m;
}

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
