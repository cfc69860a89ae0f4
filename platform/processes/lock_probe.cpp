/*
 * Turns a path into device and inode numbers, then searches the kernel's lock table for a matching
 * FLOCK line. flockHolder gathers those inputs from the system, while flockHolderIn works on plain
 * text alone.
 */
#include "platform/processes/lock_probe.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <sstream>

#include "platform/files/files.h"

namespace hv::platform {

std::optional<int32_t> flockHolderIn(const std::string& table, unsigned major, unsigned minor,
                                     uint64_t inode) {
  // A line: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->"
  // after the number and holds nothing.
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, kind, advice, mode, pid, where;
    if (!(words >> number >> kind)) continue;
    if (kind == "->" || kind != "FLOCK") continue;
    if (!(words >> advice >> mode >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    int end = 0;
    // Device numbers are hexadecimal, the inode decimal. The count from %n is not part of the
    // result 3, and it refuses trailing text: "08:01:5678x" stops at 10 of 11 characters.
    if (std::sscanf(where.c_str(), "%x:%x:%llu%n", &maj, &min, &ino, &end) != 3 ||
        static_cast<size_t>(end) != where.size())
      continue;
    if (maj != major || min != minor || ino != inode) continue;
    try {
      long long value = std::stoll(pid);
      // Zero means the lock is held but the table gives no usable process id, which callers must
      // keep apart from absent.
      if (value > 0 && value <= INT32_MAX) return static_cast<int32_t>(value);
      return 0;
    } catch (...) {
      return 0;
    }
  }
  return std::nullopt;
}

std::optional<int32_t> flockHolder(const std::string& path) {
  struct stat s;
  if (::lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
  std::optional<std::string> table = readRegular("/proc/locks", size_t{1} << 24);
  if (!table) return std::nullopt;
  return flockHolderIn(*table, ::major(s.st_dev), ::minor(s.st_dev), s.st_ino);
}

}  // namespace hv::platform
