// The hold mark: what a hold stopped and on whose behalf, on disk, so that a later
// setup window can give it back if this one ends abruptly.
#include "main/hold/mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "main/apps/discovery.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/files.h"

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
  if (const nlohmann::json* ends = field(mark, "ends"); ends && ends->is_object()) {
    const nlohmann::json* path = field(*ends, "path");
    const nlohmann::json* dev = field(*ends, "dev");
    const nlohmann::json* ino = field(*ends, "ino");
    if (path && path->is_string()) {
      HoldMark::Ends e{path->get<std::string>()};
      if (!dev && !ino) {
        m.ends = std::move(e);
      } else if (dev && ino && dev->is_number_unsigned() && ino->is_number_unsigned()) {
        e.arriving = true;
        e.dev = dev->get<uint64_t>();
        e.ino = ino->get<uint64_t>();
        m.ends = std::move(e);
      }
    }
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
  if (holdEnds) mark["ends"] = *holdEnds;
  std::error_code ec;
  std::filesystem::create_directories(caches, ec);
  // Without a mark the hold still goes on; only a crash would then leave it behind.
  (void)platform::replaceFile(holdMark(), mark.dump());
}

void Setup::markEnds(const std::string& path, const std::optional<std::string>& arriving) {
  nlohmann::json ends = {{"path", path}};
  if (arriving) {
    struct stat st;
    // Without its identity nothing could be told apart later: the mark stays as it is.
    if (::lstat(arriving->c_str(), &st) != 0) return;
    ends["dev"] = static_cast<uint64_t>(st.st_dev);
    ends["ino"] = static_cast<uint64_t>(st.st_ino);
  }
  holdEnds = std::move(ends);
  // A hold that stopped nothing and set nothing aside wrote no mark: there is nothing a
  // later window would give back or discard, so none is started now.
  if (holding && !nothingAt(holdMark())) markHold();
}

}  // namespace hv
