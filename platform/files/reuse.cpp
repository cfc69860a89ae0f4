#include "platform/files/reuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/files.h"

namespace hv::platform {
namespace {

constexpr const char* kHeader = "halvik-record 1";
// A record lists a few thousand files; anything far beyond is no record.
constexpr size_t kRecordLimit = 64u << 20;
// Longer than the file systems' coarsest step of time (a scheduler tick, at most 10 ms):
// a change time at least this old can't be given again to a write made from now on.
constexpr auto kTimeStep = std::chrono::milliseconds(12);

bool digits(std::string_view text, size_t most) {
  return !text.empty() && text.size() <= most &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

int64_t wallNanoseconds() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The identity of each file the seal lists in `copy`, as a walk finds it: absent when the
// copy can't be walked, or one is missing or no longer the sealed size.
std::optional<std::map<std::string, RecordEntry>> identities(const std::string& copy,
                                                             const Seal& seal) {
  std::optional<std::vector<TreeItem>> items = listItems(copy);
  if (!items) return std::nullopt;
  std::map<std::string, RecordEntry> files;
  auto at = items->begin();
  for (const SealItem& item : seal.items) {
    if (item.type != 'f') continue;
    at = std::lower_bound(at, items->end(), item.path, [](const TreeItem& i, const std::string& p) {
      return i.sealed.path < p;
    });
    if (at == items->end() || at->sealed.path != item.path || at->sealed.type != 'f' ||
        at->sealed.size != item.size)
      return std::nullopt;
    files.emplace_hint(files.end(), item.path, RecordEntry{at->identity, item.digest});
  }
  return files;
}

}  // namespace

std::string recordText(const std::map<std::string, RecordEntry>& files) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [path, e] : files) {
    const FileIdentity& id = e.identity;
    out += std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.size) +
           " " + std::to_string(id.modified) + " " + std::to_string(id.changed) + " " + e.digest +
           " " + lineField(path) + "\n";
  }
  return out;
}

std::optional<std::map<std::string, RecordEntry>> parseRecord(const std::string& text) {
  std::string_view rest = text;
  auto nextLine = [&rest](std::string_view& line) {
    if (rest.empty()) return false;
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // the last line is cut short
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!nextLine(line) || line != kHeader) return std::nullopt;
  std::map<std::string, RecordEntry> files;
  while (nextLine(line)) {
    std::string_view fields[7];
    size_t n = 0;
    for (size_t at = 0; at <= line.size() && n < 8;) {
      const size_t space = std::min(line.find(' ', at), line.size());
      if (n == 7) return std::nullopt;  // more fields than a line has
      fields[n++] = line.substr(at, space - at);
      at = space + 1;
    }
    if (n != 7) return std::nullopt;
    uint64_t numbers[5];
    for (size_t i = 0; i < 5; ++i) {
      const std::string_view f = fields[i];
      if (!digits(f, 19)) return std::nullopt;
      auto [end, error] = std::from_chars(f.data(), f.data() + f.size(), numbers[i]);
      if (error != std::errc() || end != f.data() + f.size()) return std::nullopt;
    }
    const std::string_view digest = fields[5];
    if (digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      return std::nullopt;
    std::optional<std::string> p = fromLineField(std::string(fields[6]));
    if (!p || p->empty()) return std::nullopt;
    RecordEntry e;
    e.identity = {static_cast<dev_t>(numbers[0]), static_cast<ino_t>(numbers[1]), numbers[2],
                  static_cast<int64_t>(numbers[3]), static_cast<int64_t>(numbers[4])};
    e.digest = std::string(digest);
    if (!files.emplace(std::move(*p), std::move(e)).second) return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  return files;
}

ReusePlan planReuse(const Seal& payload, const std::string& tree, const std::string& installed,
                    const std::string& record, uid_t owner) {
  ReusePlan plan;
  plan.earlier.top = installed;
  struct stat top;
  if (::lstat(installed.c_str(), &top) != 0 || !S_ISDIR(top.st_mode) || top.st_uid != owner)
    return plan;
  // Both trees are walked side by side, each by its folders' descriptors: far quicker
  // than looking every file up by its path, above all with the inodes not yet in memory.
  std::optional<std::vector<TreeItem>> payloadItems;
  std::thread walker;
  try {
    walker = std::thread([&] { payloadItems = listItems(tree); });
  } catch (const std::system_error&) {
    payloadItems = listItems(tree);  // no thread to be had: one after the other
  }
  std::optional<std::vector<TreeItem>> installedItems = listItems(installed);
  if (walker.joinable()) walker.join();
  if (!payloadItems || !installedItems) return plan;
  std::map<std::string, RecordEntry> recorded;
  if (std::optional<std::string> text = readRegular(record, kRecordLimit)) {
    if (std::optional<std::map<std::string, RecordEntry>> parsed = parseRecord(*text))
      recorded = std::move(*parsed);
  }
  auto byPath = [](const std::vector<TreeItem>& items, const std::string& path) -> const TreeItem* {
    auto at =
        std::lower_bound(items.begin(), items.end(), path,
                         [](const TreeItem& i, const std::string& p) { return i.sealed.path < p; });
    return at != items.end() && at->sealed.path == path ? &*at : nullptr;
  };
  // The files that could be the payload's: of its kind, owner, mode and size. Those the
  // record vouches for are settled; the others are read.
  std::vector<std::pair<std::string, uint64_t>> toRead;
  std::vector<std::pair<const SealItem*, FileIdentity>> reading;
  for (const SealItem& want : payload.items) {
    if (want.type != 'f' || want.size == 0) continue;
    const TreeItem* from = byPath(*payloadItems, want.path);
    if (!from || from->sealed.type != 'f' || from->names > 1 ||
        (from->sealed.mode & ~static_cast<uint32_t>(S_ISUID | S_ISGID)) != want.mode ||
        from->sealed.size != want.size)
      continue;
    const TreeItem* have = byPath(*installedItems, want.path);
    if (!have || have->sealed.type != 'f' || have->owner != owner ||
        have->sealed.mode != want.mode || have->sealed.size != want.size)
      continue;
    auto r = recorded.find(want.path);
    if (r != recorded.end() && r->second.identity == have->identity) {
      // Unchanged since it was installed: the record's digest is its own.
      if (r->second.digest == want.digest) {
        plan.earlier.files.emplace(want.path, have->identity);
        ++plan.byRecord;
      }
      continue;
    }
    toRead.emplace_back(installed + "/" + want.path, want.size);
    reading.emplace_back(&want, have->identity);
  }
  std::vector<std::optional<std::string>> digests = digestsOf(toRead);
  for (size_t i = 0; i < reading.size(); ++i) {
    if (digests[i] != reading[i].first->digest) continue;
    // Read as it was when looked at: should it change meanwhile, its identity no longer
    // matches and the copy copies it.
    struct stat st;
    if (::lstat(toRead[i].first.c_str(), &st) != 0 || !(identityOf(st) == reading[i].second))
      continue;
    plan.earlier.files.emplace(reading[i].first->path, reading[i].second);
    ++plan.byReading;
  }
  return plan;
}

bool writeInstallRecord(const std::string& record, const std::string& copy, const Seal& seal) {
  // A write in the same step of the file system's clock as a change the record holds would
  // leave the change time as recorded. So the record is taken one step after the copy was
  // last changed, and an entry changed within a step of its taking (by someone else,
  // meanwhile) is left out: the next update reads that file instead, as git does with an
  // entry that is "racily clean".
  std::this_thread::sleep_for(kTimeStep);
  const int64_t taken = wallNanoseconds();
  std::optional<std::map<std::string, RecordEntry>> files = identities(copy, seal);
  if (!files) return false;
  const int64_t step = std::chrono::nanoseconds(kTimeStep).count();
  std::erase_if(*files, [&](const auto& f) { return f.second.identity.changed >= taken - step; });
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(record).parent_path(), ec);
  if (ec) return false;
  return replaceFile(record, recordText(*files), 0600);
}

}  // namespace hv::platform
