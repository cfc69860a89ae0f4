// Percent decoding, both kinds: the page server's (a bad escape stays as it is) and the
// one that reads file URLs in the Dock's records (a bad escape or a zero byte refuses
// the text), each checked against the encoder that writes the Dock's records.
#include <string>

#include "fuzz/scratch.h"
#include "main/bridge/pages.h"
#include "platform/data/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(hv::fuzz::asText(data, size));
  const std::string encoded = hv::platform::percentEncodePath(text);

  // The page server's decoder never grows a text and reads back whatever was encoded.
  std::string served = hv::percentDecode(text);
  HV_FUZZ_CHECK(served.size() <= text.size());
  HV_FUZZ_CHECK(hv::percentDecode(encoded) == text);

  // The strict decoder: no zero byte ever comes out, and an encoded path comes back whole
  // unless it held a zero byte.
  std::optional<std::string> strict = hv::platform::percentDecode(text);
  if (strict) {
    HV_FUZZ_CHECK(strict->size() <= text.size());
    HV_FUZZ_CHECK(strict->find('\0') == std::string::npos);
    // Where both decoders accept a text, they agree.
    HV_FUZZ_CHECK(*strict == served);
  }
  std::optional<std::string> back = hv::platform::percentDecode(encoded);
  if (text.find('\0') == std::string::npos) {
    HV_FUZZ_CHECK(back == text);
  } else {
    HV_FUZZ_CHECK(!back);
  }
  return 0;
}
