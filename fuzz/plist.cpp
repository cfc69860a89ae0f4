// Property lists, XML and binary, through the program's own readers: the same bytes as
// the Info.plist of an app bundle, as the Dock's preferences (read, and written back
// with a tile added and taken away) and as the update helper's job file.
#include <cstdlib>
#include <string>

#include "fuzz/scratch.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/dock/dock.h"
#include "platform/desktop/preferences.h"
#include "platform/world.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of our own and test mode, so the Dock's domain is the test one and no Dock is
  // ever restarted.
  const std::string& top = hv::fuzz::scratch();
  ::setenv("HOME", (top + "/home").c_str(), 1);
  ::setenv("HV_SETUP_TEST_APPS", (top + "/Applications").c_str(), 1);
  hv::startProcess({"HalvikSetup"}, top + "/HalvikSetup.app");
  return 0;
}

namespace {

const std::string kLabel = "hvsetuptest.ShipIt";

void readAsInfo(std::string_view bytes) {
  const std::string app = hv::fuzz::scratch() + "/Applications/Halvik.app";
  hv::fuzz::writeFile(app + "/Contents/Info.plist", bytes);
  for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleShortVersionString",
                          "LSMinimumSystemVersion"}) {
    (void)hv::plistValue(app, key);
  }
  if (auto bundle = hv::appOf(app + "/Contents/MacOS/Halvik")) HV_FUZZ_CHECK(*bundle == app);
}

void readAsDock(std::string_view bytes) {
  const std::string file =
      hv::fuzz::scratch() + "/home/Library/Preferences/" + hv::dockDomain() + ".plist";
  hv::fuzz::writeFile(file, bytes);
  hv::platform::Plist tiles = hv::dockEntries();
  HV_FUZZ_CHECK(tiles.isArray());
  for (uint32_t i = 0; i < tiles.size(); ++i) (void)hv::entryPath(tiles.item(i));
  const std::string app = "/Applications/Halvik.app";
  hv::dockAdd(app);
  hv::dockRemove(app);
  // A change that could not be written waits in memory for the next write; an empty file
  // takes it, so that no input leaves anything behind for the next one.
  hv::fuzz::writeFile(file, "");
  (void)hv::platform::appSynchronize(hv::dockDomain());
}

void readAsJob(std::string_view bytes) {
  hv::fuzz::writeFile(hv::fuzz::scratch() + "/home/Library/LaunchJobs/" + kLabel + ".plist",
                      bytes);
  std::optional<nlohmann::json> job = hv::platform::world().jobCopy(kLabel);
  if (!job) return;
  HV_FUZZ_CHECK(job->is_object());
  // As the hold reads the helper's process id.
  auto pid = job->find("PID");
  if (pid != job->end()) (void)hv::pidValue(&*pid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = hv::fuzz::asText(data, size);
  readAsInfo(bytes);
  readAsDock(bytes);
  readAsJob(bytes);
  return 0;
}
