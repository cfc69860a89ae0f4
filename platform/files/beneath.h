// Reading a file that something from outside names, inside a folder that came from
// outside (an app bundle): never through a link that leaves the folder, never waiting
// on a pipe or a device put where a file should be, and never more than a bounded
// number of bytes, so that the reading always ends, and soon.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace hv::platform {

// Why a read beneath a folder gave nothing.
enum class BeneathRefusal {
  none,
  missing,     // nothing there, or the folder itself can't be opened
  outside,     // a link on the way leads out of the folder
  notRegular,  // a pipe, a device, a folder...: not a plain file
  tooLarge,    // more than the bytes allowed
  unreadable,  // opened but not read
};

struct BeneathRead {
  std::optional<std::string> bytes;
  BeneathRefusal refusal = BeneathRefusal::none;
};

// The bytes of the regular file `relative` (a path below `root`, no leading "/") of at
// most `limit` bytes. `root` is opened without following a link at its last component;
// below it, links are followed only while they stay beneath it (absolute links and ".."
// out of it are refused). The file is only opened as a path first: it is read only once
// it is known to be a plain file, so opening it can't wait or wake a device.
BeneathRead readBeneath(const std::string& root, const std::string& relative, size_t limit);

// Whether `relative` below `root` is a plain file reached the same way.
bool regularBeneath(const std::string& root, const std::string& relative);

// The words for a refusal, to follow the file's path in a sentence ("leads outside the app").
std::string refusalWords(BeneathRefusal refusal);

}  // namespace hv::platform
