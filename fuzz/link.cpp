// The link check: which links a page may have opened outside the program.
#include <cctype>
#include <string>

#include "fuzz/scratch.h"
#include "main/bridge/desktop.h"
#include "main/constants.h"

namespace {

bool startsWith(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

// An https link accepted must lead to the product's own host and nowhere else: the host
// ends where the domain ends.
bool ownSite(const std::string& link) {
  for (const std::string& host : {hv::webDomain, "www." + hv::webDomain}) {
    std::string head = "https://" + host;
    if (startsWith(link, head) && (link.size() == head.size() || link[head.size()] == '/'))
      return true;
  }
  return false;
}

bool ownMail(const std::string& link) {
  const std::string tail = "@" + hv::webDomain;
  return startsWith(link, "mailto:") && link.size() > tail.size() &&
         link.compare(link.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string link(hv::fuzz::asText(data, size));
  if (!hv::linkMayOpen(link)) return 0;
  HV_FUZZ_CHECK(ownSite(link) || ownMail(link));
  for (char c : link) {
    auto u = static_cast<unsigned char>(c);
    HV_FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>');
  }
  return 0;
}
