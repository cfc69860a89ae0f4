// The hold mark: what an earlier setup window wrote about the hold it took, read back at
// start-up. The sanitizers are the judges here: any text must read without a fault.
#include "fuzz/scratch.h"
#include "main/hold/mark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)hv::readHoldMark(hv::fuzz::asText(data, size));
  return 0;
}
