// The lock file: the holder's process id read from the first bytes of another setup
// window's lock file.
#include <cstdlib>
#include <string>

#include "fuzz/scratch.h"
#include "main/lock.h"

namespace {

void check(std::string_view bytes) {
  int32_t holder = hv::lockHolderOf(bytes);
  if (holder == 0) return;
  // A holder is only ever read from its own digits in the file.
  std::string digits = std::to_string(std::llabs(static_cast<long long>(holder)));
  HV_FUZZ_CHECK(bytes.find(digits) != std::string_view::npos);
  if (holder < 0) HV_FUZZ_CHECK(bytes.find('-') != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = hv::fuzz::asText(data, size);
  check(bytes);
  // What the lock reads of a file: its first 23 bytes.
  check(bytes.substr(0, 23));
  return 0;
}
