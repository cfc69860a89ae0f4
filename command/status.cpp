/*
 * Gathers the facts about the installed copies, the payload, the login setting, the launcher and
 * the lock into one Status, then turns that into JSON or lines of text. readStatus does the
 * looking, with describeCopy judging each copy against its seal; statusJson and statusLines work
 * from the struct alone. Running processes and Dock tiles are listed once, before the copies, and
 * matched to them by standardized path. Most facts that can't be learned stay absent optionals,
 * which become null in JSON and words such as "unknown" or "not set" in the text.
 */
#include "command/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "main/apps/copies.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/dock/dock.h"
#include "main/dock/launcher.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/data/text.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/favorites.h"
#include "platform/files/files.h"
#include "platform/processes/lock_probe.h"
#include "platform/world.h"

namespace hv::command {
namespace {

using platform::printable;

// The bundles the app's running processes were started from.
std::vector<std::string> runningBundles() {
  std::vector<std::string> bundles;
  platform::World& w = platform::world();
  std::vector<char> path(4096);
  for (int32_t pid : halvikPids()) {
    // A process that gives no path, for instance because it has just ended, is passed over.
    int n = w.procPath(pid, path.data(), static_cast<int>(path.size()));
    if (n <= 0) continue;
    // The length is capped at 4095, one below the buffer's size, so a reported length as large as
    // the buffer or larger never reads past its end.
    std::string program(path.data(),
                        static_cast<size_t>(std::min<int>(n, static_cast<int>(path.size()) - 1)));
    // Standardized because readStatus compares it with the standardized path of each copy. Two
    // processes of one bundle add it twice, which does no harm there.
    if (std::string bundle = bundleOfProgram(program); !bundle.empty())
      bundles.push_back(standardize(bundle));
  }
  return bundles;
}

// The paths the Dock's tiles name.
std::vector<std::string> dockPaths() {
  std::vector<std::string> paths;
  platform::Plist list = dockEntries();
  for (uint32_t i = 0; i < list.size(); ++i) {
    // Entries that name no path are skipped. The paths are kept just as entryPath gives them and
    // are compared in that form with a standardized copy path.
    if (std::optional<std::string> p = entryPath(list.item(i))) paths.push_back(*p);
  }
  return paths;
}

// The app's first-run setting: what "openAtLogin" holds, absent when nothing says.
std::optional<bool> loginSetting() {
  std::optional<std::string> text = platform::readRegular(settingsFile(), 65536);
  if (!text) return std::nullopt;
  // With exceptions turned off, text that is not JSON parses to a discarded value, which the
  // is_object test below turns into "nothing says".
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("openAtLogin");
  // Only a real JSON boolean counts: the string "true" or the number 1 reads as not set.
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Units are decimal. Kilobytes are rounded up, so 1 byte shows as "1 KB" and only 0 as "0 KB";
// 1500000 gives "1.5 MB" and 2340000000 gives "2.3 GB".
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

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later; until it gets a case, such a kind reads as "changed".
const char* kindName(platform::Difference::Kind kind) {
  switch (kind) {
    case platform::Difference::Kind::missing: return "missing";
    case platform::Difference::Kind::extra: return "extra";
    case platform::Difference::Kind::changed: break;
  }
  return "changed";
}

// An absent text becomes null instead of dropping its key, so a reader of the JSON finds the same
// keys on each run.
nlohmann::json orNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

InstalledCopy describeCopy(const std::string& path, bool verify) {
  InstalledCopy copy;
  copy.path = path;
  copy.version = versionOf(path);
  // Tells a copy without a seal from one whose seal is there but can't be read; readSeal gives no
  // value for either.
  bool present = false;
  std::optional<platform::Seal> seal = platform::readSeal(path, &present);
  copy.sealed = seal.has_value();
  // An unreadable seal is recorded as a difference in the seal file itself. The copy then has
  // sealed false and still counts as damaged.
  if (present && !seal) {
    copy.differences.push_back(
        {platform::Difference::Kind::changed, platform::sealPath, {"digest"}});
    return copy;
  }
  // Without a seal there is nothing to compare, so the copy is neither whole nor damaged.
  if (!seal) return copy;
  platform::CheckRules rules;
  // The items are expected to belong to the effective user of this process, so the same copy can
  // be judged differently when another account runs the command.
  rules.owner = ::geteuid();
  // One difference is enough to know the copy is not whole; the full list is needed only when it
  // will be shown.
  rules.firstOnly = !verify;
  std::optional<std::vector<platform::Difference>> found = platform::checkSeal(*seal, path, rules);
  // A check that gives no list must not pass for an empty list, which would mean whole. It is
  // entered as a difference, so the copy counts as damaged.
  if (!found) {
    copy.differences.push_back({platform::Difference::Kind::changed, ".", {"type"}});
    return copy;
  }
  copy.differences = std::move(*found);
  // The folder holding it is no link either: whole means the copy found at its path.
  struct stat st;
  // lstat looks at the folder itself and follows no link there. Only the direct parent is tested,
  // and if it can't be read the copy is not called whole.
  const bool plainFolder = ::lstat(parentOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  copy.whole = copy.differences.empty() && plainFolder;
  return copy;
}

// Works with and without --verify, because a check that stops at the first difference still leaves
// that one in the list.
bool isDamaged(const InstalledCopy& copy) { return !copy.differences.empty(); }

Status readStatus(const std::optional<std::string>& place, bool verify) {
  Status s;
  s.verified = verify;
  // Records a path only when a link itself stands there; a link whose target can't be read is
  // still listed, with an empty target.
  auto linkAt = [&s](const std::string& path) {
    std::optional<platform::FileStatus> st = platform::fileStatus(path);
    if (!st || !S_ISLNK(st->mode)) return;
    s.links.push_back({path, platform::readLink(path).value_or("")});
  };
  if (!place) {
    for (const std::string& link : linksAtNames()) linkAt(link);
  } else if (std::optional<std::string> app = appAt(*place)) {
    linkAt(*app);
  }
  const std::vector<std::string> running = runningBundles();
  const std::vector<std::string> tiles = dockPaths();
  for (const std::string& path : place ? copiesAt(*place) : installedCopies()) {
    InstalledCopy copy = describeCopy(path, verify);
    // Used for comparing only; the copy keeps its path as discovery gave it.
    const std::string key = standardize(path);
    for (const std::string& bundle : running) copy.running |= bundle == key;
    for (const std::string& tile : tiles) copy.dock |= tile == key;
    s.copies.push_back(std::move(copy));
  }
  // Without a payload on disk the path stays empty, and that is what both outputs test before they
  // use the version or the size.
  if (std::string payload = payloadPath(); !payload.empty() && exists(payload)) {
    s.payload = payload;
    s.payloadVersion = plistValue(payload, "CFBundleShortVersionString");
    s.payloadBytes = dirBytes(payload);
  }
  s.defaultDir = defaultDir();
  s.freeBytes = freeBytes(s.defaultDir);
  s.login = loginSetting();
  const std::string entry = platform::entryPathFor(dataHome(), appId);
  // The entry's file and the copy it starts are two separate facts: the file can exist while
  // launcherBundle is absent.
  if (platform::fileStatus(entry)) s.launcherEntry = entry;
  s.launcherBundle = launcherCopy();
  // Absent and false differ here: false means the list was read and the entry is not in it.
  if (favoritesReachable()) {
    if (std::optional<std::vector<std::string>> list = platform::favorites())
      s.favorite = std::find(list->begin(), list->end(), launcherEntryName()) != list->end();
  }
  // Built only to learn the lock's path. takeWindow is not called on it, so looking at the status
  // does not claim the lock for this run.
  const Setup probe{Args{}};
  if (std::optional<int32_t> holder = platform::flockHolder(probe.lockPath())) {
    s.lockHeld = true;
    s.lockPid = *holder;
  }
  return s;
}

nlohmann::json statusJson(const Status& s) {
  nlohmann::json copies = nlohmann::json::array();
  for (const InstalledCopy& c : s.copies) {
    // "whole" is null when there was no seal to judge by. An unreadable seal gives sealed false
    // but whole false, not null, since that copy is damaged.
    nlohmann::json copy = {{"path", c.path},
                           {"version", orNull(c.version)},
                           {"sealed", c.sealed},
                           {"whole", c.sealed || isDamaged(c) ? nlohmann::json(c.whole) : nullptr},
                           {"running", c.running},
                           {"dock", c.dock}};
    // Left out without --verify, where the list ends at the first difference and could be taken
    // for a complete one.
    if (s.verified) {
      nlohmann::json differences = nlohmann::json::array();
      for (const platform::Difference& d : c.differences)
        differences.push_back({{"path", d.path}, {"kind", kindName(d.kind)}, {"what", d.what}});
      copy["differences"] = differences;
    }
    copies.push_back(std::move(copy));
  }
  nlohmann::json links = nlohmann::json::array();
  for (const LinkAtName& l : s.links) links.push_back({{"path", l.path}, {"target", l.target}});
  nlohmann::json payload = nullptr;
  if (!s.payload.empty()) {
    payload = {
        {"path", s.payload}, {"version", orNull(s.payloadVersion)}, {"sizeBytes", s.payloadBytes}};
  }
  nlohmann::json launcher = nullptr;
  if (s.launcherEntry)
    launcher = {{"entry", *s.launcherEntry}, {"bundle", orNull(s.launcherBundle)}};
  // A held lock whose process is not known has lockPid 0, which is written as a null pid beside
  // "held": true.
  return {{"event", "status"},
          {"installed", copies},
          {"links", links},
          {"payload", payload},
          {"defaultDir", s.defaultDir},
          {"freeBytes", s.freeBytes ? nlohmann::json(*s.freeBytes) : nullptr},
          {"login", s.login ? nlohmann::json(*s.login) : nullptr},
          {"launcher", launcher},
          {"favorite", s.favorite ? nlohmann::json(*s.favorite) : nullptr},
          {"lock",
           {{"held", s.lockHeld},
            {"pid", s.lockHeld && s.lockPid > 0 ? nlohmann::json(s.lockPid) : nullptr}}}};
}

std::vector<std::string> statusLines(const Status& s) {
  std::vector<std::string> lines;
  if (s.copies.empty()) lines.push_back("Halvik is not installed in an Applications folder.");
  for (const InstalledCopy& c : s.copies) {
    lines.push_back("Installed: " + printable(c.path) + " (version " +
                    (c.version ? printable(*c.version) : std::string("unknown")) +
                    (c.whole     ? ", whole"
                     : isDamaged(c) ? ", damaged"
                                  : ", not sealed") +
                    (c.running ? ", running" : ", not running") +
                    (c.dock ? ", in the Dock)" : ", not in the Dock)"));
    // The details follow the same rule as in the JSON: they are shown only after a full check.
    if (!s.verified) continue;
    for (const platform::Difference& d : c.differences) {
      // The parts that differ are joined by commas, so an unreadable seal gives "  changed
      // (digest): " and the seal's path; with no parts the brackets are dropped.
      std::string what;
      for (const std::string& w : d.what) what += (what.empty() ? "" : ", ") + w;
      lines.push_back("  " + std::string(kindName(d.kind)) + (what.empty() ? "" : " (" + what + ")") +
                      ": " + printable(d.path));
    }
  }
  for (const LinkAtName& l : s.links)
    lines.push_back("Link: " + printable(l.path) + " \u2192 " + printable(l.target) +
                    " (a link, not a copy of Halvik)");
  if (s.payload.empty()) {
    lines.push_back("This copy of Halvik Setup carries no Halvik to install.");
  } else {
    lines.push_back(
        "To install: Halvik " +
        (s.payloadVersion ? printable(*s.payloadVersion) : std::string("(version unknown)")) +
        ", " + bytesText(s.payloadBytes));
  }
  lines.push_back("Free space in " + printable(s.defaultDir) + ": " +
                  (s.freeBytes ? bytesText(*s.freeBytes) : std::string("unknown")));
  lines.push_back(std::string("Open at login: ") + (!s.login   ? "not set"
                                                    : *s.login ? "on"
                                                               : "off"));
  if (!s.launcherEntry) {
    lines.push_back("Launcher entry: none");
  } else {
    lines.push_back("Launcher entry: " + printable(*s.launcherEntry) +
                    (s.launcherBundle ? ", starts " + printable(*s.launcherBundle)
                                      : std::string(", starts no copy of Halvik")));
  }
  lines.push_back(std::string("Desktop favourites: ") +
                  (!s.favorite   ? "none on this desktop"
                   : *s.favorite ? "Halvik is among them"
                                 : "Halvik is not among them"));
  if (!s.lockHeld) {
    lines.push_back("No other setup is running.");
  } else if (s.lockPid > 0) {
    lines.push_back("Another setup is running (process " + std::to_string(s.lockPid) + ").");
  } else {
    lines.push_back("Another setup is running.");
  }
  return lines;
}

}  // namespace hv::command
