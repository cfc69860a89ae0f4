// The copy made in process, against `cp -a` on the same trees: every entry of the two
// copies compared (kind, mode, owner, size, content, times, link targets, hard-link
// groups, holes, extended attributes), over trees with the odd things a bundle may hold.
// Then the ways a copy ends early: a full volume, no room for another name, a file that
// can't be read, a top that can't be made, and a stop half way.
#include "platform/files/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/location/location.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/copy_item.h"
#include "platform/files/quarantine.h"
#include "platform/files/tree_flush.h"
#include "support/child.h"
#include "support/odd_trees.h"
#include "support/refused_calls.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::mark;
using testing::OddTree;
using testing::oddTrees;
using testing::setTimes;
using testing::TempDir;
using testing::writeFile;

// ---- what a tree holds ----------------------------------------------------------------------

// The data regions of an open file, as the file system reports them: where its holes are.
std::string dataMap(int fd, off_t size, std::string* data) {
  std::string map;
  for (off_t pos = 0; pos < size;) {
    off_t start = ::lseek(fd, pos, SEEK_DATA);
    if (start < 0) break;
    off_t end = ::lseek(fd, start, SEEK_HOLE);
    if (end < 0) end = size;
    map += std::to_string(start) + "-" + std::to_string(end) + " ";
    if (data) {
      std::string part(static_cast<size_t>(end - start), '\0');
      ssize_t got = ::pread(fd, part.data(), part.size(), start);
      part.resize(got > 0 ? static_cast<size_t>(got) : 0);
      *data += std::to_string(std::hash<std::string>()(part)) + " ";
    }
    pos = end;
  }
  return map;
}

std::string xattrsOf(const std::string& path, bool dropQuarantine) {
  std::string names(65536, '\0');
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return "";
  names.resize(static_cast<size_t>(n));
  std::map<std::string, std::string> values;
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    std::string name = names.c_str() + at;
    if (dropQuarantine && name == platform::quarantineAttribute) continue;
    std::string value(65536, '\0');
    ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(v > 0 ? static_cast<size_t>(v) : 0);
    values[name] = value;
  }
  std::string out;
  for (const auto& [k, v] : values) out += k + "=" + v + ";";
  return out;
}

struct Described {
  std::map<std::string, std::string> entries;  // path below the top -> what it is
  std::map<std::string, std::string> groups;   // path -> first path of its hard-link group
};

// Every entry below `top` (the top itself as "."), described in full. Walked by
// descriptors, so depth is no matter.
void describe(int dir, const std::string& rel, const std::string& full, bool dropQuarantine,
              Described& out, std::map<std::pair<dev_t, ino_t>, std::string>& inodes) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return;
  DIR* d = ::fdopendir(::dup(dir));
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string path = full + "/" + name;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char head[160];
    std::snprintf(head, sizeof head, "%o %u:%u m%lld.%09ld a%lld.%09ld n%lu ", st.st_mode,
                  st.st_uid, st.st_gid, static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec, static_cast<long long>(st.st_atim.tv_sec), st.st_atim.tv_nsec,
                  static_cast<unsigned long>(st.st_nlink));
    std::string desc = head;
    if (S_ISREG(st.st_mode)) {
      // Read without touching the access time, which the next name of the same file
      // would otherwise show as the moment of this reading.
      int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      std::string data;
      desc += "size " + std::to_string(st.st_size) + " data " + dataMap(fd, st.st_size, &data) +
              "# " + data;
      ::close(fd);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      desc += "-> " + target;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      desc += "dev " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    }
    desc += " x " + xattrsOf(path, dropQuarantine);
    out.entries[r] = desc;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      auto [it, fresh] = inodes.emplace(std::make_pair(st.st_dev, st.st_ino), r);
      if (!fresh && r < it->second) it->second = r;
      out.groups[r] = "";  // filled in below
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        describe(sub, r, path, dropQuarantine, out, inodes);
        ::close(sub);
      }
    }
  }
}

Described describeTree(const std::string& top, bool dropQuarantine = false) {
  Described out;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  ::fstat(fd, &st);
  char head[160];
  std::snprintf(head, sizeof head, "%o %u:%u m%lld.%09ld a%lld.%09ld", st.st_mode, st.st_uid,
                st.st_gid, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_atim.tv_sec), st.st_atim.tv_nsec);
  out.entries["."] = std::string(head) + " x " + xattrsOf(top, dropQuarantine);
  describe(fd, "", top, dropQuarantine, out, inodes);
  ::close(fd);
  for (auto& [path, first] : out.groups) {
    struct stat s;
    if (::lstat((top + "/" + path).c_str(), &s) == 0) first = inodes[{s.st_dev, s.st_ino}];
  }
  return out;
}

// The differences between two descriptions, one line each; empty when they agree.
std::string differences(const Described& a, const Described& b) {
  std::string out;
  auto side = [&](const std::map<std::string, std::string>& x,
                  const std::map<std::string, std::string>& y, const char* what) {
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end()) {
        out += std::string(what) + " only on one side: " + k + "\n";
      } else if (it->second != v) {
        out += std::string(what) + " " + k + ":\n    " + v + "\n    " + it->second + "\n";
      }
    }
  };
  side(a.entries, b.entries, "entry");
  for (const auto& [k, v] : b.entries)
    if (!a.entries.count(k)) out += "entry only on the other side: " + k + "\n";
  side(a.groups, b.groups, "hard-link group");
  return out;
}

// Reads every file, folder and link once, so that access times are settled before the
// two copies read them (a first read after a change moves them; later ones don't). The
// reading waits for the clock that stamps files to move on past the changes first.
void settle(const std::string& top) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::function<void(int)> walk = [&](int dir) {
    DIR* d = ::fdopendir(::dup(dir));
    if (!d) return;
    std::vector<std::pair<std::string, unsigned char>> names;
    while (struct dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        names.emplace_back(e->d_name, e->d_type);
    ::closedir(d);
    for (const auto& [name, type] : names) {
      if (type == DT_DIR) {
        int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub >= 0) walk(sub), ::close(sub);
      } else if (type == DT_REG) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
          std::string data;
          dataMap(fd, st.st_size, &data);
          char c;
          (void)!::pread(fd, &c, 1, 0);
        }
        if (fd >= 0) ::close(fd);
      } else if (type == DT_LNK) {
        // Off the stack: the walk goes as deep as the deepest tree under test.
        std::vector<char> buf(4096);
        (void)!::readlinkat(dir, name.c_str(), buf.data(), buf.size());
      }
    }
  };
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  walk(fd);
  ::close(fd);
}

// ---- making odd trees ------------------------------------------------------------------------

// A folder in `t` where the unprivileged account may make things.
std::string writableByNobody(const TempDir& t) {
  const std::string out = t / "out";
  testing::makeDirs(out);
  EXPECT_EQ(::chown(out.c_str(), testing::kNobody, testing::kNobody), 0);
  return out;
}

// ---- running the two copies --------------------------------------------------------------------

// Runs the copy made in process to its end; its exit status.
int copyInProcess(const std::string& from, const std::string& to,
                  platform::CopyOptions options = {},
                  std::optional<platform::CopyFailure>* failure = nullptr) {
  auto copy = platform::TreeCopy::start(from, to, nullptr, std::move(options));
  if (!copy) return -1;
  int status = copy->wait().value_or(-1);
  if (failure) *failure = copy->failure();
  return status;
}

int copyWithCp(const std::string& from, const std::string& to) {
  std::string cmd = "cp -a -- '" + from + "' '" + to + "' 2>/dev/null";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool anyQuarantine(const std::string& top) {
  auto d = describeTree(top);
  for (const auto& [path, what] : d.entries)
    if (what.find(platform::quarantineAttribute) != std::string::npos) return true;
  return false;
}

// What `cp -a` run by root made, as far as an app bundle needs it, which is all the copy
// made in process recreates: no pipes, sockets or devices, no set-id bits, every item
// this account's, with a group kept only when it is one of this account's.
Described asABundleNeeds(const Described& cp) {
  Described out;
  const uid_t me = ::geteuid();
  const gid_t group = ::getegid();
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (const auto& [path, what] : cp.entries) {
    unsigned mode = 0, uid = 0, gid = 0;
    int used = 0;
    if (std::sscanf(what.c_str(), "%o %u:%u%n", &mode, &uid, &gid, &used) != 3) continue;
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) continue;
    if (!S_ISLNK(mode)) mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID);
    bool mine = gid == group || std::find(groups.begin(), groups.end(), gid) != groups.end();
    char head[64];
    std::snprintf(head, sizeof head, "%o %u:%u", mode, static_cast<unsigned>(me),
                  mine ? gid : static_cast<unsigned>(group));
    std::string rest = what.substr(static_cast<size_t>(used));
    // Attributes only the kernel and security modules trust are never recreated.
    for (const char* left : {"security.", "trusted."}) {
      for (size_t at; (at = rest.find(left)) != std::string::npos;) {
        size_t end = rest.find(';', at);
        rest.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
      }
    }
    out.entries[path] = head + rest;
    if (cp.groups.count(path)) out.groups[path] = cp.groups.at(path);
  }
  return out;
}

TEST(TreeCopy, MatchesCpOnOddTrees) {
  if (!testing::isRoot()) GTEST_SKIP() << "the trees hold other accounts' files and a device";
  for (const OddTree& c : oddTrees()) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string src = t / "src";
    testing::makeDirs(src);
    const bool attrs = testing::userAttrsHere(t.path());
    c.make(src);
    if (attrs) {
      // The quarantine mark on the top, a folder and a file: never copied by us.
      mark(src, platform::quarantineAttribute, "0081;5f");
      for (const auto& [path, what] : describeTree(src).entries)
        if (what[0] == '1' && path.find('/') == std::string::npos)  // files at the top
          mark(src + "/" + path, platform::quarantineAttribute, "0081;5f");
    }
    settle(src);
    const Described before = describeTree(src);
    ASSERT_EQ(copyWithCp(src, t / "cp"), 0);
    ASSERT_EQ(copyInProcess(src, t / "ours"), 0);
    const Described theirs = asABundleNeeds(describeTree(t / "cp", true));
    const Described ours = describeTree(t / "ours");
    EXPECT_EQ(differences(theirs, ours), "");
    EXPECT_GT(ours.entries.size(), 1u);
    EXPECT_FALSE(anyQuarantine(t / "ours"));
    // And what the copy read is as it was.
    EXPECT_EQ(differences(before, describeTree(src)), "");
  }
}

TEST(TreeCopy, MatchesCpAsAnotherAccount) {
  // Run by an account that may not give things away: root's files become the account's
  // own, the set-id bits of an owner or group it couldn't keep go, and what it can't read
  // stops both copies alike.
  TempDir t;
  const std::string src = t / "src";
  writeFile(src + "/Contents/setid", "runs as root");
  ::chmod((src + "/Contents/setid").c_str(), 06755);
  writeFile(src + "/Contents/plain", "text");
  testing::makeDirs(src + "/Contents/group-dir");
  ::chmod((src + "/Contents/group-dir").c_str(), 02775);
  writeFile(src + "/ro/file", "in a read-only folder");
  ::chmod((src + "/ro").c_str(), 0555);
  ::symlink("plain", (src + "/Contents/link").c_str());
  settle(src);
  const std::string out = writableByNobody(t);
  const std::string cp = out + "/cp", ours = out + "/ours";
  auto status =
      testing::asNobody([&] { return copyWithCp(src, cp) == 0 && copyInProcess(src, ours) == 0; });
  if (!status) GTEST_SKIP() << "needs root to run the copies as nobody";
  ASSERT_EQ(*status, 0) << "a copy failed";
  EXPECT_EQ(differences(describeTree(cp), describeTree(ours)), "");
  struct stat st;
  ASSERT_EQ(::stat((ours + "/Contents/setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Root copying a payload that holds what only root could make: a device node another
// account owns, a set-user-id-root program and a file carrying capabilities. None of it
// is recreated: the device is left out (and named), the set-id bit and the capabilities
// go, and the copies are root's.
TEST(TreeCopy, PrivilegedItemsOfThePayloadAreNotRecreated) {
  if (!testing::isRoot()) GTEST_SKIP() << "only root can make a device node and set capabilities";
  TempDir t;
  const std::string src = t / "src";
  writeFile(src + "/Contents/MacOS/Halvik", "#!/bin/sh\n");
  ASSERT_EQ(::mknod((src + "/Contents/mem").c_str(), S_IFCHR | 0666, makedev(1, 1)), 0);
  ASSERT_EQ(::lchown((src + "/Contents/mem").c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::mkfifo((src + "/Contents/pipe").c_str(), 0644), 0);
  writeFile(src + "/Contents/MacOS/rootshell", "runs as root");
  ASSERT_EQ(::chmod((src + "/Contents/MacOS/rootshell").c_str(), 06755), 0);
  writeFile(src + "/Contents/MacOS/theirs", "nobody's");
  ASSERT_EQ(::chown((src + "/Contents/MacOS/theirs").c_str(), testing::kNobody, testing::kNobody),
            0);
  // cap_setuid,cap_dac_override=ep: revision 2 with the effective flag, then the
  // permitted and inheritable sets of both halves.
  const uint32_t caps[5] = {0x02000001, (1u << 7) | (1u << 1), 0, 0, 0};
  const std::string capped = src + "/Contents/MacOS/capped";
  writeFile(capped, "has powers");
  if (::setxattr(capped.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
    GTEST_SKIP() << "this file system keeps no capabilities";
  (void)::setxattr(capped.c_str(), "trusted.note", "t", 1, 0);
  mark(capped, "user.kept", "an ordinary attribute");

  const std::string to = t / "ours";
  auto copy = platform::TreeCopy::start(src, to);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->wait(), 0);
  EXPECT_EQ(copy->leftOut(), (std::vector<std::string>{"Contents/mem", "Contents/pipe"}));
  struct stat st;
  EXPECT_NE(::lstat((to + "/Contents/mem").c_str(), &st), 0) << "a device node was made";
  EXPECT_NE(::lstat((to + "/Contents/pipe").c_str(), &st), 0) << "a pipe was made";
  ASSERT_EQ(::stat((to + "/Contents/MacOS/rootshell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((to + "/Contents/MacOS/theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(testing::hasAttr(to + "/Contents/MacOS/capped", "security.capability"));
  EXPECT_FALSE(testing::hasAttr(to + "/Contents/MacOS/capped", "trusted.note"));
  if (testing::userAttrsHere(t.path()))
    EXPECT_TRUE(testing::hasAttr(to + "/Contents/MacOS/capped", "user.kept"));
}

// ---- ending early
// --------------------------------------------------------------------------------

// A small file system of its own for the copy to fill; absent (with a message) where
// mounting is not allowed.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& options) {
    ok_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (ok_) ::chmod(dir_.path().c_str(), 0777);
  }
  ~SmallVolume() {
    if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Nothing is left at `to`, and nothing appears there afterwards: the copy is over.
void expectCleared(const std::string& to) {
  EXPECT_TRUE(removeTree(to)) << "a plain deletion could not take the partial copy";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(nothingAt(to)) << "the copy went on after it ended";
}

TEST(TreeCopy, AFullVolumeOrNoRoomForNamesFails) {
  TempDir t;
  const std::string src = t / "src";
  writeFile(src + "/small", "fits");
  writeFile(src + "/big/data", std::string(4 << 20, 'b'));
  for (int i = 0; i < 50; ++i) writeFile(src + "/names/n" + std::to_string(i), "");
  struct Case {
    const char* what;
    const char* options;
  } cases[] = {
      {"a full volume", "size=1m"},
      {"no room for another name", "nr_inodes=20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallVolume volume(c.options);
    if (!volume.ok()) GTEST_SKIP() << "mounting a small file system is not allowed here";
    std::optional<platform::CopyFailure> failure;
    EXPECT_EQ(copyInProcess(src, volume / "ours", {}, &failure), 1);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, ENOSPC) << failure->where;
    EXPECT_NE(copyWithCp(src, volume / "cp"), 0) << "cp -a failed alike";
    expectCleared(volume / "ours");
  }
}

TEST(TreeCopy, WhatThisAccountCannotReadOrMakeFails) {
  TempDir t;
  const std::string src = t / "src";
  // Folders that close before the unreadable file is met, and a read-only one that holds it.
  for (int i = 0; i < 20; ++i) {
    writeFile(src + "/a" + std::to_string(i) + "/file", "readable");
    ::chmod((src + "/a" + std::to_string(i)).c_str(), 0555);
  }
  writeFile(src + "/m/secret", "root's only");
  ::chmod((src + "/m/secret").c_str(), 0600);
  ::chmod((src + "/m").c_str(), 0555);
  testing::makeDirs(t / "closed");
  ::chmod((t / "closed").c_str(), 0755);
  const std::string out = writableByNobody(t);
  const std::string to = out + "/ours", unmade = t / "closed/ours";
  auto status = testing::asNobody([&] {
    std::optional<platform::CopyFailure> unreadable, topless;
    bool ok = copyInProcess(src, to, {}, &unreadable) == 1 && unreadable &&
              unreadable->error == EACCES && unreadable->where == "m/secret";
    ok = ok && copyWithCp(src, out + "/cp") != 0;
    // What a failed copy leaves, this account can delete whole.
    ok = ok && removeTree(to);
    ok = ok && copyInProcess(src, unmade, {}, &topless) == 1 && topless &&
         topless->error == EACCES && topless->where.empty() && nothingAt(unmade);
    return ok;
  });
  if (!status) GTEST_SKIP() << "needs root to run the copy as nobody";
  EXPECT_EQ(*status, 0) << "not failed as cp fails, or something was left";
  EXPECT_TRUE(nothingAt(to));
}

TEST(TreeCopy, TheTopIsFollowedAndMustBeAFolder) {
  TempDir t;
  writeFile(t / "real/Contents/file", "x");
  ::symlink("real", (t / "link").c_str());
  writeFile(t / "plain", "not a folder");
  EXPECT_EQ(copyInProcess(t / "link", t / "copy"), 0);
  struct stat st;
  ASSERT_EQ(::lstat((t / "copy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(testing::readFile(t / "copy/Contents/file"), "x");
  std::optional<platform::CopyFailure> failure;
  EXPECT_EQ(copyInProcess(t / "plain", t / "copy2", {}, &failure), 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, ENOTDIR);
  EXPECT_TRUE(nothingAt(t / "copy2"));
  // The top must be new: a copy never goes into something already there.
  EXPECT_EQ(copyInProcess(t / "real", t / "copy", {}, &failure), 1);
  EXPECT_EQ(failure->error, EEXIST);
}

TEST(TreeCopy, NoThreadToRunOnMeansNoCopy) {
  // The copy that can't start answers so at once, as a tool that can't be run does, and
  // makes nothing.
  TempDir t;
  writeFile(t / "src/file", "x");
  const std::string out = writableByNobody(t);
  auto status = testing::asNobody([&] {
    struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    int error = 0;
    auto copy = platform::TreeCopy::start(t / "src", out + "/copy", &error);
    return !copy && error == EAGAIN && nothingAt(out + "/copy");
  });
  if (!status) GTEST_SKIP() << "needs root to run the copy as nobody";
  EXPECT_EQ(*status, 0) << "a copy started, or something was made";
}

TEST(TreeCopy, AStopHalfWayEndsItAndLeavesAPartialCopyThatGoesWhole) {
  TempDir t;
  const std::string src = t / "src";
  for (int i = 0; i < 40; ++i) {
    writeFile(src + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
              std::string(5000, 'x'));
  }
  for (int i = 0; i < 4; ++i) ::chmod((src + "/d" + std::to_string(i)).c_str(), 0555);
  // Each file waits until the test lets it go on; the tenth stops the copy.
  std::atomic<int> files{0};
  std::atomic<bool> stopped{false};
  std::shared_ptr<platform::TreeCopy> copy;
  std::atomic<platform::TreeCopy*> self{nullptr};
  platform::CopyOptions options;
  options.beforeFile = [&] {
    if (++files == 10) {
      while (!self.load()) std::this_thread::yield();
      EXPECT_TRUE(self.load()->terminate());
      stopped = true;
    }
  };
  const std::string to = writableByNobody(t) + "/ours";
  auto check = [&] {
    copy = platform::TreeCopy::start(src, to, nullptr, options);
    if (!copy) return false;
    self = copy.get();
    bool ok = copy->wait() == 128 + SIGTERM && !copy->running() && !copy->failure();
    ok = ok && !copy->terminate();  // over: nothing left to stop
    ok = ok && files.load() < 40 && removeTree(to);
    copy.reset();
    return ok;
  };
  // As an account that read-only folders keep out, and as root.
  auto status = testing::asNobody(check);
  if (status) EXPECT_EQ(*status, 0) << "as nobody: not stopped, or not deleted whole";
  files = 0;
  self = nullptr;
  EXPECT_TRUE(check());
  EXPECT_TRUE(stopped.load());
  expectCleared(to);
}

// ---- carrying on after part of the work -----------------------------------------------

// Runs `check` in a child process whose files may not grow past `limit` bytes: a write or
// a kernel move across the limit does part of its work, the next one fails with EFBIG.
int withFileSizeLimit(rlim_t limit, const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  auto status = testing::waitForChild(pid, 60, "a copy under a file size limit");
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

TEST(CopyData, APartialWriteOrMoveIsNeverCountedWhole) {
  // A file of 600 kB where only the first 560 kB may be written: the last call of each
  // mover (a kernel move of up to 1 MB, or a write of our 256 kB buffer) does part of its
  // chunk. The copy must go on from where that part ended (and then fail, as the limit
  // allows no more), never count the chunk as done and answer a short file as whole.
  TempDir t;
  std::string data(600 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  writeFile(t / "src", data);
  struct Case {
    const char* what;
    bool range, sendfile;  // which kernel movers may be used; the buffer of ours last
  } cases[] = {
      {"moved by copy_file_range", true, true},
      {"moved by sendfile", false, true},
      {"written from our buffer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string to = t / (std::string("out-") + c.what);
    int status = withFileSizeLimit(560 * 1024, [&] {
      int in = ::open((t / "src").c_str(), O_RDONLY | O_CLOEXEC);
      int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (in < 0 || out < 0) return false;
      platform::copying::Movers movers;
      movers.noClone = true;
      movers.noRange = !c.range;
      movers.noSendfile = !c.sendfile;
      std::atomic<bool> stop{false};
      std::vector<char> buffer;
      std::atomic<int64_t> counted{0};
      int error = platform::copying::copyData(in, out, static_cast<int64_t>(data.size()), stop,
                                              movers, buffer, counted);
      ::close(in);
      ::close(out);
      if (error != EFBIG) std::fprintf(stderr, "copyData answered %d, not EFBIG\n", error);
      return error == EFBIG;
    });
    EXPECT_EQ(status, 0) << "a short file was answered as whole";
    // What did arrive is the start of the file, in place.
    EXPECT_EQ(testing::readFile(to), data.substr(0, 560 * 1024));
  }
}

// ---- never following a link ------------------------------------------------------------

TEST(TreeCopy, AFileSwappedForALinkMeanwhileIsNeverFollowed) {
  // The files of a folder are listed, then copied one by one; while the first is copied,
  // every other one is swapped for a link to a file outside the tree. What the links
  // lead to must never end up in the copy as a file's data.
  TempDir t;
  const std::string src = t / "src";
  for (int i = 0; i < 12; ++i) writeFile(src + "/Contents/f" + std::to_string(i), "plain");
  writeFile(t / "secret", "SECRET of another file");
  std::atomic<bool> swapped{false};
  platform::CopyOptions options;
  options.threads = 1;  // the other files wait, listed as files, while the first is copied
  options.beforeFile = [&] {
    if (swapped.exchange(true)) return;
    for (int i = 0; i < 12; ++i) {
      const std::string f = src + "/Contents/f" + std::to_string(i);
      ::unlink(f.c_str());
      EXPECT_EQ(::symlink((t / "secret").c_str(), f.c_str()), 0);
    }
  };
  std::optional<platform::CopyFailure> failure;
  const int status = copyInProcess(src, t / "ours", options, &failure);
  ASSERT_TRUE(swapped.load());
  EXPECT_TRUE(status == 0 || status == 1) << status;
  int files = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string f = t / ("ours/Contents/f" + std::to_string(i));
    struct stat st;
    if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++files;
    EXPECT_NE(testing::readFile(f), "SECRET of another file") << "a link was followed: " << f;
  }
  EXPECT_GE(files, 1) << "the file copied before the swap is missing";
}

// ---- durable before it ends -----------------------------------------------------------

TEST(TreeCopy, AFlushTheDiskRefusesFailsTheCopy) {
  // The kernel made to answer every flush with an error. EIO: the data may not be on the
  // disk, and the copy (made in process, or flushed after a copy tool made it) fails,
  // saying so. EINVAL or ENOTSUP: a file system that can't flush at all; the copy is done.
  TempDir t;
  const std::string src = t / "src";
  writeFile(src + "/Contents/Info.plist", "<plist/>");
  writeFile(src + "/Contents/MacOS/Halvik", std::string(300000, 'h'));
  for (int i = 0; i < 30; ++i)
    writeFile(src + "/Contents/Resources/r" + std::to_string(i), std::string(100 * i, 'r'));
  ::symlink("MacOS/Halvik", (src + "/Contents/link").c_str());
  settle(src);
  struct Case {
    const char* what;
    int error;
    bool fails;
  } cases[] = {
      {"EIO", EIO, true},
      {"EINVAL", EINVAL, false},
      {"ENOTSUP", ENOTSUP, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ours = t / ("ours" + std::to_string(n)), cp = t / ("cp" + std::to_string(n));
    ++n;
    auto status = testing::withCallsRefused({SYS_fsync, SYS_fdatasync, SYS_syncfs}, c.error, [&] {
      std::optional<platform::CopyFailure> failure;
      const int copied = copyInProcess(src, ours, {}, &failure);
      bool ok = c.fails ? copied == 1 && failure && failure->unflushed && failure->error == EIO
                        : copied == 0;
      if (!ok) std::fprintf(stderr, "the copy in process ended with %d\n", copied);
      if (copyWithCp(src, cp) != 0) return false;
      std::optional<platform::CopyFailure> flushed = platform::flushTree(cp);
      bool flushOk = c.fails ? flushed && flushed->unflushed && flushed->error == EIO : !flushed;
      if (!flushOk) std::fprintf(stderr, "flushing what cp made answered wrongly\n");
      return ok && flushOk;
    });
    if (!status) GTEST_SKIP() << "the kernel can't be made to refuse a call here (seccomp)";
    EXPECT_EQ(*status, 0);
    if (!c.fails) {
      // The same copies; only the top's access time may differ, moved by the listing of
      // the flush that followed cp.
      Described theirs = describeTree(cp), mine = describeTree(ours);
      theirs.entries.erase(".");
      mine.entries.erase(".");
      EXPECT_EQ(differences(theirs, mine), "");
    }
  }
}

TEST(FlushTree, ReachesEveryFileAndFolderAndNoLink) {
  // Flushed as the copy tool left it: nothing changes, and a link to something outside
  // is not followed (a link to a pipe would otherwise hang the flush).
  TempDir t;
  const std::string top = t / "tree";
  for (int i = 0; i < 40; ++i)
    writeFile(top + "/d" + std::to_string(i % 5) + "/e/f" + std::to_string(i), "x");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ::symlink((t / "pipe").c_str(), (top + "/to-pipe").c_str());
  ASSERT_EQ(::mkfifo((top + "/d0/fifo").c_str(), 0600), 0);
  settle(top);
  const Described before = describeTree(top);
  EXPECT_FALSE(platform::flushTree(top, 3).has_value());
  EXPECT_EQ(differences(before, describeTree(top)), "");
  std::optional<platform::CopyFailure> missing = platform::flushTree(t / "missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, ENOENT);
}

}  // namespace
}  // namespace hv

// ---- the count of bytes made ---------------------------------------------------------------

namespace hv {
namespace {

// Files of many sizes, two names of one file, sparse files and links: the count the copy
// keeps is, before every file it starts, the size of what it has made so far, and at the
// end the size of the whole tree, as dirBytes measures them.
TEST(TreeCopy, ItsCountIsTheSizeOfWhatItHasMadeSoFar) {
  TempDir t;
  const std::string src = t / "src";
  for (int i = 0; i < 30; ++i)
    writeFile(src + "/Contents/Resources/r" + std::to_string(i % 4) + "/f" + std::to_string(i),
              std::string(static_cast<size_t>(i * 997 % 70000), 'd'));
  writeFile(src + "/Contents/MacOS/Halvik", std::string(300000, 'x'));
  ASSERT_EQ(::link((src + "/Contents/MacOS/Halvik").c_str(), (src + "/Contents/second").c_str()), 0);
  testing::sparseFile(src + "/Contents/holes", 3 << 20, false);
  testing::sparseFile(src + "/Contents/ends-in-hole", 2 << 20, true);
  ASSERT_EQ(::symlink("MacOS/Halvik", (src + "/Contents/link").c_str()), 0);
  const int64_t whole = dirBytes(src);
  ASSERT_GT(whole, 5 << 20);

  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    const std::string to = t / ("copy" + std::to_string(threads));
    std::atomic<platform::TreeCopy*> running{nullptr};
    std::atomic<int> checked = 0, off = 0;
    platform::CopyOptions options;
    options.threads = threads;
    if (threads == 1) {
      // One thread: while it waits here, nothing else in the copy moves.
      options.beforeFile = [&] {
        platform::TreeCopy* copy = nullptr;
        while (!(copy = running.load())) std::this_thread::yield();
        if (copy->bytesCopied() != dirBytes(to)) ++off;
        ++checked;
      };
    }
    auto copy = platform::TreeCopy::start(src, to, nullptr, options);
    ASSERT_TRUE(copy);
    running = copy.get();
    EXPECT_EQ(copy->wait(), 0);
    EXPECT_EQ(copy->bytesCopied(), whole);
    EXPECT_EQ(dirBytes(to), whole);
    if (threads == 1) {
      EXPECT_GT(checked, 30);
      EXPECT_EQ(off, 0) << "the count strayed from the size of the copy";
    }
  }
}

}  // namespace
}  // namespace hv

// ---- trees deeper than the descriptors allowed -----------------------------------------------

namespace hv {
namespace {

// A chain of `depth` folders below `top`, made through descriptors: level i is named
// "d" (or "w<i>" every 97 levels), holds a file every `fileEvery` levels, and gets times
// of its own. A second name of the file at level 3 lies deep down, and a link at the
// middle, so that what is copied far from the top still finds what was met near it.
void makeDeepChain(const std::string& top, int depth, int fileEvery) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int third = -1;
  for (int i = 1; i <= depth; ++i) {
    const std::string name = i % 97 == 0 ? "w" + std::to_string(i) : "d";
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i;
    if (i % fileEvery == 0 || i == depth) {
      int file = ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      ASSERT_GE(file, 0);
      const std::string data(static_cast<size_t>(i % 5000), 'a' + static_cast<char>(i % 26));
      ASSERT_EQ(::write(file, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(file);
    }
    if (i == 3) {
      third = ::dup(fd);
      int file = ::openat(fd, "first", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(file, "shared", 6), 6);
      ::close(file);
    }
    if (i == depth - 7) ASSERT_EQ(::linkat(third, "first", fd, "second", 0), 0);
    if (i == depth / 2) ASSERT_EQ(::symlinkat("../../up", fd, "link"), 0);
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub, 0);
    // Set once everything inside is made, so nothing moves them afterwards.
    const struct timespec times[2] = {{1000000000 + i, 7}, {1200000000 + i, i}};
    ASSERT_EQ(::futimens(fd, times), 0);
    if (i % 250 == 0) ::fchmod(fd, 0555);
    ::close(fd);
    fd = sub;
  }
  ::close(fd);
  ::close(third);
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// The comparison holds one descriptor per level of the trees it reads: room for it.
bool roomToDescribe(rlim_t needed) {
  struct rlimit l;
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= needed) return true;
  if (l.rlim_max < needed) return false;
  l.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// Copies `src` to `to` in a child process that may hold at most `limit` descriptors:
// whether the copy ended well and left no descriptor open.
int copyUnderLimit(rlim_t limit, const std::string& src, const std::string& to, unsigned threads) {
  return testing::withDescriptorLimit(limit, [&] {
    const int before = openDescriptors();
    platform::CopyOptions options;
    options.threads = threads;
    std::optional<platform::CopyFailure> failure;
    const int status = copyInProcess(src, to, options, &failure);
    if (status != 0) {
      std::fprintf(stderr, "the copy ended with %d (%s at %s)\n", status,
                   failure ? std::strerror(failure->error) : "-",
                   failure ? failure->where.substr(0, 80).c_str() : "-");
      return false;
    }
    // The threads of the copy let go of what they hold as they leave.
    if (!testing::waitUntil([&] { return openDescriptors() == before; }, 5)) {
      std::fprintf(stderr, "%d descriptors left open\n", openDescriptors() - before);
      return false;
    }
    return true;
  });
}

// Whether the description holds an entry whose path ends with `tail`.
bool holds(const Described& d, const std::string& tail) {
  for (const auto& [path, what] : d.entries)
    if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

TEST(TreeCopy, AChainDeeperThanTheDescriptorLimitIsCopiedWhole) {
  ASSERT_TRUE(roomToDescribe(4096)) << "the comparison needs 4096 descriptors";
  constexpr int kDeep = 1500;
  TempDir t;
  const std::string src = t / "src";
  testing::makeDirs(src);
  makeDeepChain(src, kDeep, 150);
  settle(src);
  const Described before = describeTree(src);
  ASSERT_TRUE(holds(before, "/f" + std::to_string(kDeep)));
  for (unsigned threads : {0u, 1u}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    const std::string to = t / ("ours" + std::to_string(threads));
    EXPECT_EQ(copyUnderLimit(1024, src, to, threads), 0);
    const Described ours = describeTree(to);
    EXPECT_TRUE(holds(ours, "/f" + std::to_string(kDeep))) << "the bottom was not reached";
    EXPECT_EQ(differences(before, ours).substr(0, 3000), "");
    EXPECT_EQ(differences(before, describeTree(src)).substr(0, 3000), "");
  }
}

TEST(TreeCopy, AWideAndDeepTreeIsCopiedUnderALowDescriptorLimit) {
  // Chains side by side, each deeper than the limit allows open at once, so that the
  // threads share out folders whose descriptors come and go; two names of one file
  // lie in different chains.
  TempDir t;
  const std::string src = t / "src";
  for (int i = 0; i < 32; ++i) {
    const std::string chain = src + "/c" + std::to_string(i);
    testing::makeDirs(chain);
    makeDeepChain(chain, 40 + i, 20);
  }
  ASSERT_EQ(::link((src + "/c3/d/d/first").c_str(), (src + "/c30/d/d/d/d/other").c_str()), 0);
  testing::setTimes(src + "/c30/d/d/d", 1300000000, 5);
  testing::setTimes(src + "/c30/d/d/d/d", 1300000001, 6);
  settle(src);
  const Described before = describeTree(src);
  for (unsigned threads : {2u, 4u}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    const std::string to = t / ("ours" + std::to_string(threads));
    EXPECT_EQ(copyUnderLimit(64, src, to, threads), 0);
    EXPECT_EQ(differences(before, describeTree(to)).substr(0, 3000), "");
  }
}

// A payload file swapped for a pipe between the listing and its open: the copy never
// waits on the pipe for a writer that isn't coming. Every file but the one being copied
// becomes a pipe as the first file's data moves.
TEST(TreeCopyPipes, AFileSwappedForAPipeAfterTheListingIsNeverWaitedOn) {
  TempDir t;
  const std::string from = t / "from", to = t / "to";
  const std::vector<std::string> names = {"x", "y", "z"};
  for (const std::string& n : names) writeFile(from + "/" + n, "data of " + n);
  std::atomic<bool> swapped{false};
  platform::CopyOptions options;
  options.threads = 1;
  options.beforeFile = [&] {
    if (swapped.exchange(true)) return;
    for (const std::string& n : names) {
      const std::string at = from + "/" + n;
      (void)::unlink(at.c_str());
      (void)::mkfifo(at.c_str(), 0644);
    }
  };
  auto copy = platform::TreeCopy::start(from, to, nullptr, options);
  ASSERT_TRUE(copy);
  auto ended = std::async(std::launch::async, [copy] { return copy->wait(); });
  const bool inTime = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the copy still waits on a pipe after 10 s";
  // Let each stuck open go in turn, so that the test can end.
  while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const std::string& n : names) {
      int w = ::open((from + "/" + n).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  EXPECT_TRUE(swapped);
}

}  // namespace
}  // namespace hv
