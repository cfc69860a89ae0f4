// Who holds a whole-file lock (flock) on a file, seen from outside without taking it:
// the kernel's own table of locks, /proc/locks. Taking the lock even for a moment to
// find out would turn away a setup that starts in that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hv::platform {

// The process id the kernel names for an flock held on the file at `path` (no link
// followed), or absent when none is held, the file is missing or the table can't be read.
std::optional<int32_t> flockHolder(const std::string& path);

// The same, read from a text in the table's format, for the file with this device
// (major, minor) and inode.
std::optional<int32_t> flockHolderIn(const std::string& table, unsigned major, unsigned minor,
                                     uint64_t inode);

}  // namespace hv::platform
