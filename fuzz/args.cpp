// The command line and the environment, as the process reads them at start. The input
// is split at zero bytes: the fields before the first empty one are the arguments after
// the program's name, the rest are environment entries ("NAME=value").
#include <string>
#include <vector>

#include "fuzz/scratch.h"
#include "main/constants.h"

extern char** environ;

namespace {

// A setup bundle whose payload names its executable, so start-up reads it as it would.
const std::string& bundleAt() {
  static const std::string root = [] {
    std::string r = hv::fuzz::scratch() + "/HalvikSetup.app";
    hv::fuzz::writeFile(r + "/Contents/Resources/ui/index.html", "<html></html>");
    hv::fuzz::writeFile(r + "/Contents/SharedSupport/Halvik.app/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleExecutable</key><string>HalvikX</string></dict></plist>\n");
    return r;
  }();
  return root;
}

// What standardize promises of a path it hands out.
void checkStandard(const std::string& path) {
  HV_FUZZ_CHECK(!path.empty());
  HV_FUZZ_CHECK(path.find("//") == std::string::npos);
  HV_FUZZ_CHECK(path == "/" || path.back() != '/');
  HV_FUZZ_CHECK(path != "./" && path.find("/./") == std::string::npos &&
                (path.size() < 2 || path.compare(path.size() - 2, 2, "/.") != 0));
  if (path[0] == '/') {
    HV_FUZZ_CHECK(path.find("/../") == std::string::npos);
    HV_FUZZ_CHECK(path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = hv::fuzz::asText(data, size);
  std::vector<std::string> argv = {"HalvikSetup"};
  std::vector<std::string> entries;
  bool inArgs = true;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    std::string field(text.substr(at, end - at));
    if (inArgs && field.empty()) {
      inArgs = false;
    } else if (inArgs) {
      argv.push_back(field);
    } else if (!field.empty()) {
      entries.push_back(field);
    }
    at = end + 1;
  }

  // The process environment is exactly these entries while start-up reads it.
  std::vector<char*> env;
  for (std::string& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  char** saved = environ;
  environ = env.data();
  hv::startProcess(argv, bundleAt());
  environ = saved;

  hv::Args a = hv::Args::parse();
  if (a.dir && !a.dir->empty()) checkStandard(*a.dir);
  HV_FUZZ_CHECK(hv::programs().count("Halvik") == 1);
  HV_FUZZ_CHECK(hv::home().size() > 0 && hv::home()[0] == '/');
  bool test = hv::env().count("HV_SETUP_TEST_APPS") == 1;
  HV_FUZZ_CHECK(hv::Test::on() == test);
  HV_FUZZ_CHECK(hv::frontNote() ==
                (test ? "ai.halvik.setup.front.test" : "ai.halvik.setup.front"));
  if (hv::Test::apps() && !hv::Test::apps()->empty()) checkStandard(*hv::Test::apps());
  if (hv::Test::dir()) checkStandard(*hv::Test::dir());
  if (hv::Test::die()) HV_FUZZ_CHECK(test);
  (void)hv::Test::walk();
  (void)hv::Test::shots();
  return 0;
}
