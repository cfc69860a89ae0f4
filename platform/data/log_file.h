// A log file that many processes append to at once: every line is one append, so two
// writers never mix a line, and the file is kept small by rotation. Nothing here ever
// fails loudly: a line that cannot be written is dropped.
#pragma once

#include <cstdint>
#include <string>

namespace hv::platform {

struct LogFile {
  std::string path;           // the current file
  int64_t limit = 1 << 20;    // the current and the rotated file together stay below this
};

// Appends `line` (a newline is added) as one write. When the current file would pass
// half the limit, it first becomes the rotated file (path + ".1"), replacing the older
// one. The file is opened without following a link and written only when it is a
// regular file. False when the line was not written whole.
bool appendLine(const LogFile& log, const std::string& line);

// The rotated file beside `path`.
std::string rotatedPath(const std::string& path);

}  // namespace hv::platform
