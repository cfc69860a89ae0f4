// What `halvik-setup status` reports: every copy of the app that discovery finds (or the
// one at a place given with --dir), whether each is whole, runs and has its Dock tile; the
// login setting and the launcher entry as they stand; whether a setup holds the lock; the
// payload this setup carries, and the room at the default folder.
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
  bool whole = false;  // its Info.plist and executable are there and readable
  bool running = false;
  bool dock = false;  // a Dock tile names it
};

struct Status {
  std::vector<InstalledCopy> copies;
  std::string payload;  // "" when this setup carries none
  std::optional<std::string> payloadVersion;
  int64_t payloadBytes = 0;
  std::string defaultDir;
  std::optional<int64_t> freeBytes;
  std::optional<bool> login;                  // the first-run setting; absent: none written
  std::optional<std::string> launcherEntry;   // the entry's file, when there is one
  std::optional<std::string> launcherBundle;  // the copy it starts, when it is one
  bool lockHeld = false;                      // another setup runs
  int32_t lockPid = 0;                        // its process, 0 when not known
};

// The facts about one copy, `running` and `dock` left false.
InstalledCopy describeCopy(const std::string& path);
// Everything, for the copies discovery finds, or, with `place`, the copy there.
Status readStatus(const std::optional<std::string>& place = std::nullopt);
nlohmann::json statusJson(const Status& s);
// The same facts as lines for a person; outside text made printable.
std::vector<std::string> statusLines(const Status& s);

}  // namespace hv::command
