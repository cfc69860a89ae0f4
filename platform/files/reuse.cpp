#include "platform/files/reuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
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

bool digits(const std::string& text, size_t most) {
  return !text.empty() && text.size() <= most &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

int64_t wallNanoseconds() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The identity of each file the seal lists in `copy`, as it stands; absent when one is
// missing or no longer the sealed size.
std::optional<std::map<std::string, RecordEntry>> identities(const std::string& copy,
                                                             const Seal& seal) {
  std::map<std::string, RecordEntry> files;
  for (const SealItem& item : seal.items) {
    if (item.type != 'f') continue;
    struct stat st;
    if (::lstat((copy + "/" + item.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != item.size)
      return std::nullopt;
    files.emplace(item.path, RecordEntry{identityOf(st), item.digest});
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
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  std::map<std::string, RecordEntry> files;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, ino, size, modified, changed, digest, path, more;
    if (!(fields >> dev >> ino >> size >> modified >> changed >> digest >> path) ||
        (fields >> more))
      return std::nullopt;
    if (!digits(dev, 19) || !digits(ino, 19) || !digits(size, 19) || !digits(modified, 19) ||
        !digits(changed, 19) || digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::nullopt;
    std::optional<std::string> p = fromLineField(path);
    if (!p || p->empty()) return std::nullopt;
    RecordEntry e;
    e.identity = {static_cast<dev_t>(std::stoull(dev)), static_cast<ino_t>(std::stoull(ino)),
                  std::stoull(size), static_cast<int64_t>(std::stoull(modified)),
                  static_cast<int64_t>(std::stoull(changed))};
    e.digest = digest;
    if (!files.emplace(*p, std::move(e)).second) return std::nullopt;
  }
  return files;
}

ReusePlan planReuse(const Seal& payload, const std::string& tree, const std::string& installed,
                    const std::string& record, uid_t owner) {
  ReusePlan plan;
  plan.earlier.top = installed;
  struct stat top;
  if (::lstat(installed.c_str(), &top) != 0 || !S_ISDIR(top.st_mode) || top.st_uid != owner)
    return plan;
  std::map<std::string, RecordEntry> recorded;
  if (std::optional<std::string> text = readRegular(record, kRecordLimit)) {
    if (std::optional<std::map<std::string, RecordEntry>> parsed = parseRecord(*text))
      recorded = std::move(*parsed);
  }
  // The files that could be the payload's: of its kind, owner, mode and size. Those the
  // record vouches for are settled; the others are read.
  std::vector<std::pair<std::string, uint64_t>> toRead;
  std::vector<std::pair<const SealItem*, FileIdentity>> reading;
  for (const SealItem& want : payload.items) {
    if (want.type != 'f' || want.size == 0) continue;
    struct stat st;
    if (::lstat((tree + "/" + want.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink > 1 || (st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != want.mode ||
        static_cast<uint64_t>(st.st_size) != want.size)
      continue;
    const std::string path = installed + "/" + want.path;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        (st.st_mode & 07777) != want.mode || static_cast<uint64_t>(st.st_size) != want.size)
      continue;
    const FileIdentity id = identityOf(st);
    auto r = recorded.find(want.path);
    if (r != recorded.end() && r->second.identity == id) {
      // Unchanged since it was installed: the record's digest is its own.
      if (r->second.digest == want.digest) {
        plan.earlier.files.emplace(want.path, id);
        ++plan.byRecord;
      }
      continue;
    }
    toRead.emplace_back(path, want.size);
    reading.emplace_back(&want, id);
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
  std::optional<std::map<std::string, RecordEntry>> files = identities(copy, seal);
  if (!files) return false;
  // A write in the same step of the file system's clock as the copy's last change would
  // leave the change time as it is: once that step is past, the identities are taken
  // again and any later write shows.
  int64_t newest = 0;
  for (const auto& [path, e] : *files) newest = std::max(newest, e.identity.changed);
  const int64_t step = std::chrono::nanoseconds(kTimeStep).count();
  const int64_t wait = newest + step - wallNanoseconds();
  if (wait > 0) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(wait, step)));
    files = identities(copy, seal);
    if (!files) return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(record).parent_path(), ec);
  if (ec) return false;
  return replaceFile(record, recordText(*files), 0600);
}

}  // namespace hv::platform
