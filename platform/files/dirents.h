// Folder listings read straight from the kernel: getdents64 fills a large buffer with
// many records per call, which the process list and the tree walk read in place.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace hv::platform {

// One record as getdents64 writes it; glibc's dirent64 has the same layout, spelled out
// here because the record is read inside the kernel's buffer, where a whole dirent64
// would not fit.
struct KernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;  // DT_*
  char name[];
};

// The next records of the open folder `fd` into `buf`: the bytes filled, 0 at the end
// of the listing, -1 on failure (errno says why).
inline long readDirents(int fd, char* buf, size_t size) {
  return ::syscall(SYS_getdents64, fd, buf, size);
}

}  // namespace hv::platform
