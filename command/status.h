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

#include "platform/files/seal.h"

namespace hv::command {

struct InstalledCopy {
  std::string path;
  std::optional<std::string> version;
  bool sealed = false;  // it carries a seal that can be read
  // It matches its own seal in every item, every item is this account's, and neither it
  // nor its folder is a link. Never true for a copy without a seal.
  bool whole = false;
  // With --verify: how it differs from its seal, item by item (empty when whole).
  std::vector<platform::Difference> differences;
  bool running = false;
  bool dock = false;  // a Dock tile names it
};

// A link standing at one of the app's names: not a copy, and shown as what it is.
struct LinkAtName {
  std::string path;
  std::string target;
};

struct Status {
  std::vector<InstalledCopy> copies;
  std::vector<LinkAtName> links;
  bool verified = false;  // each copy was checked item by item (--verify)
  std::string payload;  // "" when this setup carries none
  std::optional<std::string> payloadVersion;
  int64_t payloadBytes = 0;
  std::string defaultDir;
  std::optional<int64_t> freeBytes;
  std::optional<bool> login;                  // the first-run setting; absent: none written
  std::optional<std::string> launcherEntry;   // the entry's file, when there is one
  std::optional<std::string> launcherBundle;  // the copy it starts, when it is one
  // Whether the desktop's favourites (GNOME Shell's dash) hold the app's entry, as read
  // from the settings store; absent when the desktop has no such list, or in test mode
  // on the account's own store.
  std::optional<bool> favorite;
  bool lockHeld = false;                      // another setup runs
  int32_t lockPid = 0;                        // its process, 0 when not known
};

// The facts about one copy, `running` and `dock` left false. With `verify`, every
// difference from its seal is listed; without, the first one settles whether it is whole.
InstalledCopy describeCopy(const std::string& path, bool verify = false);
// Everything, for the copies discovery finds, or, with `place`, the copy there.
Status readStatus(const std::optional<std::string>& place = std::nullopt, bool verify = false);
// A copy is damaged: it carries a seal it no longer matches (or one that can't be read).
bool isDamaged(const InstalledCopy& copy);
nlohmann::json statusJson(const Status& s);
// The same facts as lines for a person; outside text made printable.
std::vector<std::string> statusLines(const Status& s);

}  // namespace hv::command
