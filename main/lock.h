// The single-window lock's small pieces that are worth testing on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace hv {

// The holder's process id from the first bytes of another window's lock file: the text
// trimmed of white space and line breaks, then a signed 32-bit decimal number with an
// optional sign. Anything else, an empty text or an overflow gives 0.
int32_t lockHolderOf(std::string_view bytes);

namespace lockTesting {
// Runs between the open and the lock of each try when set, so that a test can replace
// the lock file at exactly that moment. Never set by the program.
inline std::function<void(int tries)> betweenOpenAndLock;
}  // namespace lockTesting

}  // namespace hv
