// The hold mark: what a hold stopped and on whose behalf, on disk, so that a later
// setup window can give it back if this one ends abruptly.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "main/apps/discovery.h"
#include "main/hold/mark.h"
#include "main/setup.h"
#include "platform/files.h"

namespace hv {
namespace {

// Writes `bytes` to `path` through a temporary file in the same folder that is then
// renamed over it, so a reader sees the old mark or the new one, never half of one.
bool writeAtomically(const std::string& path, const std::string& bytes) {
  std::string temp = parentOf(path) + "/." + lastComponent(path) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = platform::writeAll(fd, bytes);
  // The mark matters most after a crash or a power cut: have it on disk before it counts.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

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
  (void)writeAtomically(holdMark(), mark.dump());
}

}  // namespace hv
