/*
 * Gives each test its own install folder and virtual clock, then lets start build a Setup wired to
 * a recording page and a counter of terminations.
 */
#include "support/install_scene.h"

#include "platform/async/runtime.h"

namespace hv::testing {

void InstallScene::SetUp() {
  apps = scratch / "Applications";
  makeDirs(apps);
  useVirtualTime(true);
}

void InstallScene::TearDown() { useVirtualTime(false); }

void InstallScene::start(const std::vector<std::string>& argv) {
  startAs(argv,
          {{"HV_SETUP_TEST_APPS", apps},
           {"HV_SETUP_TEST_DIR", apps},
           {"HOME", home.path()},
           {"XDG_DATA_HOME", std::nullopt}},
          buildDir() + "/HalvikSetup.app");
  setup = std::make_unique<hv::Setup>();
  auto recording = std::make_unique<RecordingPage>();
  // Taken before the move: the setup owns the page from then on.
  page = recording.get();
  setup->web = std::move(recording);
  terminated = 0;
  setup->onTerminate = [this] { ++terminated; };
}

}  // namespace hv::testing
