// The page scheme handler: any URL the web view asks of the private scheme, answered from
// a pages folder that has files of every served type both inside and just outside it.
// Whatever the URL, nothing outside the pages folder is ever read.
#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "main/bridge/pages.h"

namespace {

// Every file inside begins with "inside:", every file outside with "outside:".
const hv::Pages& pages() {
  static const hv::Pages p = [] {
    const std::string& top = hv::fuzz::scratch();
    for (const char* name : {"index.html", "app.js", "style.css", "icon.svg", "a.png", "f.woff2",
                             "p.webp", "sub/deep.html", "sub/.dot.css", "%41.html", "a b.js"}) {
      hv::fuzz::writeFile(top + "/ui/" + name, std::string("inside:") + name);
    }
    // Beside the folder, below its parent, and in folders whose names begin like it.
    for (const char* name : {"secret.html", "ui.html", "uia.js", "ui-x/index.html", "uix/app.js",
                             "sub/deep.html", "x/ui/index.html"}) {
      hv::fuzz::writeFile(top + "/" + name, std::string("outside:") + name);
    }
    return hv::Pages(top + "/ui");
  }();
  return p;
}

bool startsWith(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

void check(const std::string& url) {
  std::optional<hv::Pages::Answer> a = pages().answer(url);
  if (!a) return;
  HV_FUZZ_CHECK(a->status == 200 || a->status == 404);
  HV_FUZZ_CHECK(a->url == url);
  if (a->status == 404) {
    HV_FUZZ_CHECK(a->body.empty());
    return;
  }
  HV_FUZZ_CHECK(startsWith(a->body, "inside:"));
  bool lengthSaid = false;
  for (const auto& [name, value] : a->headers) {
    if (name == "Content-Length") lengthSaid = value == std::to_string(a->body.size());
  }
  HV_FUZZ_CHECK(lengthSaid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(hv::fuzz::asText(data, size));
  check(text);
  // The same bytes as the path of a request the view would make.
  check("halvik-setup://app/" + text);
  return 0;
}
