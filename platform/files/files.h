// File status, lock flags, access checks, volume capacity and a fast tree walk: the
// file-system questions the location rules ask, answered with Linux calls.
//
// Lock flags are the immutable and append-only attributes (chattr +i / +a), read with
// statx without following links. Every call answers with a value; a failed query is an
// absent value or false, never an exception.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/tree.h"

namespace hv::platform {

// What lstat tells about one item, plus whether it carries a lock flag.
struct FileStatus {
  mode_t mode = 0;
  uid_t uid = 0;
  int64_t size = 0;     // logical length of the data
  bool locked = false;  // immutable or append-only
};

// The item itself (lstat), or with `followLinks` what a symbolic link leads to (stat).
std::optional<FileStatus> fileStatus(const std::string& path, bool followLinks = false);
// The entry `name` of the open folder `dir`, links not followed.
std::optional<FileStatus> fileStatusAt(int dir, const char* name);
// The same for a walk over many entries: only the mode, the lock flags and, with
// `withSize`, the length (the owner is left 0), from what the file system has at hand (a
// network file system is not asked again for each entry).
std::optional<FileStatus> quickStatusAt(int dir, const char* name, bool withSize);

// Whether this account (the effective user and groups) passes the access check `mode`
// (R_OK, W_OK, X_OK combined) on the item. Root passes nearly every check.
bool mayAccess(const std::string& path, int mode);
bool mayAccessAt(int dir, const char* name, int mode);

// The bytes an unprivileged writer may still put on the volume that holds `path`
// (f_bavail * f_frsize); absent when the volume cannot be asked.
std::optional<int64_t> volumeFree(const std::string& path);

// The path with every symbolic link resolved (realpath); absent when some component is
// missing or unreadable, with the reason (errno) put in `error` when given.
std::optional<std::string> resolveLinks(const std::string& path, int* error = nullptr);
// What the symbolic link at `path` holds; absent when `path` is not a readable link.
std::optional<std::string> readLink(const std::string& path);

// Whether `name`, taken from outside, can only ever name an entry directly inside one
// folder, and no hidden one: not empty, no "/", no zero byte, and no "." at the start
// (so neither "." nor "..").
bool plainEntryName(const std::string& name);

// Renames `from` to `to` only when nothing at all is at `to` (a link counts), within one
// file system: 0 on success, else the error number (EEXIST when something is there).
int renameNew(const std::string& from, const std::string& to);
// The same between entries of open folders (AT_FDCWD for the working folder).
int renameNewAt(int fromDir, const char* from, int toDir, const char* to);

// Writes all `size` bytes to `fd`, carrying on after partial and interrupted writes;
// false when a write fails.
bool writeAll(int fd, const void* data, size_t size);
inline bool writeAll(int fd, const std::string& bytes) {
  return writeAll(fd, bytes.data(), bytes.size());
}

// Reads a whole regular file of at most `limit` bytes. The open never waits (a pipe or a
// device put in a file's place is refused, not waited on) and never makes a terminal the
// controlling one; anything but a regular file, or a larger one, gives nothing.
std::optional<std::string> readRegular(const std::string& path, size_t limit);

// Puts `bytes` at `path` as a new file: written to a hidden temporary file beside it,
// flushed to the disk, renamed over `path`, and then the folder flushed, so that a power
// cut at any moment leaves the old file or the new one, never an empty or torn one. A
// link at `path` is replaced, never written through, and a reader sees the old file or
// the new one, never half of one. The new file gets `mode`, or, with none, the
// permission bits of the regular file it replaces (0666 less the umask when there is
// none). False on any failure; `path` is then untouched, unless only the last flush of
// the folder failed (the new file is in place, but a power cut may still undo that).
bool replaceFile(const std::string& path, const std::string& bytes,
                 std::optional<mode_t> mode = std::nullopt);

// Several files put in place as replaceFile puts one, with their flushes shared: every
// file is written aside and all of them flushed at once (the journal commits them
// together), then each is renamed over its path, then every folder that received one is
// flushed, again all at once. Answers, for each (path, bytes), whether it is in place;
// what failed left its path untouched.
std::vector<bool> replaceFiles(const std::vector<std::pair<std::string, std::string>>& files);

// ---- durability ----------------------------------------------------------------------------
//
// What is written sits in the page cache until the kernel gets round to it, and a rename
// may reach the disk before the data it exposes. These make what is written durable: a
// file's data and its attributes (fsync), a folder's entries (fsync of the folder). A
// file system that cannot flush at all says EINVAL or ENOTSUP; nothing better can be had
// there, and that counts as done. Any other error (EIO, say) means the data may not be on
// the disk, and whoever relies on it must not go on.

// Flushes the open item `fd`: 0, or the error number.
int flushOpen(int fd);
// Flushes the whole file system that holds the open item `fd` (syncfs): 0, or the error
// number. Where the file system keeps a journal this makes everything written there
// durable, and reports a write the disk failed since `fd` was opened.
int flushVolume(int fd);
// Flushes the folder at `path` (never through a link at `path`): 0, or the error number.
int flushFolder(const std::string& path);
// The folder that holds `path`, as a path to open ("." for a bare name).
std::string parentFolder(const std::string& path);
// Flushes the folder that holds `path`.
int flushParent(const std::string& path);
namespace flushTesting {
// Asked before every flush made through flushOpen and flushVolume, from any thread, with
// the open item and whether the whole file system is flushed: an error number makes that
// flush fail with it, as a failing disk answers, without flushing; 0 lets it run. Tests
// refuse one chosen flush at a time with it, to see that each failure is acted on.
inline std::function<int(int fd, bool volume)> refuse;
}  // namespace flushTesting

// Starts writing the open file's data to the disk without waiting for it, so that a
// flush later finds little left to do.
void startWriteback(int fd);
// Deletes the file (or link) at `path` and flushes its folder; false when nothing was
// deleted.
bool removeFile(const std::string& path);

// Walks every entry below `top`, hidden ones included, in pre-order (an entry is visited
// before what lies inside it), with a bounded number of descriptors whatever the depth
// (walkOpenFolder). Symbolic links are never followed below the top; the top itself is
// followed only when `followTop` is set. A folder that cannot be opened or read is told
// to `trouble` (when given) and passed over unless it says stop. Answers false when the
// walk cannot start (the top is missing, not a folder, or cannot be opened) or the tree
// moved under it, true otherwise, also when a hook stopped it.
//
// With `threads` other than 1 the walk is shared among that many threads (0: one per
// core) as walkOpenFolderShared does: the hooks may then be called from several threads
// at once.
bool walkTree(const std::string& top, bool followTop, const WalkVisit& visit,
              const WalkTrouble& trouble = {}, unsigned threads = 1);

}  // namespace hv::platform
