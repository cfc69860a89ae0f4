#include "platform/files/seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/files/files.h"

namespace hv::platform {

const char* const sealPath = "Contents/_CodeSignature/Seal";

FileIdentity identityOf(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 1 << 18;
constexpr const char* kHeader = "halvik-seal 1";
// A seal of a real app is a few hundred kilobytes; anything far beyond is no seal.
constexpr size_t kSealLimit = 64u << 20;
// The bits a copy never recreates, so a seal never holds them.
constexpr mode_t kPowers = S_ISUID | S_ISGID;

using Item = TreeItem;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The SHA-256 of the regular file at `path`, which must still be `size` bytes long;
// absent when it can't be read or is no longer such a file.
std::optional<std::string> digestOf(const std::string& path, uint64_t size, char* buf) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size)
    return std::nullopt;
  (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  uint64_t seen = 0;
  for (;;) {
    ssize_t r = ::read(in.fd, buf, kChunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    seen += static_cast<uint64_t>(r);
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(r)) != 1) return std::nullopt;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (seen != size || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return hex(md, len);
}

// Hashes the files named on threads of their own, one per core, largest first so that a
// big file doesn't start last and hold up the end. `digests[i]` is absent for a file that
// couldn't be read. With `stop`, a file that fails it stops the others.
struct HashJob {
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> digest;
  std::string want;  // when not empty: a different digest stops the work (`firstOnly`)
};

void hashAll(std::vector<HashJob*>& jobs, bool firstOnly) {
  std::sort(jobs.begin(), jobs.end(), [](HashJob* l, HashJob* r) { return l->size > r->size; });
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next++) < jobs.size();) {
      HashJob& j = *jobs[i];
      j.digest = digestOf(j.path, j.size, buf.get());
      if (firstOnly && (!j.digest || *j.digest != j.want)) stop = true;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = jobs.empty() ? 0 : std::min<size_t>(cores, jobs.size()) - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the work is shared among those there are
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

// The entries of the open folder `dir`, whose path below the top is `rel` ("" for the top
// itself), and of everything below it, added to `items`; false with the reason when one
// can't be looked at. Each folder is read through its own descriptor, entered with
// O_NOFOLLOW, so that nothing is reached through a link and no path is resolved twice.
bool listFolder(int dir, const std::string& rel, std::vector<Item>& items, std::string& why) {
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    ::close(dir);
    why = "can't be listed: " + (rel.empty() ? std::string(".") : rel);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    struct dirent* e = ::readdir(listing);
    if (!e) {
      if (errno != 0) {
        why = "can't be listed: " + (rel.empty() ? std::string(".") : rel);
        ok = false;
      }
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string path = rel.empty() ? std::string(name) : rel + "/" + name;
    if (path == sealPath) continue;
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = "can't be looked at: " + path;
      ok = false;
      break;
    }
    Item item;
    item.sealed.mode = st.st_mode & 07777;
    item.owner = st.st_uid;
    if (S_ISDIR(st.st_mode)) {
      item.sealed.type = 'd';
    } else if (S_ISREG(st.st_mode)) {
      item.sealed.type = 'f';
      item.sealed.size = static_cast<uint64_t>(st.st_size);
      item.identity = identityOf(st);
      item.names = st.st_nlink;
    } else if (S_ISLNK(st.st_mode)) {
      item.sealed.type = 'l';
      std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1, '\0');
      ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        why = "can't be read: " + path;
        ok = false;
        break;
      }
      target.resize(static_cast<size_t>(n));
      item.sealed.size = target.size();
      item.sealed.target = std::move(target);
    } else {
      item.sealed.type = '?';  // a pipe, a socket or a device: never part of an app
    }
    item.sealed.path = path;
    const bool folder = item.sealed.type == 'd';
    items.push_back(std::move(item));
    if (folder) {
      int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (sub < 0) {
        why = "can't be listed: " + path;
        ok = false;
        break;
      }
      ok = listFolder(sub, path, items, why);
    }
  }
  ::closedir(listing);
  return ok;
}

// Lists the tree at `top` without following a link: every item but the seal's own file,
// sorted by path. Absent with the reason when an item can't be looked at.
std::optional<std::vector<Item>> listTree(const std::string& top, std::string* why) {
  auto said = [why](const std::string& text) {
    if (why) *why = text;
    return std::nullopt;
  };
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return said("not a folder: " + top);
  }
  std::vector<Item> items;
  Item root;
  root.sealed.path = ".";
  root.sealed.type = 'd';
  root.sealed.mode = st.st_mode & 07777;
  root.owner = st.st_uid;
  items.push_back(root);
  std::string trouble;
  if (!listFolder(fd, "", items, trouble)) return said(trouble);
  std::sort(items.begin(), items.end(),
            [](const Item& l, const Item& r) { return l.sealed.path < r.sealed.path; });
  return items;
}

}  // namespace

std::string lineField(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> fromLineField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = value(text[i + 1]), lo = value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

// A relative path a bundle may hold: no empty part, no "." or ".." part (but the top's
// own "."), not absolute.
bool plainRelative(const std::string& path) {
  if (path == ".") return true;
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                     : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::vector<TreeItem>> listItems(const std::string& top, std::string* why) {
  return listTree(top, why);
}

std::optional<Seal> makeSeal(const std::string& bundle, std::string* why) {
  std::optional<std::vector<Item>> items = listTree(bundle, why);
  if (!items) return std::nullopt;
  Seal seal;
  std::vector<HashJob> jobs;
  for (const Item& item : *items) {
    if (item.sealed.type == '?') {
      if (why) *why = "neither a file, a folder nor a link: " + item.sealed.path;
      return std::nullopt;
    }
    seal.items.push_back(item.sealed);
    seal.items.back().mode &= ~kPowers;
    if (item.sealed.type == 'f') jobs.push_back({bundle + "/" + item.sealed.path, item.sealed.size, {}, {}});
  }
  std::vector<HashJob*> order;
  for (HashJob& j : jobs) order.push_back(&j);
  hashAll(order, false);
  size_t next = 0;
  for (SealItem& item : seal.items) {
    if (item.type != 'f') continue;
    const HashJob& j = jobs[next++];
    if (!j.digest) {
      if (why) *why = "can't be read: " + item.path;
      return std::nullopt;
    }
    item.digest = *j.digest;
  }
  return seal;
}

std::string sealText(const Seal& seal) {
  std::string out = std::string(kHeader) + "\n";
  for (const SealItem& item : seal.items) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", item.mode & 07777);
    out += std::string(1, item.type) + " " + mode + " " + std::to_string(item.size) + " " +
           (item.digest.empty() ? "-" : item.digest) + " " + lineField(item.path);
    if (item.type == 'l') out += " " + lineField(item.target);
    out += "\n";
  }
  return out;
}

std::optional<Seal> parseSeal(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  Seal seal;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, mode, size, digest, path, target, more;
    if (!(fields >> type >> mode >> size >> digest >> path)) return std::nullopt;
    (void)(fields >> target);
    if (fields >> more) return std::nullopt;
    SealItem item;
    if (type.size() != 1 || (type[0] != 'f' && type[0] != 'd' && type[0] != 'l'))
      return std::nullopt;
    item.type = type[0];
    if (mode.size() != 4 || mode.find_first_not_of("01234567") != std::string::npos)
      return std::nullopt;
    item.mode = static_cast<uint32_t>(std::stoul(mode, nullptr, 8));
    if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    item.size = std::stoull(size);
    if (item.type == 'f') {
      if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
      item.digest = digest;
    } else if (digest != "-") {
      return std::nullopt;
    }
    std::optional<std::string> p = fromLineField(path);
    if (!p || !plainRelative(*p) || *p == sealPath) return std::nullopt;
    item.path = *p;
    if (item.type == 'l') {
      std::optional<std::string> t = fromLineField(target);
      if (target.empty() || !t || t->size() != item.size) return std::nullopt;
      item.target = *t;
    } else if (!target.empty() || (item.type == 'd' && item.size != 0)) {
      return std::nullopt;
    }
    if (!seal.items.empty() && seal.items.back().path >= item.path) return std::nullopt;
    seal.items.push_back(std::move(item));
  }
  if (seal.items.empty() || seal.items.front().path != "." || seal.items.front().type != 'd')
    return std::nullopt;
  return seal;
}

std::optional<Seal> readSeal(const std::string& bundle, bool* present) {
  const std::string path = bundle + "/" + sealPath;
  if (present) *present = fileStatus(path).has_value();
  std::optional<std::string> text = readRegular(path, kSealLimit);
  if (!text) return std::nullopt;
  return parseSeal(*text);
}

bool writeSeal(const std::string& bundle, std::string* why) {
  // The seal's folder is an item of the bundle like any other: made before the listing.
  std::error_code ec;
  fs::create_directories((fs::path(bundle) / sealPath).parent_path(), ec);
  std::optional<Seal> seal = makeSeal(bundle, why);
  if (!seal) return false;
  if (!replaceFile(bundle + "/" + sealPath, sealText(*seal), 0644)) {
    if (why) *why = "the seal couldn't be written in " + bundle;
    return false;
  }
  return true;
}

std::optional<std::vector<Difference>> checkSeal(const Seal& seal, const std::string& tree,
                                                 const CheckRules& rules) {
  std::optional<std::vector<Item>> found = listTree(tree, nullptr);
  if (!found) return std::nullopt;
  std::vector<Difference> out;
  // Both lists are sorted by path: each item is found by halving, and no map is built.
  auto there = [&found](const std::string& path) -> const Item* {
    auto at =
        std::lower_bound(found->begin(), found->end(), path,
                         [](const Item& i, const std::string& p) { return i.sealed.path < p; });
    return at != found->end() && at->sealed.path == path ? &*at : nullptr;
  };

  // Kind, mode, size, link and owner first, for every item: only the data is left.
  constexpr size_t kNoJob = static_cast<size_t>(-1);
  struct Pending {
    const SealItem* want;
    std::vector<std::string> what;
    size_t job;
  };
  std::vector<HashJob> jobs;
  jobs.reserve(seal.items.size());
  std::vector<Pending> changed;
  changed.reserve(seal.items.size());
  for (const SealItem& want : seal.items) {
    const Item* at = there(want.path);
    if (!at) {
      out.push_back({Difference::Kind::missing, want.path, {}});
      if (rules.firstOnly) return out;
      continue;
    }
    const Item& have = *at;
    std::vector<std::string> what;
    if (have.sealed.type != want.type) {
      what.push_back("type");
    } else {
      if (have.sealed.mode != (want.mode & 07777)) what.push_back("mode");
      if (want.type == 'f' && have.sealed.size != want.size) what.push_back("size");
      if (want.type == 'l' && have.sealed.target != want.target) what.push_back("link");
    }
    if (rules.owner && have.owner != *rules.owner) what.push_back("owner");
    if (!what.empty() && rules.firstOnly) {
      out.push_back({Difference::Kind::changed, want.path, what});
      return out;
    }
    size_t job = kNoJob;
    if (want.type == 'f' && have.sealed.type == 'f' && have.sealed.size == want.size) {
      auto known = rules.known.find(want.path);
      if (known == rules.known.end() || !(known->second == have.identity)) {
        job = jobs.size();
        jobs.push_back({tree + "/" + want.path, want.size, {}, want.digest});
      }
    }
    changed.push_back({&want, std::move(what), job});
  }
  for (const Item& item : *found) {
    if (!std::binary_search(seal.items.begin(), seal.items.end(), item.sealed,
                            [](const SealItem& l, const SealItem& r) { return l.path < r.path; })) {
      out.push_back({Difference::Kind::extra, item.sealed.path, {}});
      if (rules.firstOnly) return out;
    }
  }

  std::vector<HashJob*> order;
  order.reserve(jobs.size());
  for (HashJob& j : jobs) order.push_back(&j);
  hashAll(order, rules.firstOnly);
  for (Pending& p : changed) {
    if (p.job != kNoJob && jobs[p.job].digest != p.want->digest) p.what.push_back("digest");
    if (!p.what.empty())
      out.push_back({Difference::Kind::changed, p.want->path, std::move(p.what)});
  }
  std::sort(out.begin(), out.end(),
            [](const Difference& l, const Difference& r) { return l.path < r.path; });
  if (rules.firstOnly && out.size() > 1) out.resize(1);
  return out;
}

std::vector<std::optional<std::string>> digestsOf(
    const std::vector<std::pair<std::string, uint64_t>>& files) {
  std::vector<HashJob> jobs;
  jobs.reserve(files.size());
  for (const auto& [path, size] : files) jobs.push_back({path, size, {}, {}});
  std::vector<HashJob*> order;
  for (HashJob& j : jobs) order.push_back(&j);
  hashAll(order, false);
  std::vector<std::optional<std::string>> out;
  out.reserve(jobs.size());
  for (HashJob& j : jobs) out.push_back(std::move(j.digest));
  return out;
}

std::string digestOfBytes(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex(md, len);
}

}  // namespace hv::platform
