// What `halvik-setup status` reports: every copy of the app in the application folders,
// the payload this setup carries, and the room at the default folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hv::command {

struct InstalledCopy {
  std::string path;
  std::optional<std::string> version;
  bool running = false;
};

struct Status {
  std::vector<InstalledCopy> copies;
  std::string payload;  // "" when this setup carries none
  std::optional<std::string> payloadVersion;
  int64_t payloadBytes = 0;
  std::string defaultDir;
  std::optional<int64_t> freeBytes;
};

// Every copy of the app, by the names it may have, in each application folder.
std::vector<std::string> installedCopies();
Status readStatus();
nlohmann::json statusJson(const Status& s);
// The same facts as lines for a person.
std::vector<std::string> statusLines(const Status& s);

}  // namespace hv::command
