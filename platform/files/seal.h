// The seal an app bundle carries: one line for every item inside it (the seal's own file
// left out) with its kind, permission bits, size, the SHA-256 of a file's bytes and a
// link's target. A copy is checked against a seal item by item, the way `rpm -V` checks a
// package: what is missing, what is extra, and in what each changed item differs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// Where a bundle keeps its seal, relative to the bundle.
extern const char* const sealPath;

struct SealItem {
  std::string path;     // relative to the bundle, "." for the bundle's own folder
  char type = 'f';      // 'f' file, 'd' folder, 'l' symbolic link
  uint32_t mode = 0;    // permission bits, never set-user-id or set-group-id
  uint64_t size = 0;    // a file's length, a link's target length, 0 for a folder
  std::string digest;   // a file's SHA-256 in lower-case hex; empty for the others
  std::string target;   // a link's target
};

struct Seal {
  std::vector<SealItem> items;  // sorted by path, each path once
};

// The seal of the tree at `bundle` as it stands: no link followed, at the top or below.
// Absent, with the item and the reason in `why`, when an item can't be read or is
// anything but a file, a folder or a link.
std::optional<Seal> makeSeal(const std::string& bundle, std::string* why = nullptr);
// The seal's file as bytes, and back. parseSeal answers nothing for anything malformed.
std::string sealText(const Seal& seal);
std::optional<Seal> parseSeal(const std::string& text);
// The seal the bundle carries: absent when it has none or its file is malformed;
// `present` says whether there was a file at all.
std::optional<Seal> readSeal(const std::string& bundle, bool* present = nullptr);
// Seals the bundle as it stands: the seal's file is written (and flushed) in place.
bool writeSeal(const std::string& bundle, std::string* why = nullptr);

struct Difference {
  enum class Kind { missing, extra, changed } kind = Kind::changed;
  std::string path;
  // For a changed item, in what: "type", "mode", "size", "digest", "link", "owner".
  std::vector<std::string> what;
};

// One file as the kernel knows it: which file it is, and when it last changed. A write to
// it moves its modification time; a write, or a change of its mode, owner, attributes or
// names, moves its change time, which no caller can set back.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  int64_t changed = 0;   // nanoseconds since the epoch
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOf(const struct stat& st);

// One item of a tree as a walk finds it: what a seal records of it, its owner and, for a
// file, which file it is and how many names it has.
struct TreeItem {
  SealItem sealed;  // type '?' for a pipe, a socket or a device
  uid_t owner = 0;
  FileIdentity identity;
  nlink_t names = 0;
};
// Every item of the tree at `top` (its own folder as "."), the seal's own file left out,
// sorted by path; no link is followed, at the top or below. Absent, with the item and the
// reason in `why`, when one can't be looked at.
std::optional<std::vector<TreeItem>> listItems(const std::string& top, std::string* why = nullptr);

struct CheckRules {
  // Every item must belong to this account.
  std::optional<uid_t> owner;
  // The answer is wanted only as yes or no: the first difference ends the work.
  bool firstOnly = false;
  // Files whose bytes are already known to be the sealed ones for as long as they are
  // this very file, unchanged (an update's items taken over from the installed copy):
  // not read again.
  std::map<std::string, FileIdentity> known;
};

// How the tree at `tree` differs from `seal`, item by item, sorted by path: empty when it
// matches in every item. The seal's own file is not among the items. Files are read on
// threads of their own (one per core), largest first, and only those whose kind, size and
// mode already match. Absent when the top of `tree` is not a folder (a link included).
std::optional<std::vector<Difference>> checkSeal(const Seal& seal, const std::string& tree,
                                                 const CheckRules& rules = {});

// The SHA-256 of each regular file named, with the length it must still have: absent for
// one that can't be read or is no longer such a file. Read on one thread per core.
std::vector<std::optional<std::string>> digestsOf(
    const std::vector<std::pair<std::string, uint64_t>>& files);
// The SHA-256 of `bytes`, in lower-case hex.
std::string digestOfBytes(const std::string& bytes);

// A path or link target as one field of a line (spaces, controls, bytes past ASCII and
// '%' written as %XX), and back: absent for a field that is not so written.
std::string lineField(const std::string& text);
std::optional<std::string> fromLineField(const std::string& field);

}  // namespace hv::platform
