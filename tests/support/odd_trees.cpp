/*
 * Describes each odd tree as a label and a function that lays it out in the folder it is given;
 * oddTrees itself touches no files. Within a tree the order matters: contents and links come
 * first, then the modes, times or attributes that would block later steps or be changed by them.
 * Results of the system calls are not checked, so a step that the user or the file system does not
 * permit leaves its part out of the tree.
 */
#include "support/odd_trees.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "support/testing.h"

namespace hv::testing {

void setTimes(const std::string& path, long long mtime, long nanos) {
  // Access time goes first, modification time second, as utimensat expects. They differ in both
  // parts, so one cannot pass for the other: 1000000000 s and 123456789 ns give an access time of
  // 999995000 s and 61728394 ns.
  struct timespec t[2] = {{mtime - 5000, nanos / 2}, {mtime, nanos}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

void mark(const std::string& path, const char* name, const std::string& value) {
  ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
}

// An access list in the kernel's own form: the owner's rights, one named user's, the
// group's, the mask and everyone else's.
std::string accessList(uid_t user) {
  // These fields fill 8 bytes without padding, so the array can be appended as it stands: 4 bytes
  // of version and 5 entries make 44 bytes.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t none = static_cast<uint32_t>(-1);
  // The kernel wants the entries in this order, and a mask as soon as a user is named. Entries
  // that name nobody carry `none` as their id.
  Entry entries[] = {
      {0x01, 6, none}, {0x02, 4, user}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
  std::string out(4, '\0');
  uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

// A large file with data at the start, in the middle and at the end, and holes between.
void sparseFile(const std::string& path, off_t size, bool endInHole) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  std::string block(64 * 1024, 's');
  (void)!::pwrite(fd, block.data(), block.size(), 0);
  (void)!::pwrite(fd, block.data(), block.size(), size / 2);
  // Either way the file ends exactly at `size`: ftruncate stretches it without storing data, while
  // the other branch ends its last block there. That block needs a `size` of at least 64 KiB, or
  // its offset would be negative.
  if (endInHole) {
    (void)!::ftruncate(fd, size);
  } else {
    (void)!::pwrite(fd, block.data(), block.size(), size - static_cast<off_t>(block.size()));
  }
  ::close(fd);
}

std::vector<OddTree> oddTrees() {
  return {
      {"files, folders and links with their modes and times",
       [](const std::string& t) {
         writeFile(t + "/Contents/Info.plist", "<plist/>");
         writeFile(t + "/Contents/MacOS/Halvik", "#!/bin/sh\n");
         ::chmod((t + "/Contents/MacOS/Halvik").c_str(), 0755);
         writeFile(t + "/Contents/Resources/private.key", "secret");
         ::chmod((t + "/Contents/Resources/private.key").c_str(), 0600);
         // The mode follows the contents because a write by an ordinary user clears the
         // set-user-ID and set-group-ID bits.
         writeFile(t + "/Contents/Resources/setid", "id");
         ::chmod((t + "/Contents/Resources/setid").c_str(), 06755);
         ::symlink("Resources/private.key", (t + "/Contents/key").c_str());
         ::symlink("/nonexistent/far", (t + "/Contents/dangling").c_str());
         testing::makeDirs(t + "/Contents/empty");
         ::chmod((t + "/Contents/empty").c_str(), 02750);
         // Times come last, since making an entry in a folder renews that folder's modification
         // time.
         setTimes(t + "/Contents/Info.plist", 1000000000, 123456789);
         setTimes(t + "/Contents/key", 1100000000, 5);
         setTimes(t + "/Contents/MacOS", 1200000000, 999999999);
         setTimes(t + "/Contents", 1300000000, 1);
         setTimes(t, 1400000000, 2);
       }},
      {"read-only folders and a file without read permission",
       [](const std::string& t) {
         // Everything inside is written before the folders close; afterwards only root could add
         // to them.
         writeFile(t + "/ro/inner/file", "inside a closed folder");
         writeFile(t + "/ro/file", "x");
         writeFile(t + "/unreadable", "no one may read this");
         ::chmod((t + "/unreadable").c_str(), 0);
         ::chmod((t + "/ro/inner").c_str(), 0500);
         ::chmod((t + "/ro").c_str(), 0555);
         testing::makeDirs(t + "/shut");
         ::chmod((t + "/shut").c_str(), 0);
       }},
      {"a fifo, a socket and a device",
       [](const std::string& t) {
         testing::makeDirs(t + "/special");
         ::mkfifo((t + "/special/fifo").c_str(), 0640);
         ::mknod((t + "/special/null").c_str(), S_IFCHR | 0600, makedev(1, 3));
         // bind makes the socket's name in the folder, and the name stays after the descriptor is
         // closed.
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = t + "/special/socket";
         // At most one byte less than the field is copied into a zeroed struct, so the path stays
         // terminated.
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         (void)!::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(s);
       }},
      {"names with newlines and invalid UTF-8",
       [](const std::string& t) {
         writeFile(t + "/line\nbreak", "1");
         // 0xFF and 0xFE never occur in UTF-8; below, 0xC3 lacks the byte that must follow it and
         // 0x80 has no lead byte.
         writeFile(t + "/bad\xff\xfe name", "2");
         writeFile(t + "/dir\n\xc3(/inner\x80", "3");
         ::symlink("line\nbreak", (t + "/to\nline").c_str());
         writeFile(t + "/ sp ace ", "4");
       }},
      {"deep nesting",
       [](const std::string& t) {
         std::string p = t;
         // 900 levels add 1800 characters, which leaves room below Linux's path limit of 4096, so
         // the bottom can still be named in one call.
         for (int i = 0; i < 900; ++i) p += "/d";
         testing::makeDirs(p);
         writeFile(p + "/leaf", "at the bottom");
         ::symlink("../../../..", (p + "/up").c_str());
       }},
      {"link loops",
       [](const std::string& t) {
         // `a` and `b` point at each other and cannot be resolved, while `self` and `parent`
         // resolve to folders that contain them, so a walk that follows links would keep coming
         // round.
         testing::makeDirs(t + "/loop");
         ::symlink("b", (t + "/loop/a").c_str());
         ::symlink("a", (t + "/loop/b").c_str());
         ::symlink(".", (t + "/loop/self").c_str());
         ::symlink("..", (t + "/loop/parent").c_str());
       }},
      {"empty and large sparse files",
       [](const std::string& t) {
         writeFile(t + "/empty", "");
         // 1 GiB in size with three blocks of 64 KiB stored, 192 KiB in all; the next file is 64
         // MiB with two blocks, at 0 and at 32 MiB.
         sparseFile(t + "/sparse", off_t(1) << 30, false);
         sparseFile(t + "/ends-in-a-hole", off_t(64) << 20, true);
         int fd = ::open((t + "/all-hole").c_str(), O_CREAT | O_WRONLY, 0644);
         (void)!::ftruncate(fd, 100 << 20);
         ::close(fd);
         writeFile(t + "/dense", std::string(3 << 20, 'd'));
       }},
      {"hard-linked names",
       [](const std::string& t) {
         // Three names for one file, so the chmod through `a/one` below shows on all of them; the
         // second group has two names and keeps its own mode.
         writeFile(t + "/a/one", "shared data");
         testing::makeDirs(t + "/b/c");
         ::link((t + "/a/one").c_str(), (t + "/b/c/two").c_str());
         ::link((t + "/a/one").c_str(), (t + "/three").c_str());
         writeFile(t + "/a/pair", "second group");
         ::link((t + "/a/pair").c_str(), (t + "/b/pair").c_str());
         ::chmod((t + "/a/one").c_str(), 0444);
       }},
      {"owners and extended attributes with access lists",
       [](const std::string& t) {
         writeFile(t + "/theirs/file", "nobody's");
         writeFile(t + "/attrs/file", "with attributes");
         testing::makeDirs(t + "/attrs/folder");
         ::symlink("file", (t + "/attrs/link").c_str());
         ::lchown((t + "/theirs/file").c_str(), testing::kNobody, testing::kNobody);
         ::lchown((t + "/theirs").c_str(), 1234, 5678);
         ::lchown((t + "/attrs/link").c_str(), testing::kNobody, 4321);
         mark(t + "/attrs/file", "user.kept", "a value");
         // The length is given because the value begins with a zero byte.
         mark(t + "/attrs/file", "user.binary", std::string("\0\1\2", 3));
         mark(t + "/attrs/folder", "user.kept", "on a folder");
         // With this list the file's mode reads 0640, as the group bits then show the mask.
         mark(t + "/attrs/file", "system.posix_acl_access", accessList(testing::kNobody));
         // A default list belongs to folders alone and is inherited by entries made in them later,
         // so it also affects what a copy creates inside once it is set.
         mark(t + "/attrs/folder", "system.posix_acl_default", accessList(testing::kNobody));
         mark(t + "/attrs/folder", "trusted.kept", "root's own");
       }},
  };
}

}  // namespace hv::testing
