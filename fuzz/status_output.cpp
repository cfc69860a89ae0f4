// What `halvik-setup status` and the end of a run show of an installed copy's Info.plist:
// the values come in as arbitrary bytes (the first byte picks a whole Info.plist, or a
// version string put into an otherwise good one), and what goes out, as plain lines and
// as JSON, through the terminal's own writer, may hold no control character but the line
// ends the program writes itself, and no text that is not UTF-8.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "command/outcome.h"
#include "command/status.h"
#include "command/terminal.h"
#include "fuzz/scratch.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "platform/data/plist.h"
#include "platform/data/text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& top = hv::fuzz::scratch();
  ::setenv("HOME", (top + "/home").c_str(), 1);
  ::setenv("HV_SETUP_TEST_APPS", (top + "/Applications").c_str(), 1);
  ::setenv("HV_SETUP_TEST_DIR", (top + "/Applications").c_str(), 1);
  hv::startProcess({"halvik-setup"}, top + "/HalvikSetup.app");
  return 0;
}

namespace {

// No control character but the line feed, and well-formed UTF-8.
bool clean(const std::string& text) {
  if (!hv::platform::isUtf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return false;
  }
  return true;
}

// What the terminal writes to standard output while `write` runs.
template <typename F>
std::string captured(F write) {
  int mem = ::memfd_create("status_output", MFD_CLOEXEC);
  HV_FUZZ_CHECK(mem >= 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(mem, STDOUT_FILENO);
  write();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(mem, 0, SEEK_SET);
  while ((n = ::read(mem, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(mem);
  return out;
}

void countLines(const std::string& out, size_t lines) {
  if (!clean(out)) std::fprintf(stderr, "not clean: %s\n", hv::platform::printable(out).c_str());
  HV_FUZZ_CHECK(clean(out));
  size_t ends = 0;
  for (char c : out) ends += c == '\n';
  HV_FUZZ_CHECK(ends == lines);
  HV_FUZZ_CHECK(out.empty() || out.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string app = hv::fuzz::scratch() + "/Applications/Halvik.app";
  const std::string info = app + "/Contents/Info.plist";
  std::string_view rest = hv::fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    hv::fuzz::writeFile(info, rest);
  } else {
    // A good Info.plist whose version (or name of the executable) is the input.
    hv::platform::Plist plist = hv::platform::Plist::dict();
    plist.set("CFBundleIdentifier", hv::platform::Plist::text(hv::appId));
    plist.set("CFBundleShortVersionString", hv::platform::Plist::text(std::string(rest)));
    plist.set("CFBundleExecutable",
              hv::platform::Plist::text(data[0] & 2 ? std::string(rest) : std::string("Halvik")));
    hv::fuzz::writeFile(app + "/Contents/MacOS/Halvik", "#!/bin/sh\n");
    if (!plist.writeFile(
            info, data[0] & 4 ? hv::platform::PlistFormat::binary : hv::platform::PlistFormat::xml))
      return 0;
  }

  const hv::command::Status s = hv::command::readStatus();
  const std::vector<std::string> lines = hv::command::statusLines(s);
  for (const std::string& line : lines) {
    HV_FUZZ_CHECK(clean(line));
    HV_FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
  const std::optional<std::string> version = hv::plistValue(app, "CFBundleShortVersionString");
  const hv::command::Outcome ended =
      hv::command::outcome::installed(app, version, true, version, false);
  HV_FUZZ_CHECK(clean(ended.message) && ended.message.find('\n') == std::string::npos);

  // The plain lines, then the JSON objects, as the terminal writes them.
  hv::command::Terminal plain(hv::command::Terminal::Style::plain, false);
  countLines(captured([&] {
               for (const std::string& line : lines) plain.line(line);
               plain.result(ended);
             }),
             lines.size() + 1);
  hv::command::Terminal json(hv::command::Terminal::Style::json, false);
  const std::string objects = captured([&] {
    json.object(hv::command::statusJson(s));
    json.result(ended);
  });
  countLines(objects, 2);
  for (size_t at = 0, nl; (nl = objects.find('\n', at)) != std::string::npos; at = nl + 1) {
    nlohmann::json back = nlohmann::json::parse(objects.substr(at, nl - at), nullptr, false);
    HV_FUZZ_CHECK(back.is_object());
  }
  return 0;
}
