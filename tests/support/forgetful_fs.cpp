// Serves an in-memory file system over FUSE that keeps two trees: live, which requests read and
// change, and disk, which is what a power cut leaves. Names and requested attribute changes go
// through State::record into live and a journal, while written bytes stay in live until
// State::flush copies that node to disk. A cut stops the server thread, commits a chosen number of
// journal changes, makes live a copy of disk and mounts again. Request handlers run on the server
// thread and hold mutex_ while they touch the state, as settle, unflushed and save do from the
// caller's thread; powerCut needs no lock because stop has joined the server first.
#define FUSE_USE_VERSION 314
#include "support/forgetful_fs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace hv::testing {
namespace {

using Ino = fuse_ino_t;

// Kept apart from a node's bytes because the two become durable in different ways: a Meta can be
// copied whole into a journal change, file data can't.
struct Meta {
  mode_t mode = 0;  // with the type bits
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{}, ctime{};
  std::string link;  // a symbolic link's target
  std::map<std::string, std::string> xattrs;
};

// Folders, files and symbolic links share this one type; the type bits in meta.mode tell which
// fields count.
struct Node {
  Meta meta;
  std::string data;
  std::map<std::string, Ino> entries;  // a folder's
  nlink_t links = 0;                   // entries that name it
};

// A tree of nodes by number: what the programs see, or what the disk holds.
using Tree = std::map<Ino, Node>;

// One change of names or attributes as the journal keeps it: what the touched nodes'
// attributes and folder entries became (a node 0: the entry went).
struct Change {
  // Each Meta is a whole copy, not a difference, so a later change to the same node simply
  // overwrites an earlier one.
  std::vector<std::pair<Ino, Meta>> metas;
  // Folder, name, node. The order matters when one change holds several entries, since they are
  // applied one after the other.
  std::vector<std::tuple<Ino, std::string, Ino>> entries;
};

// Applies a change to a tree: the same for the live tree when it is made and for the
// disk when the journal commits it, so the two can't drift apart.
void applyChange(Tree& tree, const Change& c) {
  // Attributes come first, and tree[ino] creates a missing node, so a new node exists before an
  // entry names it.
  for (const auto& [ino, meta] : c.metas) tree[ino].meta = meta;
  for (const auto& [dir, name, ino] : c.entries) {
    auto& entries = tree[dir].entries;
    auto it = entries.find(name);
    // The old entry always goes first, which makes replacing a name and removing it the same step.
    // Exchanging a (node 5) and b (node 6) is {a, 6}, {b, 5}: node 5 drops to 0 links, node 6
    // rises to 2, then node 6 falls to 1 and node 5 is back at 1. A node at 0 links stays in the
    // tree.
    if (it != entries.end()) {
      --tree[it->second].links;
      entries.erase(it);
    }
    if (ino) {
      entries[name] = ino;
      ++tree[ino].links;
    }
  }
}

timespec now() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

constexpr double kCacheSeconds = 1.0;      // every change passes through this very mount
constexpr uint64_t kBlocks = 16ull << 18;  // 16 GiB of 4 KiB blocks

}  // namespace

// The journal holds, in the order they were made, the changes that live has and disk doesn't have
// yet. File bytes are not in it, so live and disk can differ while the journal is empty. The
// struct holds plain values, so copying it gives an independent snapshot.
struct ForgetfulFs::State {
  Tree live, disk;
  std::vector<Change> journal;
  // Numbers count up and aren't handed out again after a removal. 0 is kept free to mean "no node"
  // in entries and return values.
  Ino next = FUSE_ROOT_ID + 1;

  State() {
    Node root;
    root.meta.mode = S_IFDIR | 0755;
    root.meta.uid = ::getuid();
    root.meta.gid = ::getgid();
    root.meta.atime = root.meta.mtime = root.meta.ctime = now();
    // No entry names the root, so its count is set by hand.
    root.links = 1;
    // The root starts out in both trees; it needs no journal change and survives a cut that keeps
    // nothing.
    live[FUSE_ROOT_ID] = disk[FUSE_ROOT_ID] = root;
  }

  // Callers hold the mutex and have made every check beforehand, because nothing here can refuse a
  // change. Whatever must become durable together has to be in one Change: a cut keeps or drops it
  // whole.
  void record(Change c) {
    applyChange(live, c);
    journal.push_back(std::move(c));
  }
  // A flush: the journal commits, then the node's data and attributes reach the disk.
  void flush(Ino ino) {
    // The whole journal commits, not just the changes to this node. If x is created and written,
    // and then y is flushed, disk has the name x with an empty file behind it until x itself is
    // flushed.
    for (const Change& c : journal) applyChange(disk, c);
    journal.clear();
    Node& d = disk[ino];
    // Copied after the journal is replayed: an older Meta in the journal would otherwise overwrite
    // newer attributes, such as the mtime of a write made after a chmod.
    d.meta = live[ino].meta;
    d.data = live[ino].data;
  }
  // The power cut: the journal commits its first `keep` changes on its own, the rest and
  // every write since the last flush are lost; what no name reaches goes too.
  void forget(size_t keep) {
    // With five changes waiting, a keep of 2 commits the first two and loses three; a keep above
    // five commits all five.
    for (size_t i = 0; i < std::min(keep, journal.size()); ++i) applyChange(disk, journal[i]);
    journal.clear();
    // Walks the folder entries from the root. A node with several names is queued once for each,
    // and the set lets it be handled once.
    std::set<Ino> reached;
    std::vector<Ino> todo = {FUSE_ROOT_ID};
    while (!todo.empty()) {
      Ino ino = todo.back();
      todo.pop_back();
      if (!reached.insert(ino).second) continue;
      for (const auto& [name, child] : disk[ino].entries) todo.push_back(child);
    }
    // Drops files whose last name was removed, which stay in the tree until now so that programs
    // holding them open can go on using them.
    for (auto it = disk.begin(); it != disk.end();)
      it = reached.count(it->first) ? std::next(it) : disk.erase(it);
    // After this the programs see just what the disk kept; the node counter is left as it was.
    live = disk;
  }
};

// ---- the operations --------------------------------------------------------------------

struct ForgetfulFs::Ops {
  // The user data is the `this` that mount gave to the session, so the object must stay at its
  // address while it is mounted.
  static ForgetfulFs& fs(fuse_req_t req) {
    return *static_cast<ForgetfulFs*>(fuse_req_userdata(req));
  }
  // The caller holds mutex_ for as long as it uses the result.
  static State& state(fuse_req_t req) { return *fs(req).state_; }

  // Looks in the live tree without adding a node, unlike live[ino]. The pointer stays valid while
  // other nodes are added, as std::map doesn't move its elements.
  static Node* find(State& s, Ino ino) {
    auto it = s.live.find(ino);
    return it == s.live.end() ? nullptr : &it->second;
  }
  static bool isDir(const Node* n) { return n && S_ISDIR(n->meta.mode); }

  static struct stat statOf(State& s, Ino ino, const Node& n) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = n.meta.mode;
    st.st_nlink = n.links;
    if (S_ISDIR(n.meta.mode)) {
      // A folder counts its own name, its "." and the ".." of each subfolder: three subfolders
      // give 5.
      st.st_nlink = 2;
      for (const auto& [name, child] : n.entries) st.st_nlink += isDir(find(s, child));
    }
    st.st_uid = n.meta.uid;
    st.st_gid = n.meta.gid;
    st.st_size = static_cast<off_t>(S_ISLNK(n.meta.mode) ? n.meta.link.size() : n.data.size());
    st.st_blksize = 4096;
    // In units of 512 bytes, rounded up: 1 byte gives 1 block, 513 bytes give 2.
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim = n.meta.atime;
    st.st_mtim = n.meta.mtime;
    st.st_ctim = n.meta.ctime;
    return st;
  }
  static void replyEntry(fuse_req_t req, State& s, Ino ino) {
    fuse_entry_param e{};
    e.ino = ino;
    // live[ino] would add an empty node for an unknown number, so callers pass one they have just
    // found or made.
    e.attr = statOf(s, ino, s.live[ino]);
    e.attr_timeout = e.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &e);
  }
  static void replyAttr(fuse_req_t req, State& s, Ino ino) {
    struct stat st = statOf(s, ino, s.live[ino]);
    fuse_reply_attr(req, &st, kCacheSeconds);
  }
  // The entry `name` of the folder `parent`: 0 and an error when there is none.
  static Ino lookupIn(State& s, Ino parent, const char* name, int& error) {
    Node* dir = find(s, parent);
    // ENOENT has to stay distinct from the other errors: make, link and rename read it as "the
    // folder is fine and the name is free".
    error = !dir ? ENOENT : !isDir(dir) ? ENOTDIR : std::strlen(name) > 255 ? ENAMETOOLONG : 0;
    if (error) return 0;
    auto it = dir->entries.find(name);
    if (it == dir->entries.end()) error = ENOENT;
    return it == dir->entries.end() ? 0 : it->second;
  }

  static void lookup(fuse_req_t req, Ino parent, const char* name) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    int error;
    Ino ino = lookupIn(s, parent, name, error);
    if (!ino) return (void)fuse_reply_err(req, error);
    replyEntry(req, s, ino);
  }
  // The kernel's count of references isn't tracked, since nodes stay in live until a power cut
  // sweeps them. This request takes no answer, so just the request itself is released.
  static void forget(fuse_req_t req, Ino, uint64_t) { fuse_reply_none(req); }
  static void getattr(fuse_req_t req, Ino ino, fuse_file_info*) {
    std::lock_guard lock(fs(req).mutex_);
    if (!find(state(req), ino)) return (void)fuse_reply_err(req, ENOENT);
    replyAttr(req, state(req), ino);
  }
  static void setattr(fuse_req_t req, Ino ino, struct stat* attr, int set, fuse_file_info*) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    Node* n = find(s, ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    // The length is data, durable with the data; the rest is the inode's, journalled.
    if (set & FUSE_SET_ATTR_SIZE) {
      // Growing fills with zero bytes. The disk keeps the old length until the node is flushed.
      n->data.resize(static_cast<size_t>(attr->st_size));
      n->meta.mtime = now();
    }
    // Copied after the resize, so that the recorded attributes carry the new mtime and don't put
    // the old one back.
    Meta m = n->meta;
    // The type bits come from the node: a regular file at 0644 set to 0755 stays a regular file
    // whatever type the request names.
    if (set & FUSE_SET_ATTR_MODE) m.mode = (m.mode & S_IFMT) | (attr->st_mode & 07777);
    if (set & FUSE_SET_ATTR_UID) m.uid = attr->st_uid;
    if (set & FUSE_SET_ATTR_GID) m.gid = attr->st_gid;
    if (set & FUSE_SET_ATTR_ATIME) m.atime = attr->st_atim;
    if (set & FUSE_SET_ATTR_MTIME) m.mtime = attr->st_mtim;
    // The "now" flags may come together with the plain time flags; being handled later, they win.
    if (set & FUSE_SET_ATTR_ATIME_NOW) m.atime = now();
    if (set & FUSE_SET_ATTR_MTIME_NOW) m.mtime = now();
    // A change of length alone adds nothing to the journal, so it doesn't count in unflushed.
    if (set & ~FUSE_SET_ATTR_SIZE) {
      m.ctime = now();
      s.record({{{ino, m}}, {}});
    }
    replyAttr(req, s, ino);
  }
  static void readlink(fuse_req_t req, Ino ino) {
    std::lock_guard lock(fs(req).mutex_);
    Node* n = find(state(req), ino);
    if (!n || !S_ISLNK(n->meta.mode)) return (void)fuse_reply_err(req, EINVAL);
    fuse_reply_readlink(req, n->meta.link.c_str());
  }

  // A new node named `name` in `parent`: 0 and an error when it can't be made.
  static Ino make(fuse_req_t req, Ino parent, const char* name, mode_t mode, const char* link,
                  int& error) {
    State& s = state(req);
    // A found name becomes EEXIST, a bad folder keeps its own error, and ENOENT alone lets the new
    // node be made. The caller holds the mutex.
    if (lookupIn(s, parent, name, error)) error = EEXIST;
    if (error != ENOENT) return 0;
    error = 0;
    const fuse_ctx* ctx = fuse_req_ctx(req);
    Meta m;
    m.mode = mode;
    // The owner is the process that made the request, not the one serving the mount.
    m.uid = ctx->uid;
    m.gid = ctx->gid;
    m.atime = m.mtime = m.ctime = now();
    if (link) m.link = link;
    Ino ino = s.next++;
    // The node and its name form one change, so a cut can't leave one without the other.
    s.record({{{ino, m}}, {{parent, name, ino}}});
    return ino;
  }
  static void makeAndReply(fuse_req_t req, Ino parent, const char* name, mode_t mode,
                           const char* link) {
    std::lock_guard lock(fs(req).mutex_);
    int error;
    Ino ino = make(req, parent, name, mode, link, error);
    if (!ino) return (void)fuse_reply_err(req, error);
    replyEntry(req, state(req), ino);
  }
  // Unlike mkdir and create, the mode here already carries the type bits.
  static void mknod(fuse_req_t req, Ino parent, const char* name, mode_t mode, dev_t) {
    makeAndReply(req, parent, name, mode, nullptr);
  }
  static void mkdir(fuse_req_t req, Ino parent, const char* name, mode_t mode) {
    makeAndReply(req, parent, name, S_IFDIR | (mode & 07777), nullptr);
  }
  static void symlink(fuse_req_t req, const char* link, Ino parent, const char* name) {
    makeAndReply(req, parent, name, S_IFLNK | 0777, link);
  }
  // Opens a file that exists or makes a new one under a single lock. When the folder itself is
  // bad, lookupIn gives 0 and make then reports the same error.
  static void create(fuse_req_t req, Ino parent, const char* name, mode_t mode,
                     fuse_file_info* fi) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    int error;
    Ino ino = lookupIn(s, parent, name, error);
    if (ino && (fi->flags & O_EXCL)) return (void)fuse_reply_err(req, EEXIST);
    // Clears the live bytes alone: after a cut without a flush the old contents are back.
    if (ino && (fi->flags & O_TRUNC)) s.live[ino].data.clear();
    if (!ino) ino = make(req, parent, name, S_IFREG | (mode & 07777), nullptr, error);
    if (!ino) return (void)fuse_reply_err(req, error);
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = statOf(s, ino, s.live[ino]);
    e.attr_timeout = e.entry_timeout = kCacheSeconds;
    fuse_reply_create(req, &e, fi);
  }
  static void link(fuse_req_t req, Ino ino, Ino parent, const char* name) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    int error;
    if (lookupIn(s, parent, name, error)) error = EEXIST;
    if (error != ENOENT) return (void)fuse_reply_err(req, error);
    // A folder can't get a second name, which keeps the folders a tree.
    if (!find(s, ino) || isDir(find(s, ino))) return (void)fuse_reply_err(req, EPERM);
    s.record({{}, {{parent, name, ino}}});
    replyEntry(req, s, ino);
  }
  static void remove(fuse_req_t req, Ino parent, const char* name, bool folder) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    int error;
    Ino ino = lookupIn(s, parent, name, error);
    if (!ino) return (void)fuse_reply_err(req, error);
    Node* n = find(s, ino);
    if (folder && !isDir(n)) return (void)fuse_reply_err(req, ENOTDIR);
    if (!folder && isDir(n)) return (void)fuse_reply_err(req, EISDIR);
    if (folder && !n->entries.empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
    // Takes away the name, not the node. Reads and writes go by number, so a file still open keeps
    // working after its last name is gone.
    s.record({{}, {{parent, name, 0}}});
    fuse_reply_err(req, 0);
  }
  static void unlink(fuse_req_t req, Ino parent, const char* name) {
    remove(req, parent, name, false);
  }
  static void rmdir(fuse_req_t req, Ino parent, const char* name) {
    remove(req, parent, name, true);
  }
  // The checks run before anything is recorded, and each outcome is one change. A program that
  // replaces a file by renaming over it therefore finds the old or the new node under that name
  // after a cut, though the new node's bytes are there only if they were flushed.
  static void rename(fuse_req_t req, Ino parent, const char* name, Ino newparent,
                     const char* newname, unsigned int flags) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return (void)fuse_reply_err(req, EINVAL);
    int error;
    Ino from = lookupIn(s, parent, name, error);
    if (!from) return (void)fuse_reply_err(req, error);
    Ino to = lookupIn(s, newparent, newname, error);
    // A missing target is fine here; any other error means the target folder or name can't be
    // used.
    if (!to && error != ENOENT) return (void)fuse_reply_err(req, error);
    if ((flags & RENAME_NOREPLACE) && to) return (void)fuse_reply_err(req, EEXIST);
    if (flags & RENAME_EXCHANGE) {
      if (!to) return (void)fuse_reply_err(req, ENOENT);
      s.record({{}, {{parent, name, to}, {newparent, newname, from}}});
      return (void)fuse_reply_err(req, 0);
    }
    // Two names of the same file: POSIX has rename succeed and leave both in place.
    if (to == from) return (void)fuse_reply_err(req, 0);
    if (to) {
      Node *a = find(s, from), *b = find(s, to);
      if (isDir(a) && !isDir(b)) return (void)fuse_reply_err(req, ENOTDIR);
      if (!isDir(a) && isDir(b)) return (void)fuse_reply_err(req, EISDIR);
      if (isDir(b) && !b->entries.empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
    }
    // The old name goes first, then the new one replaces what it named. A replaced file loses a
    // link but stays in live for those who have it open.
    s.record({{}, {{parent, name, 0}, {newparent, newname, from}}});
    fuse_reply_err(req, 0);
  }

  static void open(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    std::lock_guard lock(fs(req).mutex_);
    Node* n = find(state(req), ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (fi->flags & O_TRUNC) n->data.clear();
    fuse_reply_open(req, fi);
  }
  static void read(fuse_req_t req, Ino ino, size_t size, off_t off, fuse_file_info*) {
    std::lock_guard lock(fs(req).mutex_);
    Node* n = find(state(req), ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    // An offset past the end is brought back to it: with 10 bytes, a read at 20 gives at = 10 and
    // a length of 0, which the reader sees as end of file.
    size_t at = std::min(n->data.size(), static_cast<size_t>(off));
    fuse_reply_buf(req, n->data.data() + at, std::min(size, n->data.size() - at));
  }
  static void write(fuse_req_t req, Ino ino, const char* buf, size_t size, off_t off,
                    fuse_file_info*) {
    std::lock_guard lock(fs(req).mutex_);
    Node* n = find(state(req), ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    const size_t at = static_cast<size_t>(off);
    // A gap is filled with zeros: 2 bytes written at 5 into a 3-byte file make it 7 long, with
    // bytes 3 and 4 zero.
    if (n->data.size() < at + size) n->data.resize(at + size);
    std::memcpy(n->data.data() + at, buf, size);
    // Set straight on the node, not through record, so this time reaches the disk with a flush or
    // inside a later recorded Meta.
    n->meta.mtime = now();
    fuse_reply_write(req, size);
  }
  // The data-only flag is ignored: fdatasync flushes the attributes and the journal as well.
  static void fsync(fuse_req_t req, Ino ino, int, fuse_file_info*) {
    std::lock_guard lock(fs(req).mutex_);
    if (!find(state(req), ino)) return (void)fuse_reply_err(req, ENOENT);
    state(req).flush(ino);
    fuse_reply_err(req, 0);
  }
  // Closing a file succeeds but makes nothing durable, so a program that skips fsync can lose its
  // data in a cut.
  static void done(fuse_req_t req, Ino, fuse_file_info*) { fuse_reply_err(req, 0); }

  // A folder read takes the names at its start (or a rewind), so entries removed while
  // it is read don't shift the ones after them.
  static void opendir(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    std::lock_guard lock(fs(req).mutex_);
    if (!isDir(find(state(req), ino))) return (void)fuse_reply_err(req, ENOTDIR);
    // The handle is the key of this open folder's own list of names, so two readers of one folder
    // don't disturb each other. releasedir drops the list.
    fi->fh = fs(req).nextListing_++;
    fs(req).listings_[fi->fh];
    fuse_reply_open(req, fi);
  }
  static void readdir(fuse_req_t req, Ino ino, size_t size, off_t off, fuse_file_info* fi) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    Node* dir = find(s, ino);
    if (!isDir(dir)) return (void)fuse_reply_err(req, ENOTDIR);
    auto& names = fs(req).listings_[fi->fh];
    if (off == 0) {
      names = {{".", ino}, {"..", ino}};
      for (const auto& entry : dir->entries) names.push_back(entry);
    }
    std::vector<char> buf(size);
    size_t used = 0;
    // Each entry carries the index of the one after it as its offset. If "." and ".." filled the
    // buffer, the next call comes with offset 2 and goes on at the third name. Past the end the
    // loop adds nothing, and the empty answer tells the kernel that the listing is over.
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
      struct stat st {};
      st.st_ino = names[i].second;
      Node* n = find(s, names[i].second);
      st.st_mode = n ? n->meta.mode : S_IFREG;
      size_t want = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(),
                                      &st, static_cast<off_t>(i + 1));
      // fuse_add_direntry returns the size it needs even when the entry doesn't fit, and then
      // writes nothing; the entry comes first in the next call.
      if (want > size - used) break;
      used += want;
    }
    fuse_reply_buf(req, buf.data(), used);
  }
  static void releasedir(fuse_req_t req, Ino, fuse_file_info* fi) {
    std::lock_guard lock(fs(req).mutex_);
    fs(req).listings_.erase(fi->fh);
    fuse_reply_err(req, 0);
  }
  // A folder has no bytes, so what counts here is the journal: flushing any folder makes all the
  // names recorded so far durable.
  static void fsyncdir(fuse_req_t req, Ino ino, int datasync, fuse_file_info* fi) {
    fsync(req, ino, datasync, fi);
  }
  static void statfs(fuse_req_t req, Ino) {
    std::lock_guard lock(fs(req).mutex_);
    uint64_t used = 0;
    // Data rounded up to whole blocks, plus one for the node: an empty file takes 1 block, 4097
    // bytes take 3. Files without a name still count.
    for (const auto& [ino, n] : state(req).live) used += (n.data.size() + 4095) / 4096 + 1;
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = kBlocks;
    // The min keeps the unsigned subtraction from wrapping round when more is stored than the
    // stated size.
    st.f_bfree = st.f_bavail = kBlocks - std::min(used, kBlocks);
    st.f_files = 1 << 24;
    st.f_ffree = st.f_favail = st.f_files - state(req).live.size();
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
  }

  static void setxattr(fuse_req_t req, Ino ino, const char* name, const char* value, size_t size,
                       int flags) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    Node* n = find(s, ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    // Only the user's own names, as on a file system mounted without access lists or
    // security labels: a copy tool then sets modes by chmod, not through an access list.
    if (std::strncmp(name, "user.", 5) != 0) return (void)fuse_reply_err(req, EOPNOTSUPP);
    const bool there = n->meta.xattrs.count(name);
    if ((flags & XATTR_CREATE) && there) return (void)fuse_reply_err(req, EEXIST);
    if ((flags & XATTR_REPLACE) && !there) return (void)fuse_reply_err(req, ENODATA);
    Meta m = n->meta;
    // Built with its size because a value may hold zero bytes.
    m.xattrs[name] = std::string(value, size);
    m.ctime = now();
    s.record({{{ino, m}}, {}});
    fuse_reply_err(req, 0);
  }
  // Answers `bytes` as an extended attribute's value or list, or its size when asked.
  static void replyXattr(fuse_req_t req, const std::string& bytes, size_t size) {
    // A size of 0 asks how much room is needed; callers then come back with a buffer, and ERANGE
    // tells them that it is too small.
    if (size == 0) return (void)fuse_reply_xattr(req, bytes.size());
    if (size < bytes.size()) return (void)fuse_reply_err(req, ERANGE);
    fuse_reply_buf(req, bytes.data(), bytes.size());
  }
  static void getxattr(fuse_req_t req, Ino ino, const char* name, size_t size) {
    std::lock_guard lock(fs(req).mutex_);
    Node* n = find(state(req), ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    auto it = n->meta.xattrs.find(name);
    if (it == n->meta.xattrs.end()) return (void)fuse_reply_err(req, ENODATA);
    replyXattr(req, it->second, size);
  }
  static void listxattr(fuse_req_t req, Ino ino, size_t size) {
    std::lock_guard lock(fs(req).mutex_);
    Node* n = find(state(req), ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    std::string names;
    // The list format ends each name with a zero byte, the last one too: "user.a" takes 7 bytes.
    for (const auto& [name, value] : n->meta.xattrs) names += name + '\0';
    replyXattr(req, names, size);
  }
  static void removexattr(fuse_req_t req, Ino ino, const char* name) {
    std::lock_guard lock(fs(req).mutex_);
    State& s = state(req);
    Node* n = find(s, ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (!n->meta.xattrs.count(name)) return (void)fuse_reply_err(req, ENODATA);
    Meta m = n->meta;
    m.xattrs.erase(name);
    m.ctime = now();
    s.record({{{ino, m}}, {}});
    fuse_reply_err(req, 0);
  }

  static void init(void*, fuse_conn_info* conn) {
    // Every write reaches this process as it is made, straight from the request.
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                    FUSE_CAP_SPLICE_MOVE);
  }

  // Built on first use. libfuse answers ENOSYS for the operations left null.
  static const fuse_lowlevel_ops& table() {
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.init = init;
      o.lookup = lookup;
      o.forget = forget;
      o.getattr = getattr;
      o.setattr = setattr;
      o.readlink = readlink;
      o.mknod = mknod;
      o.mkdir = mkdir;
      o.unlink = unlink;
      o.rmdir = rmdir;
      o.symlink = symlink;
      o.rename = rename;
      o.link = link;
      o.open = open;
      o.read = read;
      o.write = write;
      o.flush = done;
      o.release = done;
      o.fsync = fsync;
      o.opendir = opendir;
      o.readdir = readdir;
      o.releasedir = releasedir;
      o.fsyncdir = fsyncdir;
      o.statfs = statfs;
      o.setxattr = setxattr;
      o.getxattr = getxattr;
      o.listxattr = listxattr;
      o.removexattr = removexattr;
      o.create = create;
      return o;
    }();
    return ops;
  }
};

// ---- mounting and serving --------------------------------------------------------------

std::string whyNoFuse() {
  // The text says why a mount can't work, and an empty one means it is worth trying. It doesn't
  // promise success, as mount can still be refused.
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "FUSE can't be used here: /dev/fuse is missing or not open to this account";
  // Root mounts directly; other accounts need the fusermount3 helper.
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0)
    return "FUSE can't be mounted here: fusermount3 is missing and this account is not root";
  return "";
}

// Doesn't throw when FUSE is unavailable: the reason stays in whyNot_ and session_ stays null,
// which stop takes as nothing to do.
ForgetfulFs::ForgetfulFs(std::string mountPoint)
    : mountPoint_(std::move(mountPoint)), state_(std::make_unique<State>()) {
  whyNot_ = whyNoFuse();
  if (whyNot_.empty()) mount();
}

// Joins the server thread before the members it uses are destroyed.
ForgetfulFs::~ForgetfulFs() { stop(); }

// Used for the first mount and again after each cut, on the state as it stands. On failure
// session_ is null and no thread runs, so stop and a later mount still work.
bool ForgetfulFs::mount() {
  // Only the options the test needs: the kernel checks permissions from the modes, and
  // the mount says what it is in the mount table.
  const char* argv[] = {"forgetful", "-o",
                        "default_permissions,fsname=forgetful,subtype=forgetful"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &Ops::table(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (!session_) {
    whyNot_ = "the FUSE session could not be made";
    return false;
  }
  if (fuse_session_mount(session_, mountPoint_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    whyNot_ = "the FUSE mount on " + mountPoint_ + " was refused (no permission to mount here?)";
    return false;
  }
  // Held by no child: the connection must end when this process lets it go.
  int fd = fuse_session_fd(session_);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  // Made before the thread starts, because serve reads it to set up its poll.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  whyNot_.clear();
  server_ = std::thread([this] { serve(); });
  return true;
}

// Runs on the server thread and handles one request at a time until stop signals, the session ends
// or the device fails.
void ForgetfulFs::serve() {
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (!fuse_session_exited(session_)) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the device, so that a request arriving together with the stop signal goes
    // unanswered, as in a real power cut.
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    int got = fuse_session_receive_buf(session_, &buf);
    // Nothing was received, for instance because the request was interrupted before it could be
    // read; wait again.
    if (got == -EINTR || got == -EAGAIN) continue;
    // 0 means the session has ended, as after an unmount from outside; other negative values are
    // real errors.
    if (got <= 0) break;
    fuse_session_process_buf(session_, &buf);
  }
  // libfuse allocates the buffer on the first receive and reuses it for later ones, so it is freed
  // once here.
  std::free(buf.mem);
}

// May be called repeatedly: without a session it returns at once.
void ForgetfulFs::stop() {
  if (!session_) return;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // From here on no request handler runs, so the session can be destroyed and the listings cleared
  // without the lock.
  server_.join();
  // The device closed with no request answered: whatever still waits on the mount, or
  // comes later, gets an error, as from a disk that went away. Then it is detached.
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  listings_.clear();
  ::close(stopFd_);
  stopFd_ = -1;
}

// Makes everything written so far durable, as a full sync would. The first flush commits the
// journal and the rest just copy their nodes; flush adds nothing to live, so the loop over it
// stays valid.
void ForgetfulFs::settle() {
  std::lock_guard lock(mutex_);
  for (const auto& [ino, node] : state_->live) state_->flush(ino);
}

// Counts journalled changes, not unflushed bytes: a mkdir and a rename give 2, a write gives none.
// Keeps from 0 to this number cover every point at which a cut can split the journal.
size_t ForgetfulFs::unflushed() {
  std::lock_guard lock(mutex_);
  return state_->journal.size();
}

// A full copy that later requests can't alter, so several cuts can start from the same moment.
std::shared_ptr<const ForgetfulFs::State> ForgetfulFs::save() {
  std::lock_guard lock(mutex_);
  return std::make_shared<const State>(*state_);
}

// A cut uses up the journal, so trying several keeps needs `from`: save once, then cut with 0, 1,
// 2 and so on from that snapshot. Without it the current state is cut. False means the new mount
// failed, with the reason in whyNot_.
bool ForgetfulFs::powerCut(size_t keep, const std::shared_ptr<const State>& from) {
  // Comes first: the state is replaced below without the lock, and programs still using the old
  // mount must not see the new tree through it.
  stop();
  if (from) *state_ = *from;
  state_->forget(keep);
  return mount();
}

}  // namespace hv::testing
