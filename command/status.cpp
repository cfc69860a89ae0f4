#include "command/status.h"

#include <cmath>
#include <cstdio>

#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/location/location.h"
#include "platform/world.h"

namespace hv::command {
namespace {

// The bundles the app's running processes were started from.
std::vector<std::string> runningBundles() {
  std::vector<std::string> bundles;
  platform::World& w = platform::world();
  std::vector<char> path(4096);
  for (int32_t pid : halvikPids()) {
    int n = w.procPath(pid, path.data(), static_cast<int>(path.size()));
    if (n <= 0) continue;
    std::string program(path.data(), static_cast<size_t>(std::min<int>(n, static_cast<int>(path.size()) - 1)));
    if (std::string bundle = bundleOfProgram(program); !bundle.empty())
      bundles.push_back(standardize(bundle));
  }
  return bundles;
}

std::string bytesText(int64_t bytes) {
  char buf[32];
  if (bytes >= 1000000000) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else if (bytes >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KB", std::ceil(static_cast<double>(bytes) / 1e3));
  }
  return buf;
}

}  // namespace

std::vector<std::string> installedCopies() {
  std::vector<std::string> copies;
  for (const std::string& root : appRoots()) {
    if (root.empty()) continue;
    for (const std::string& name : names) {
      std::string path = join(root, name);
      if (exists(path) && isOurs(path)) copies.push_back(path);
    }
  }
  return copies;
}

Status readStatus() {
  Status s;
  const std::vector<std::string> running = runningBundles();
  for (const std::string& path : installedCopies()) {
    InstalledCopy copy{path, plistValue(path, "CFBundleShortVersionString"), false};
    for (const std::string& bundle : running) copy.running |= bundle == standardize(path);
    s.copies.push_back(std::move(copy));
  }
  if (std::string payload = payloadPath(); !payload.empty() && exists(payload)) {
    s.payload = payload;
    s.payloadVersion = plistValue(payload, "CFBundleShortVersionString");
    s.payloadBytes = dirBytes(payload);
  }
  s.defaultDir = defaultDir();
  s.freeBytes = freeBytes(s.defaultDir);
  return s;
}

nlohmann::json statusJson(const Status& s) {
  nlohmann::json copies = nlohmann::json::array();
  for (const InstalledCopy& c : s.copies) {
    copies.push_back({{"path", c.path},
                      {"version", c.version ? nlohmann::json(*c.version) : nullptr},
                      {"running", c.running}});
  }
  nlohmann::json payload = nullptr;
  if (!s.payload.empty()) {
    payload = {{"path", s.payload},
               {"version", s.payloadVersion ? nlohmann::json(*s.payloadVersion) : nullptr},
               {"sizeBytes", s.payloadBytes}};
  }
  return {{"event", "status"},
          {"installed", copies},
          {"payload", payload},
          {"defaultDir", s.defaultDir},
          {"freeBytes", s.freeBytes ? nlohmann::json(*s.freeBytes) : nullptr}};
}

std::vector<std::string> statusLines(const Status& s) {
  std::vector<std::string> lines;
  if (s.copies.empty()) lines.push_back("Halvik is not installed in an Applications folder.");
  for (const InstalledCopy& c : s.copies) {
    lines.push_back("Installed: " + c.path + " (version " + c.version.value_or("unknown") +
                    (c.running ? ", running)" : ", not running)"));
  }
  if (s.payload.empty()) {
    lines.push_back("This copy of Halvik Setup carries no Halvik to install.");
  } else {
    lines.push_back("To install: Halvik " + s.payloadVersion.value_or("(version unknown)") + ", " +
                    bytesText(s.payloadBytes));
  }
  lines.push_back("Free space in " + s.defaultDir + ": " +
                  (s.freeBytes ? bytesText(*s.freeBytes) : std::string("unknown")));
  return lines;
}

}  // namespace hv::command
