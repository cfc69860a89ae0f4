// The hold mark: what a hold stopped and on whose behalf, on disk, so that a later
// setup window can give it back if this one ends abruptly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "main/setup.h"
#include "main/uninstall/cleanup.h"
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

}  // namespace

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
  (void)writeAtomically(holdMark(), mark.dump());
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
